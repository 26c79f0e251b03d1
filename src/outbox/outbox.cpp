#include "outbox/outbox.h"

#include <atomic>
#include <utility>

#include "common/log.h"

namespace qx {
namespace {

std::atomic<Outbox*> gOutbox{nullptr};

}  // namespace

void installOutbox(Outbox* box) { gOutbox.store(box); }
Outbox* outbox() { return gOutbox.load(); }

Outbox::Outbox(OutboxOptions options, SendKept send)
    : options_(std::move(options)), send_(std::move(send)) {
  MaybeError err;
  store_ = OutboxStore::open(options_.path, options_.limitBytes, &err);
  if (!store_) logLine("Outbox unavailable:", err->message);
}

Outbox::~Outbox() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Outbox::startDelivery() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!thread_.joinable()) thread_ = std::thread([this] { deliveryLoop(); });
}

MaybeError Outbox::ensureStore() {
  if (store_) return std::nullopt;
  MaybeError err;
  store_ = OutboxStore::open(options_.path, options_.limitBytes, &err);
  return err;
}

bool Outbox::holding() {
  std::lock_guard<std::mutex> lk(mu_);
  return store_ && store_->count() > 0;
}

int64_t Outbox::waiting() {
  std::lock_guard<std::mutex> lk(mu_);
  return store_ ? store_->count() : 0;
}

bool Outbox::keep(const std::vector<uint8_t>& doc, const std::string& idText) {
  AppendResult r;
  int64_t waitingNow = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto e = ensureStore()) {
      r.error = e;
    } else {
      r = store_->append(doc);
      waitingNow = store_->count();
    }
    if (!r.error) keptSinceAttempt_ = true;
  }
  if (r.error) {
    logLine("Outbox cannot keep " + idText + ": " + r.error->message);
    return false;
  }
  if (r.dropped > 0) logLine("Outbox full: dropped", r.dropped, "oldest kept records");
  logLine("Record", idText, "kept in outbox,", waitingNow, "waiting");
  cv_.notify_all();
  return true;
}

void Outbox::deliveryLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  std::vector<std::string> lines;  // printed with mu_ released
  auto flush = [&] {
    lk.unlock();
    for (const auto& l : lines) logLine(l);
    lines.clear();
    lk.lock();
  };
  int64_t delivered = 0;
  bool inRound = false;
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || (store_ && store_->count() > 0); });
    if (stopping_) return;
    // A round that starts with a record just kept: the server failed it a
    // moment ago, so the first attempt waits the pause too.
    if (!inRound && keptSinceAttempt_) {
      if (cv_.wait_for(lk, options_.retryPause, [&] { return stopping_; })) return;
    }
    if (!inRound) {
      inRound = true;
      delivered = 0;
      lines.push_back("Outbox delivering " + std::to_string(store_->count()) + " kept records");
    }
    keptSinceAttempt_ = false;
    MaybeError err;
    std::optional<KeptRecord> rec = store_->peek(&err);
    if (err) lines.push_back(err->message);
    flush();
    SendResult result = SendResult::Failed;
    if (rec) {
      lk.unlock();
      result = send_(rec->doc);
      lk.lock();
    }
    if (rec && result != SendResult::Failed) {
      // A removal that fails leaves the record to be sent again; the server
      // then reports it as stored before, so it is still counted once.
      MaybeError removeError = store_->remove(rec->seq);
      if (removeError) lines.push_back(removeError->message);
      if (result == SendResult::Unreadable) {
        lines.push_back("Outbox dropped an unreadable kept record");
      } else {
        ++delivered;
      }
      if (store_->count() == 0) {
        inRound = false;
        lines.push_back("Outbox empty: " + std::to_string(delivered) + " kept records delivered");
      }
      flush();
      if (!removeError) continue;
    }
    if (cv_.wait_for(lk, options_.retryPause, [&] { return stopping_; })) return;
  }
}

std::optional<std::vector<uint8_t>> Outbox::oldestKept() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!store_ || store_->count() == 0) return std::nullopt;
  MaybeError err;
  std::optional<KeptRecord> rec = store_->peek(&err);
  if (!rec) return std::nullopt;
  return std::move(rec->doc);
}

}  // namespace qx
