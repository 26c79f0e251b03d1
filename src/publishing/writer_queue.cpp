#include "publishing/writer_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/thread_priority.h"
#include "common/settings.h"

namespace qx {
namespace {

struct WriterQueue {
  std::mutex mu;  // guards everything below; never held while a record is stored
  std::condition_variable changed;
  std::deque<std::unique_ptr<PendingRecord>> waiting;
  size_t waitingBytes = 0;
  bool running = false;
  bool stopping = false;
  bool busy = false;  // the writer is storing a record taken off `waiting`
  std::thread thread;
};

// Never destroyed: the writer runs for the life of the process.
WriterQueue& queue() {
  static auto* q = new WriterQueue;
  return *q;
}

void writerLoop() {
  setThreadName("writer");
  yieldToTheLoop();
  WriterQueue& q = queue();
  std::unique_lock<std::mutex> lk(q.mu);
  for (;;) {
    q.changed.wait(lk, [&] { return q.stopping || !q.waiting.empty(); });
    if (q.waiting.empty()) return;  // stopping, and nothing left
    std::unique_ptr<PendingRecord> record = std::move(q.waiting.front());
    q.waiting.pop_front();
    q.waitingBytes -= record->bytes();
    q.busy = true;
    lk.unlock();
    record->store();
    record.reset();
    lk.lock();
    q.busy = false;
    q.changed.notify_all();
  }
}

}  // namespace

void handToWriter(std::unique_ptr<PendingRecord> record) {
  WriterQueue& q = queue();
  bool running;
  {
    std::lock_guard<std::mutex> lk(q.mu);
    running = q.running;
    const size_t size = record->bytes();
    if (running && q.waiting.size() < settings().writerQueueRecords &&
        q.waitingBytes + size <= settings().writerQueueBytes) {
      q.waiting.push_back(std::move(record));
      q.waitingBytes += size;
      q.changed.notify_all();
      return;
    }
  }
  // Past the bound, or no writer thread: outside the queue's lock, since
  // both print and may write to flash or the network.
  if (running) {
    record->overflow();
  } else {
    record->store();
  }
}

void startWriterThread() {
  WriterQueue& q = queue();
  std::lock_guard<std::mutex> lk(q.mu);
  if (q.running) return;
  q.running = true;
  q.stopping = false;
  q.thread = std::thread(writerLoop);
}

void waitForWriterIdle() {
  WriterQueue& q = queue();
  std::unique_lock<std::mutex> lk(q.mu);
  q.changed.wait(lk, [&] { return !q.running || (q.waiting.empty() && !q.busy); });
}

void stopWriterThreadForTest() {
  WriterQueue& q = queue();
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(q.mu);
    if (!q.running) return;
    q.stopping = true;
    q.changed.notify_all();
    t = std::move(q.thread);
  }
  t.join();
  std::lock_guard<std::mutex> lk(q.mu);
  q.running = false;
  q.stopping = false;
  q.changed.notify_all();
}

}  // namespace qx
