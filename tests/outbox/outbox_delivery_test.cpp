// Event records through a database outage, in process, against jongodb behind
// a proxy the test switches: what is kept, what the loop pays, and how the
// kept records reach the server (once each, as a direct insert stores them).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock_step.h"
#include "outbox/outbox.h"
#include "outbox/outbox_store.h"
#include "outbox_fixture.h"
#include "support/database_fixture.h"
#include "status/status_board.h"
#include "support/fault_proxy.h"
#include "support/sandbox_root.h"
#include "writer/outbox_send.h"
#include "writer/writer_queue.h"
#include "writer/writers.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Mode = FaultProxy::Mode;

// Each joint gets its own clock reading, one second after the previous one.
std::atomic<int> gJointSecond{0};
std::chrono::system_clock::time_point jointClock() {
  return fixedClock() + std::chrono::seconds(gJointSecond.load());
}

std::string jointMessage(int n) {
  return R"({"Cartridge":"C245-906","TipInUse":"A","Power":"[12,15,20]","IdlePower":"3",)"
         R"("IdleTemp":"NONE","TipTemperature":"[350,352,355]","TemperatureUnit":"C",)"
         R"("JointCount":")" +
         std::to_string(n) +
         R"(","SerialNumber":"00012345","LotCode":"4711",)"
         R"("SolderingStatus":"false","SolderEvent":"3","SystemError":"NONE"})";
}

// The stored joint `n` (stamped `second` seconds after 13:30:00), without "_id".
std::string storedJoint(int n, int second) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, R"({ "$date" : "2020-12-14T13:30:%02dZ" })", second);
  return std::string(R"({ "pcbno" : "NONE", "timestamp" : )") + stamp +
         R"(, "power" : "[12,15,20]", "tiptemperature" : "[350,352,355]", )"
         R"("temperatureunit" : "C", "serialnumber" : 12345, "macaddress" : "00:1a:2b:3c:4d:5e", )"
         R"("tipinuse" : "A", "solderevent" : "PS", "ipaddress" : "192.168.1.20", )"
         R"("cartridge" : "C245-906", "jointcount" : )" +
         std::to_string(n) + R"(, "lotcode" : 4711, "idletemp" : 0 })";
}

std::string printedJoint(int n, int second) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "2020-12-14 13:30:%02d +0000 UTC", second);
  return std::string("itemWrite = {NONE ") + stamp +
         " [12,15,20] [350,352,355] C 12345 00:1a:2b:3c:4d:5e A PS 192.168.1.20 C245-906 " +
         std::to_string(n) + " 4711 0}";
}

