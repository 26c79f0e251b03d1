// Throughput of decoding: serial chunks (each a whole 2048-byte read buffer,
// NUL fill included) through the stage-1 queue, stream clean-up, dispatch,
// handlers and message assembly, as the acquisition pass drives them. Bytes
// counted are the telemetry bytes read, not the NUL fill.
//
// Run: decode_bench  (Release build; compare with the serial line's 11.5 KB/s)
#include <benchmark/benchmark.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/log.h"
#include "decoding/record_writers.h"
#include "decoding/stream_cleanup.h"
#include "state/station_state.h"

namespace {

constexpr size_t kReadBuffer = 2048;

// A plausible stretch of station telemetry: identity and status now and then,
// joints of tip-temperature and power samples on alternating ports.
std::string telemetry(size_t joints) {
  std::mt19937 rng(7);
  std::string t;
  auto line = [&t](const std::string& s) { t += s + "\r\n"; };
  for (size_t j = 0; j < joints; ++j) {
    if (j % 20 == 0) {
      line("P13:QX7300CART01");
      line("P14:00012345");
      line("P15:00000777");
      line("P29:0000000000");
      line("P39:1100000001");
    }
    bool portA = j % 3 != 2;
    line("P01:00000001");
    int samples = 20 + static_cast<int>(rng() % 20);
    for (int k = 0; k < samples; ++k) {
      int temp = 690 + static_cast<int>(rng() % 30);
      line(std::string(portA ? "P31:0" : "P32:0") + std::to_string(temp) + "F");
      line("P02:A0" + std::to_string(10 + rng() % 80));
    }
    line(portA ? "P20:00001234" : "P28:00000456");
    line(j % 7 == 0 ? "P01:00000110" : "P01:00000010");
    line(portA ? "P33:00000700" : "P34:00000705");
    line("P35:A003");
  }
  return t;
}

// The telemetry cut into reads of `readSize` bytes on average (varying +-50%
// so that cuts fall everywhere), each padded to a whole read buffer.
std::vector<std::string> chunks(const std::string& t, size_t readSize, size_t& telemetryBytes) {
  std::mt19937 rng(11);
  std::vector<std::string> out;
  telemetryBytes = 0;
  for (size_t pos = 0; pos < t.size();) {
    size_t n = readSize / 2 + rng() % (readSize + 1);
    n = std::max<size_t>(4, std::min({n, kReadBuffer, t.size() - pos}));
    std::string c = t.substr(pos, n);
    c.resize(kReadBuffer, '\0');
    out.push_back(std::move(c));
    telemetryBytes += n;
    pos += n;
  }
  return out;
}

void BM_DecodeTelemetry(benchmark::State& st) {
  qx::resetStationStateForTest();
  qx::setLogSink([](std::string_view) {});
  // The event writer's slot hand-back, without a database.
  qx::recordWriters().writeDB = [] {
    std::lock_guard<std::mutex> lk(qx::stateLock());
    qx::state().sendDataToServer = qx::kEmpty;
  };
  size_t telemetryBytes = 0;
  const std::vector<std::string> input =
      chunks(telemetry(400), static_cast<size_t>(st.range(0)), telemetryBytes);
  for (auto _ : st) {
    for (const std::string& c : input) {
      qx::runtime().messagePadStage1.push(c);
      qx::processvalues();
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                       static_cast<int64_t>(telemetryBytes));
  st.counters["reads"] = benchmark::Counter(
      static_cast<double>(st.iterations() * input.size()), benchmark::Counter::kIsRate);
  qx::recordWriters() = qx::RecordWriters{};
  qx::setLogSink(nullptr);
}
// Average bytes per read: small reads as the line delivers them when decoding
// keeps up, up to whole buffers after a stall (a slow database write).
BENCHMARK(BM_DecodeTelemetry)->Arg(32)->Arg(128)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
