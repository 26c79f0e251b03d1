// Catch-up after an outage: an outbox file on disk holding a backlog of kept
// joints (10,000 by default) is delivered to a local jongodb by the outbox's
// own delivery thread, as the gateway does once the server answers again.
// One second into the drain a live joint is kept behind the backlog, as the
// writer keeps a new joint while records wait. Reports the drain rate
// (records a second) and the time from the live joint's keeping to its
// stored line.
//
//   outbox_drain_bench [--benchmark_repetitions=3]
//   QX_DRAIN_RECORDS=2000 outbox_drain_bench
//   QX_DRAIN_BATCH=100 outbox_drain_bench      records per cycle (default: the outbox's)
//
// The file lives under $TMPDIR (default /var/tmp), so the removals' fsyncs
// hit a real disk as they hit the box's flash. Filling the backlog is not
// timed. Log lines go to /dev/null through write(2), one call each, as they
// go to stdout on the box.
#include <benchmark/benchmark.h>
#include <bson/bson.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/settings.h"
#include "outbox/outbox.h"
#include "writer/outbox_send.h"
#include "state/station_state.h"
#include "support/jongodb_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// A joint document of the size the box keeps (some 320 bytes).
std::vector<uint8_t> jointDoc(int32_t n, std::string* idText) {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  bson_t* b = bson_new();
  BSON_APPEND_OID(b, "_id", &oid);
  BSON_APPEND_UTF8(b, "macaddress", "00:1a:2b:3c:4d:5e");
  BSON_APPEND_UTF8(b, "ipaddress", "192.168.1.20");
  BSON_APPEND_DATE_TIME(b, "timestamp", 1607952600000);
  BSON_APPEND_UTF8(b, "cartridge", "C245-906");
  BSON_APPEND_UTF8(b, "serialnumber", "00012345");
  BSON_APPEND_INT32(b, "jointcount", n);
  BSON_APPEND_UTF8(b, "temperature", "350,352,355,351,349,350,352,355,351,349");
  BSON_APPEND_UTF8(b, "power", "12,15,20,18,9,12,15,20,18,9,12,15,20,18,9,12,15,20,18,9");
  BSON_APPEND_UTF8(b, "eventcode", "3");
  BSON_APPEND_UTF8(b, "boardnumber", "BRD-0001234567");
  BSON_APPEND_UTF8(b, "status", "OK");
  std::vector<uint8_t> out(bson_get_data(b), bson_get_data(b) + b->len);
  bson_destroy(b);
  if (idText) {
    char hex[25];
    bson_oid_to_string(&oid, hex);
    *idText = std::string("ObjectID(\"") + hex + "\")";
  }
  return out;
}

void BM_OutboxDrain(benchmark::State& st) {
  const char* env = std::getenv("QX_DRAIN_RECORDS");
  const int records = env ? std::atoi(env) : 10'000;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp ? tmp : "/var/tmp") + "/qx-drain-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/outbox.db";

  qx::test::JongodbServer server;
  if (!server.ok()) {
    st.SkipWithError("jongodb did not start");
    return;
  }
  qx::resetStationStateForTest();
  {
    std::lock_guard<std::mutex> lk(qx::stateLock());
    qx::state().mongoServerAddr = server.uri();
    qx::state().connectionStatusLS = true;
    qx::state().systemTimeSet = true;
  }

  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string liveId;
  std::atomic<bool> liveKept{false};
  std::atomic<int64_t> liveStoredAt{0};
  qx::setLogSink([&](std::string_view line) {
    [[maybe_unused]] ssize_t n = ::write(devNull, line.data(), line.size());
    if (liveKept.load() && liveStoredAt.load() == 0 && line == liveId + "\n") {
      liveStoredAt.store(Clock::now().time_since_epoch().count());
    }
  });

  double rate = 0, liveMs = 0;
  for (auto _ : st) {
    st.PauseTiming();
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    {
      qx::MaybeError err;
      auto store = qx::OutboxStore::open(path, int64_t{50} << 20, &err);
      if (!store) {
        st.SkipWithError(("outbox: " + err->message).c_str());
        break;
      }
      for (int n = 1; n <= records; ++n) store->append(jointDoc(n, nullptr));
    }
    liveKept = false;
    liveStoredAt = 0;
    std::vector<uint8_t> live = jointDoc(records + 1, &liveId);
    st.ResumeTiming();

    const auto t0 = Clock::now();
    qx::OutboxOptions options{path, int64_t{50} << 20, std::chrono::milliseconds(5'000)};
    if (const char* batch = std::getenv("QX_DRAIN_BATCH")) options.batchRecords = std::strtoul(batch, nullptr, 10);
    qx::Outbox box(options, qx::sendKeptRecords);
    box.startDelivery();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto keptAt = Clock::now();
    box.keep(live, liveId);
    liveKept = true;
    while (box.waiting() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t1 = Clock::now();

    rate = (records + 1) / std::chrono::duration<double>(t1 - t0).count();
    const int64_t at = liveStoredAt.load();
    liveMs = at == 0 ? -1
                     : std::chrono::duration<double, std::milli>(Clock::duration(at) -
                                                                 keptAt.time_since_epoch())
                           .count();
  }
  qx::setLogSink(nullptr);
  ::close(devNull);
  std::filesystem::remove_all(dir);

  const auto stored = qx::test::readAll(server.uri(), "logdata", "qxdata");
  if (static_cast<int>(stored.size()) != records + 1) st.SkipWithError("not every record was stored");
  st.counters["records_per_s"] = rate;
  st.counters["live_joint_ms"] = liveMs;
}
BENCHMARK(BM_OutboxDrain)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