int countOf(const Lines& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

class OutboxDelivery : public PublishingTest {
 protected:
  // The console lines with every ObjectID("<hex>") written as ObjectID(<id>)
  // and its hex collected in `ids`.
  Lines masked(std::vector<std::string>* ids = nullptr) {
    static const std::string open = "ObjectID(\"";
    Lines out;
    for (std::string l : log.lines()) {
      for (size_t at = l.find(open); at != std::string::npos; at = l.find(open, at + 1)) {
        const size_t hex = at + open.size();
        if (l.size() < hex + 26 || l.compare(hex + 24, 2, "\")") != 0) continue;
        if (ids) ids->push_back(l.substr(hex, 24));
        l.replace(at, open.size() + 26, "ObjectID(<id>)");
      }
      out.push_back(l);
    }
    return out;
  }

  void SetUp() override {
    PublishingTest::SetUp();
    settings().connectDeadline = 1500ms;
    settings().eventOpDeadline = 1500ms;
    gJointSecond = 0;
    setRecordClock(&jointClock);
    proxy_ = std::make_unique<FaultProxy>(JongodbServer_port());
    setAddress("mongodb://127.0.0.1:" + std::to_string(proxy_->port()) + "/");
    root_.makeDir("/media/data");
  }
  void TearDown() override {
    stopWriterThreadForTest();
    installOutbox(nullptr);
    box_.reset();  // joins the delivery thread before the settings go back
    proxy_.reset();
    PublishingTest::TearDown();
  }

  static uint16_t JongodbServer_port() {
    // The suite's server is reached through its URI "mongodb://127.0.0.1:<port>/test".
    const std::string& u = uri();
    auto colon = u.rfind(':');
    return static_cast<uint16_t>(std::stoi(u.substr(colon + 1)));
  }

  Outbox& makeOutbox(int64_t limitBytes = 1 << 20) {
    box_ = std::make_unique<Outbox>(
        OutboxOptions{root_.resolve(kOutboxBoxPath), limitBytes, 100ms}, sendKeptRecords);
    installOutbox(box_.get());
    return *box_;
  }

  void writeJoint(int n) {
    gJointSecond = n;
    {
      std::lock_guard<std::mutex> lk(stateLock());
      state().sendDataToServer = jointMessage(n);
    }
    writeDB();
  }

  bool waitUntilEmpty(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (box_->waiting() > 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  SandboxRoot root_;
  std::unique_ptr<FaultProxy> proxy_;
  std::unique_ptr<Outbox> box_;
};

struct OutageKind {
  const char* name;
  Mode mode;
};

class OutageKinds : public OutboxDelivery, public ::testing::WithParamInterface<OutageKind> {};

TEST_P(OutageKinds, EveryJointIsStoredOnceWithItsStampAfterTheServerIsBack) {
  Outbox& box = makeOutbox();
  proxy_->setMode(GetParam().mode);

  // The first joint pays one deadline and is kept.
  writeJoint(1);
  std::vector<std::string> ids;
  Lines first = masked(&ids);
  ASSERT_GE(first.size(), 7u) << log.text();
  EXPECT_EQ(Lines(first.begin(), first.begin() + 5),
            (Lines{"MongoAddr mongodb://127.0.0.1:" + std::to_string(proxy_->port()) + "/",
                   "New Client created", "Connect to Send Data", printedJoint(1, 1),
                   "Opened database collection"}));
  EXPECT_EQ(first.back(), "Record ObjectID(<id>) kept in outbox, 1 waiting");
  ASSERT_EQ(ids.size(), 1u);
  const int connections = proxy_->accepted();

  // The next joints are built, stamped and kept at once: no cycle is tried.
  log.clear();
  for (int n = 2; n <= 4; ++n) writeJoint(n);
  EXPECT_EQ(masked(&ids),
            (Lines{printedJoint(2, 2), "Record ObjectID(<id>) kept in outbox, 2 waiting",
                   printedJoint(3, 3), "Record ObjectID(<id>) kept in outbox, 3 waiting",
                   printedJoint(4, 4), "Record ObjectID(<id>) kept in outbox, 4 waiting"}));
  EXPECT_EQ(proxy_->accepted(), connections);
  EXPECT_TRUE(stored("qxdata").empty());

  // Delivery keeps failing while the outage lasts, then gets everything through.
  log.clear();
  box.startDelivery();
  ASSERT_TRUE(log.waitForLine("Outbox delivering 4 kept records", 10s)) << log.text();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(box.waiting(), 4);
  proxy_->setMode(Mode::Pass);
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  ASSERT_TRUE(log.waitForLine("Outbox empty: 4 kept records delivered", 5s)) << log.text();

  auto docs = stored("qxdata");
  ASSERT_EQ(docs.size(), 4u);
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(storedId(docs[n - 1]), ids[n - 1]);
    EXPECT_EQ(docs[n - 1].keys, itemKeys());
    EXPECT_EQ(withoutId(docs[n - 1]), storedJoint(n, n));
  }
  // Once empty, the next joint goes to the server directly again.
  log.clear();
  writeJoint(5);
  EXPECT_EQ(log.lines().back(), "Writing into collection") << log.text();
  EXPECT_EQ(stored("qxdata").size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Outages, OutageKinds,
                         ::testing::Values(OutageKind{"Refused", Mode::Refuse},
                                           OutageKind{"Silent", Mode::Silent}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutboxDelivery, DualPacketDocumentsAreKeptAndDeliveredInOrder) {
  Outbox& box = makeOutbox();
  proxy_->setMode(Mode::Refuse);
  writeJoint(1);
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().cartridgeA = "T245-A";
    state().cartridgeB = "T210-B";
  }
  writeDualPacket();  // diverted: both documents after the joint
  EXPECT_EQ(box.waiting(), 3);
  proxy_->setMode(Mode::Pass);
  box.startDelivery();
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  EXPECT_EQ(readTextField(uri(), "logdata", "qxdata", "cartridge"),
            (Lines{"C245-906", "T245-A", "T210-B"}));
}

TEST_F(OutboxDelivery, ARecordStoredWhoseAnswerWasLostIsNotStoredTwice) {
  Outbox& box = makeOutbox();
  proxy_->setMode(Mode::LoseInsertAnswers);
  writeJoint(1);
  ASSERT_EQ(box.waiting(), 1) << log.text();
  ASSERT_EQ(stored("qxdata").size(), 1u);  // the server has it; the gateway cannot know

  proxy_->setMode(Mode::Pass);
  log.clear();
  box.startDelivery();
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  ASSERT_TRUE(log.waitForLine("Outbox empty: 1 kept records delivered", 5s)) << log.text();
  auto docs = stored("qxdata");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(withoutId(docs[0]), storedJoint(1, 1));
  bool seen = false;
  for (const auto& l : log.lines()) {
    seen = seen || l == "ObjectID(\"" + storedId(docs[0]) + "\") was stored before";
  }
  EXPECT_TRUE(seen) << log.text();
}

// The server here judges a batch as one: a duplicate key fails the whole
// insert without naming the document. The server is then asked which of the
// batch it holds: that record is reported stored before and the others go
// again as a batch, each stored once.
TEST_F(OutboxDelivery, ABatchHoldingARecordStoredBeforeStoresEachOnce) {
  Outbox& box = makeOutbox();
  proxy_->setMode(Mode::LoseInsertAnswers);
  writeJoint(1);
  ASSERT_EQ(stored("qxdata").size(), 1u);  // the server has it; the gateway cannot know
  proxy_->setMode(Mode::Refuse);
  writeJoint(2);
  writeJoint(3);
  ASSERT_EQ(box.waiting(), 3) << log.text();

  proxy_->setMode(Mode::Pass);
  log.clear();
  box.startDelivery();
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  ASSERT_TRUE(log.waitForLine("Outbox empty: 3 kept records delivered", 5s)) << log.text();
  auto docs = stored("qxdata");
  ASSERT_EQ(docs.size(), 3u);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(withoutId(docs[n - 1]), storedJoint(n, n));
  const Lines lines = masked();
  EXPECT_EQ(countOf(lines, "Connect to Send Data"), 3) << log.text();  // the batch, the question, the rest
  EXPECT_EQ(countOf(lines, "ObjectID(<id>) was stored before"), 1) << log.text();
  EXPECT_EQ(countOf(lines, "Writing into collection"), 2) << log.text();

  // Line by line: the batch prints the event cycle's lines, then the
  // server's text for the whole batch once; the look-up prints the cycle's
  // lines up to the connect line and the record it found; the rest go as
  // one batch, each with its id.
  Lines inOrder = lines;
  ASSERT_GT(inOrder.size(), 5u) << log.text();
  EXPECT_NE(inOrder[5].find("duplicate key"), std::string::npos) << inOrder[5];
  inOrder[5] = "<the server's text>";
  const std::string addr = "MongoAddr mongodb://127.0.0.1:" + std::to_string(proxy_->port()) + "/";
  EXPECT_EQ(inOrder, (Lines{"Outbox delivering 3 kept records",
                            addr, "New Client created", "Connect to Send Data",
                            "Opened database collection", "<the server's text>",
                            addr, "New Client created", "Connect to Send Data",
                            "ObjectID(<id>) was stored before",
                            addr, "New Client created", "Connect to Send Data",
                            "Opened database collection", "ObjectID(<id>)",
                            "Writing into collection", "ObjectID(<id>)",
                            "Writing into collection", "Outbox empty: 3 kept records delivered"}))
      << log.text();
}

// A batch holds at most batchRecords records and batchBytes of documents; a
// record larger than that goes alone. Each batch is one cycle, and the
// records are stored in the order they were kept.
TEST_F(OutboxDelivery, KeptRecordsGoInBatchesWithinTheirBounds) {
  proxy_->setMode(Mode::Refuse);
  OutboxOptions o{root_.resolve(kOutboxBoxPath), 1 << 20, 100ms};
  o.batchRecords = 3;
  box_ = std::make_unique<Outbox>(o, sendKeptRecords);
  installOutbox(box_.get());
  for (int n = 1; n <= 7; ++n) writeJoint(n);
  installOutbox(nullptr);
  box_.reset();
  MaybeError err;
  std::optional<KeptRecord> oldest;
  {
    auto store = OutboxStore::open(o.path, o.limitBytes, &err);
    ASSERT_TRUE(store) << err->message;
    oldest = store->peek(&err);
  }
  ASSERT_TRUE(oldest);
  // Seven joints of the same size: two fit in the bytes, three do not.
  o.batchBytes = static_cast<int64_t>(oldest->doc.size() * 5 / 2);
  box_ = std::make_unique<Outbox>(o, sendKeptRecords);
  proxy_->setMode(Mode::Pass);
  log.clear();
  box_->startDelivery();
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  EXPECT_EQ(countOf(log.lines(), "Connect to Send Data"), 4) << log.text();
  auto docs = stored("qxdata");
  ASSERT_EQ(docs.size(), 7u);
  for (int n = 1; n <= 7; ++n) EXPECT_EQ(withoutId(docs[n - 1]), storedJoint(n, n));

  // Past the bytes on its own, a record still goes (alone).
  installOutbox(nullptr);
  box_.reset();
  o.batchBytes = 100;
  box_ = std::make_unique<Outbox>(o, sendKeptRecords);
  installOutbox(box_.get());
  proxy_->setMode(Mode::Refuse);
  writeJoint(8);
  writeJoint(9);
  proxy_->setMode(Mode::Pass);
  log.clear();
  box_->startDelivery();
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  EXPECT_EQ(countOf(log.lines(), "Connect to Send Data"), 2) << log.text();
  EXPECT_EQ(stored("qxdata").size(), 9u);
}

TEST_F(OutboxDelivery, RecordsKeptByAnEarlierRunAreDeliveredByTheNext) {
  makeOutbox();
  proxy_->setMode(Mode::Refuse);
  for (int n = 1; n <= 3; ++n) writeJoint(n);
  installOutbox(nullptr);
  box_.reset();

  proxy_->setMode(Mode::Pass);
  log.clear();
  Outbox& again = makeOutbox();
  EXPECT_EQ(again.waiting(), 3);
  again.startDelivery();
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  auto docs = stored("qxdata");
  ASSERT_EQ(docs.size(), 3u);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(withoutId(docs[n - 1]), storedJoint(n, n));
}

TEST_F(OutboxDelivery, PastItsLimitTheOutboxDropsTheOldestWithALine) {
  proxy_->setMode(Mode::Refuse);
  // Room on flash for some joints, not for 120.
  Outbox& box = makeOutbox(128 * 1024);
  for (int n = 1; n <= 120; ++n) writeJoint(n % 60);
  int drops = 0;
  for (const auto& l : log.lines()) drops += l.rfind("Outbox full: dropped ", 0) == 0;
  EXPECT_GT(drops, 0) << log.text();
  const int64_t kept = box.waiting();
  EXPECT_GT(kept, 10);
  EXPECT_LT(kept, 120);

  proxy_->setMode(Mode::Pass);
  box.startDelivery();
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  auto docs = stored("qxdata");
  ASSERT_EQ(static_cast<int64_t>(docs.size()), kept);
  EXPECT_EQ(withoutId(docs.back()), storedJoint(0, 0));  // the newest, joint 120
}

TEST_F(OutboxDelivery, WithoutAFolderForTheFileRecordsWaitInMemory) {
  const std::string path = root_.resolve("/media/none/outbox.db");
  box_ = std::make_unique<Outbox>(OutboxOptions{path, 1 << 20, 100ms}, sendKeptRecords);
  installOutbox(box_.get());
  EXPECT_EQ(log.lines(), (Lines{"Outbox unavailable: outbox " + path + ": unable to open database file"}));
  proxy_->setMode(Mode::Refuse);
  log.clear();
  writeJoint(1);
  Lines lines = masked();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
            (Lines{"Outbox cannot keep ObjectID(<id>): outbox " + path + ": unable to open database file",
                   "Record ObjectID(<id>) kept in memory, 1 waiting"}));

  proxy_->setMode(Mode::Pass);
  box_->startDelivery();
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  EXPECT_EQ(stored("qxdata").size(), 1u);
}

// The "jointcount" of each waiting record of the outbox file, oldest first.
std::vector<int32_t> keptCounts(const std::string& path) {
  std::vector<int32_t> out;
  MaybeError err;
  auto store = OutboxStore::open(path, int64_t{1} << 30, &err);
  if (!store) return out;
  for (const KeptRecord& r : store->peekOldest(1000, 0, &err)) {
    bson_t b;
    bson_iter_t it;
    bson_init_static(&b, r.doc.data(), r.doc.size());
    out.push_back(bson_iter_init_find(&it, &b, "jointcount") ? bson_iter_int32(&it) : -1);
  }
  return out;
}

// With the writer thread: a server that does not store a joint within a
// second (here a fraction of one) has it kept on flash meanwhile, the one
// whose cycle is under way and those behind it, in their order; after the
// outage every joint is stored once, in order. While the server is well,
// nothing is kept.
struct KeepCase {
  const char* name;
  Mode mode;
  std::chrono::milliseconds answerDelay;  // of the proxy in Pass mode
  size_t queueBound;
  std::chrono::milliseconds durableAfter;
};

class KeptWithinASecond : public OutboxDelivery, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeptWithinASecond, JointsNotStoredInTimeAreOnFlashInTheirOrderAndStoredOnceAfterwards) {
  const KeepCase& c = GetParam();
  settings().connectDeadline = 6s;
  settings().eventOpDeadline = 6s;
  settings().durableAfter = c.durableAfter;
  settings().writerQueueRecords = c.queueBound;
  if (c.answerDelay.count() > 0) {
    proxy_ = std::make_unique<FaultProxy>(JongodbServer_port(),
                                          FaultProxyOptions{.answerDelay = c.answerDelay});
    setAddress("mongodb://127.0.0.1:" + std::to_string(proxy_->port()) + "/");
  }
  proxy_->setMode(c.mode);
  Outbox& box = makeOutbox();
  startWriterThread();
  for (int n = 1; n <= 6; ++n) writeJoint(n);
  // On flash, though the first one's cycle has not ended: all six once the
  // second is up; past the bound at once the first four (one under way, two
  // queued, the one past it), the rest maybe later.
  const int64_t atLeast = c.queueBound < 6 ? 4 : 6;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (box.waiting() < atLeast && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  const std::vector<int32_t> kept = keptCounts(root_.resolve(kOutboxBoxPath));
  ASSERT_GE(static_cast<int64_t>(kept.size()), atLeast) << log.text();
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], static_cast<int32_t>(i + 1)) << log.text();

  proxy_->setMode(Mode::Pass);
  box.startDelivery();
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  waitForWriterIdle();
  EXPECT_EQ(storedCounts(uri()), (std::vector<int32_t>{1, 2, 3, 4, 5, 6})) << log.text();
  if (c.answerDelay.count() > 0) {
    // The first joint's own cycle stored it: its kept copy went nowhere,
    // so no batch met it at the server (a batch refused for it costs a
    // look-up cycle and the batch again).
    EXPECT_EQ(log.text().find("was stored before"), std::string::npos) << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, KeptWithinASecond,
    ::testing::Values(KeepCase{"Silent", Mode::Silent, 0ms, 2000, 300ms},
                      KeepCase{"Slow", Mode::Pass, 900ms, 2000, 300ms},
                      // Past the writer queue's bound, long before the second is up.
                      KeepCase{"PastTheQueuesBound", Mode::Silent, 0ms, 2, 60s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutboxDelivery, WhileTheServerStoresPromptlyNothingIsKept) {
  settings().durableAfter = 300ms;
  Outbox& box = makeOutbox();
  startWriterThread();
  for (int n = 1; n <= 5; ++n) {
    writeJoint(n);
    std::this_thread::sleep_for(100ms);
  }
  waitForWriterIdle();
  EXPECT_EQ(storedCounts(uri()), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(box.waiting(), 0);
  EXPECT_EQ(log.text().find("kept in"), std::string::npos) << log.text();
}

// Records stamped while the box's clock was unset are counted once stored,
// by their own cycle or from the outbox; records stamped after the clock
// was set are not.
TEST_F(OutboxDelivery, RecordsStampedWithTheClockUnsetAreCountedOnceStored) {
  const uint64_t before = statusBoard().snapshot().storedWithUnsetClock;
  auto setClock = [](bool set) {
    std::lock_guard<std::mutex> lk(stateLock());
    state().systemTimeSet = set;
  };
  Outbox& box = makeOutbox();
  setClock(false);
  writeJoint(1);  // stored by its cycle
  EXPECT_EQ(statusBoard().snapshot().storedWithUnsetClock, before + 1);
  proxy_->setMode(Mode::Refuse);
  writeJoint(2);  // kept
  setClock(true);
  writeJoint(3);  // kept behind it, stamped by a set clock
  proxy_->setMode(Mode::Pass);
  box.startDelivery();
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  EXPECT_EQ(storedCounts(uri()), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(box.storedWithUnsetClock(), 1);
  EXPECT_EQ(statusBoard().snapshot().storedWithUnsetClock, before + 1);  // no provider here
}

// The "timestamp" of every stored joint, in stored order (milliseconds).
std::vector<int64_t> storedStamps(const std::string& uri) {
  std::vector<int64_t> out;
  for (const auto& d : readAll(uri, "logdata", "qxdata")) {
    bson_t b = d.view();
    bson_iter_t it;
    out.push_back(bson_iter_init_find(&it, &b, "timestamp") ? bson_iter_date_time(&it) : -1);
  }
  return out;
}

// The clock set at 2026-01-01T00:00:10Z now: a joint stamped with the clock
// unset (2020-12-14 on the box, zone UTC+5.5) a moment before or after is
// stored with its true time, within the moments the test took.
const std::chrono::sys_seconds kSetAt{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} +
                                      std::chrono::seconds(10)};
void setTheClockNow() {
  noteClockStep({kSetAt, std::chrono::steady_clock::now()});
}
bool isTrueTime(int64_t stampMs, std::chrono::seconds within) {
  const int64_t set = (kSetAt.time_since_epoch().count() + 19800) * 1000;
  return std::abs(stampMs - set) <= 1000 * (within.count() + 1);
}

// Joints stamped while the clock was unset and kept, on flash or in memory
// while the file cannot take them, are delivered with their true time once
// the clock is set. The file's copies are rewritten, so the true time
// survives a restart that follows the set; none counts as stored with the
// clock unset.
struct TrueTimeCase {
  const char* name;
  bool fileOpens;
};
class TrueTimeKept : public OutboxDelivery, public ::testing::WithParamInterface<TrueTimeCase> {};

TEST_P(TrueTimeKept, JointsStampedWithTheClockUnsetAreDeliveredWithTheirTrueTime) {
  const TrueTimeCase& c = GetParam();
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().systemTimeSet = false;
  }
  if (!c.fileOpens) root_.remove("/media/data");
  proxy_->setMode(Mode::Refuse);
  const auto started = std::chrono::steady_clock::now();
  Outbox* box = &makeOutbox();
  for (int n = 1; n <= 3; ++n) writeJoint(n);  // each kept after its failed cycle
  ASSERT_EQ(box->waiting(), 3) << log.text();
  setTheClockNow();
  const auto within =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

  if (c.fileOpens) {
    // The delivery's first attempt (the server still refuses) rewrites the
    // file; then the gateway restarts, knowing nothing of the step.
    log.clear();
    box->startDelivery();
    ASSERT_TRUE(log.waitForLine("Outbox delivering 3 kept records", 10s)) << log.text();
    ASSERT_TRUE(log.waitForLine("Connect to Send Data", 10s)) << log.text();
    installOutbox(nullptr);
    box_.reset();
    resetClockStepForTest();
    box = &makeOutbox();
  }
  proxy_->setMode(Mode::Pass);
  box->startDelivery();
  ASSERT_TRUE(waitUntilEmpty(30s)) << log.text();
  EXPECT_EQ(storedCounts(uri()), (std::vector<int32_t>{1, 2, 3}));
  for (int64_t stamp : storedStamps(uri())) EXPECT_TRUE(isTrueTime(stamp, within)) << stamp;
  EXPECT_EQ(box->storedWithUnsetClock(), 0);
  EXPECT_EQ(box->timeCorrected(), c.fileOpens ? 0 : 3);  // after the restart: not known as such
}

INSTANTIATE_TEST_SUITE_P(Tiers, TrueTimeKept,
                         ::testing::Values(TrueTimeCase{"OnFileAcrossARestart", true},
                                           TrueTimeCase{"InMemory", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A joint stamped with the clock unset whose cycle runs once the clock is
// set goes with its true time; kept meanwhile (a slow server), its kept copy
// carries the same true time and "_id", and is delivered without being
// sent again once that cycle has stored it: each joint is stored once, with
// its true time.
TEST_F(OutboxDelivery, ACorrectedJointKeptWhileItsCycleRanIsStoredOnce) {
  settings().connectDeadline = 6s;
  settings().eventOpDeadline = 6s;
  settings().durableAfter = 300ms;
  proxy_ =
      std::make_unique<FaultProxy>(JongodbServer_port(), FaultProxyOptions{.answerDelay = 900ms});
  setAddress("mongodb://127.0.0.1:" + std::to_string(proxy_->port()) + "/");
  {
    std::lock_guard<std::mutex> lk(stateLock());
    state().systemTimeSet = false;
  }
  const uint64_t unsetBefore = statusBoard().snapshot().storedWithUnsetClock;
  const auto started = std::chrono::steady_clock::now();
  setTheClockNow();
  Outbox& box = makeOutbox();
  startWriterThread();
  for (int n = 1; n <= 3; ++n) writeJoint(n);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (box.waiting() < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(box.waiting(), 3) << log.text();  // kept while the first cycle ran
  box.startDelivery();
  waitForWriterIdle();
  ASSERT_TRUE(waitUntilEmpty(60s)) << log.text();
  const auto within =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

  EXPECT_EQ(storedCounts(uri()), (std::vector<int32_t>{1, 2, 3})) << log.text();
  for (int64_t stamp : storedStamps(uri())) EXPECT_TRUE(isTrueTime(stamp, within)) << stamp;
  EXPECT_EQ(countOf(masked(), "ObjectID(<id>) was stored before"), 0) << log.text();
  EXPECT_EQ(countOf(masked(), "Outbox empty: 3 kept records delivered"), 1) << log.text();
  EXPECT_EQ(statusBoard().snapshot().storedWithUnsetClock, unsetBefore);
  EXPECT_EQ(box.storedWithUnsetClock(), 0);
}

}  // namespace
}  // namespace qx::test
