// The outbox file under a kill -9 at any moment: a child process appends and
// removes records as fast as it can and reports each one the store
// acknowledged; it is killed at a random point, and the reopened file must
// hold exactly the acknowledged records (plus at most the one under way),
// byte for byte, in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "outbox/outbox_store.h"
#include "support/sandbox_root.h"

namespace qx {
namespace {

std::vector<uint8_t> recordBytes(int32_t n) {
  std::vector<uint8_t> out(200 + (n * 37) % 800);
  for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<uint8_t>(n * 31 + k);
  for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(n >> (8 * b));
  return out;
}

int32_t numberOf(const std::vector<uint8_t>& doc) {
  int32_t n = 0;
  for (int b = 0; b < 4 && b < static_cast<int>(doc.size()); ++b) n |= doc[b] << (8 * b);
  return n;
}

// The child: append 1, 2, 3, ...; after every third, remove the oldest.
// Writes +n for each acknowledged append and -n for each acknowledged removal.
[[noreturn]] void writeUntilKilled(const std::string& path, int fd) {
  MaybeError err;
  auto store = OutboxStore::open(path, int64_t{1} << 30, &err);
  if (!store) _exit(2);
  for (int32_t n = 1;; ++n) {
    if (store->append(recordBytes(n)).error) _exit(3);
    if (::write(fd, &n, sizeof n) != sizeof n) _exit(4);
    if (n % 3 == 0) {
      auto oldest = store->peek(&err);
      if (!oldest || store->remove(oldest->seq)) _exit(5);
      int32_t gone = -numberOf(oldest->doc);
      if (::write(fd, &gone, sizeof gone) != sizeof gone) _exit(4);
    }
  }
}

TEST(OutboxStore, AKillAtAnyMomentLosesNothingAcknowledgedAndCorruptsNothing) {
  std::mt19937 random(20261216);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    test::SandboxRoot dir;
    const std::string path = dir.resolve("/outbox.db");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      writeUntilKilled(path, fds[1]);
    }
    ::close(fds[1]);

    std::deque<int32_t> acknowledged;  // what must be there, oldest first
    int32_t lastAppended = 0;
    auto take = [&](int32_t v) {
      if (v > 0) {
        acknowledged.push_back(v);
        lastAppended = v;
      } else if (!acknowledged.empty() && acknowledged.front() == -v) {
        acknowledged.pop_front();
      } else {
        ADD_FAILURE() << "removal of " << -v << " out of order";
      }
    };
    // Let a random number of records through, then kill within a few
    // milliseconds: somewhere inside an append, a removal or between them.
    const int before = 1 + static_cast<int>(random() % 60);
    int32_t v;
    for (int seen = 0; seen < before && ::read(fds[0], &v, sizeof v) == sizeof v; ++seen) take(v);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    while (::read(fds[0], &v, sizeof v) == sizeof v) take(v);
    ::close(fds[0]);
    ASSERT_GT(lastAppended, 0) << "nothing was written before the kill";

    MaybeError err;
    auto store = OutboxStore::open(path, int64_t{1} << 30, &err);
    ASSERT_TRUE(store) << err->message;
    std::vector<int32_t> found;
    while (auto r = store->peek(&err)) {
      const int32_t n = numberOf(r->doc);
      EXPECT_EQ(r->doc, recordBytes(n)) << "record " << n << " corrupted";
      found.push_back(n);
      ASSERT_FALSE(store->remove(r->seq));
    }
    ASSERT_FALSE(err) << err->message;
    // The append or removal under way at the kill may or may not have landed.
    std::vector<int32_t> want(acknowledged.begin(), acknowledged.end());
    std::vector<int32_t> withNext = want;
    withNext.push_back(lastAppended + 1);
    std::vector<int32_t> withoutOldest(want.begin() + (want.empty() ? 0 : 1), want.end());
    EXPECT_TRUE(found == want || found == withNext ||
                (lastAppended % 3 == 0 && found == withoutOldest))
        << "found " << found.size() << " records, " << want.size() << " acknowledged";
  }
}

TEST(OutboxStore, PastTheLimitTheOldestAreDroppedInTheSameTransaction) {
  test::SandboxRoot dir;
  MaybeError err;
  constexpr int64_t kLimit = 160 * 1024;
  auto store = OutboxStore::open(dir.resolve("/outbox.db"), kLimit, &err);
  ASSERT_TRUE(store) << err->message;
  int64_t dropped = 0;
  for (int32_t n = 1; n <= 200; ++n) {
    dropped += store->append(recordBytes(n)).dropped;
    ASSERT_LE(store->footprintBytes(), kLimit) << n;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(store->count(), 200 - dropped);
  // What is left is the newest, in order.
  auto left = store->peekOldest(1000, 0, &err);
  ASSERT_EQ(static_cast<int64_t>(left.size()), store->count());
  for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(numberOf(left[i].doc), 200 - static_cast<int32_t>(left.size()) + 1 + static_cast<int32_t>(i));

  // A record larger than the whole limit is still kept, alone.
  AppendResult big = store->append(std::vector<uint8_t>(3 * kLimit, 7));
  EXPECT_FALSE(big.error);
  EXPECT_EQ(big.dropped, 200 - dropped);
  EXPECT_EQ(store->count(), 1);
}

// A salvage keeps the numbering: records kept after it are numbered after
// every record the file ever held, set-aside ones included, so setting them
// aside and releasing them all work as before.
TEST(OutboxStore, NumbersGoOnAfterASalvageAboveTheSetAsideRecords) {
  test::SandboxRoot root;
  const std::string path = root.resolve("/outbox.db");
  MaybeError err;
  {
    auto store = OutboxStore::open(path, int64_t{1} << 30, &err);
    ASSERT_TRUE(store) << err->message;
    for (int32_t n = 1; n <= 5; ++n) ASSERT_FALSE(store->append(recordBytes(n)).error);
    ASSERT_FALSE(store->remove(std::vector<int64_t>{1, 2, 3}));
    ASSERT_FALSE(store->setAside(4, "refused", 1000));
    ASSERT_FALSE(store->setAside(5, "refused", 1000));
  }
  ASSERT_TRUE(OutboxStore::salvage(path, 2000, &err)) << err->message;
  auto store = OutboxStore::open(path, int64_t{1} << 30, &err);
  ASSERT_TRUE(store) << err->message;
  for (int32_t n = 6; n <= 8; ++n) ASSERT_FALSE(store->append(recordBytes(n)).error);
  std::vector<KeptRecord> kept = store->peekOldest(10, 0, &err);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_GT(kept.front().seq, 5);
  for (const KeptRecord& r : kept) {
    EXPECT_FALSE(store->setAside(r.seq, "refused", 3000)) << r.seq;
  }
  int64_t released = 0;
  EXPECT_FALSE(store->release({}, &released));
  EXPECT_EQ(released, 5);
  EXPECT_EQ(store->count(), 5);
}

}  // namespace
}  // namespace qx
