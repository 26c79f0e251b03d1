// Joint end to stored document: processP01 with an end pattern, through
// createMessageJSON and writeDB, to one "qxdata" document in a local jongodb.
// Every insert opens and closes its own client, as the box does; the clock is
// already set. Reports the median and 99th percentile of one joint.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "decoding/joint_cycle.h"
#include "decoding/record_writers.h"
#include "writer/writers.h"
#include "state/station_state.h"
#include "support/jongodb_server.h"

namespace {

void BM_JointEndToStoredDocument(benchmark::State& st) {
  qx::test::JongodbServer server;
  if (!server.ok()) {
    st.SkipWithError("jongodb did not start");
    return;
  }
  qx::resetStationStateForTest();
  {
    std::lock_guard<std::mutex> lk(qx::stateLock());
    auto& s = qx::state();
    s.mongoServerAddr = server.uri();
    s.connectionStatusLS = true;
    s.systemTimeSet = true;
    s.macaddr = "00:1a:2b:3c:4d:5e";
    s.ipaddr = "192.168.1.20";
    s.loca = qx::FixedZone{"UTC+5.5", 19800};
    s.rcvdQXmessage.Cartridge = "C245-906";
    s.rcvdQXmessage.SerialNumber = "00012345";
    s.tempSliceA = {"350", "352", "355", "351", "349"};
    s.powerSlice = {"12", "15", "20", "18", "9"};
  }
  qx::recordWriters().writeDB = qx::writeDB;
  qx::setLogSink([](std::string_view) {});  // the lines cost a write(2) each on the box too, but not here

  std::vector<double> ms;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    qx::processP01("00000010");  // end, event code "3"
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  qx::setLogSink(nullptr);
  qx::recordWriters() = qx::RecordWriters{};

  auto stored = qx::test::readAll(server.uri(), "logdata", "qxdata");
  if (stored.size() != ms.size()) st.SkipWithError("not every joint was stored");
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    st.counters["median_ms"] = ms[ms.size() / 2];
    st.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(BM_JointEndToStoredDocument)->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
