// The outbox: event documents that the server did not take wait here, on
// flash, and a delivery thread of their own sends them, oldest first, once
// the server answers again.
//
// While any record waits, new event records go straight to the outbox (in
// the order they were built), so a dead server holds the acquisition loop for
// one deadline, not one per joint, and the server receives the joints in
// their order. A document keeps its client-made "_id" in the outbox; a record
// that the server stored although its answer was lost is reported as a
// duplicate key on the next attempt and counts as delivered (exactly once).
//
// Lines printed (besides the delivery cycle's own):
//   Record ObjectID("<hex>") kept in outbox, <n> waiting
//   Outbox full: dropped <n> oldest kept records
//   Outbox cannot keep ObjectID("<hex>"): <error>
//   Outbox unavailable: <error>
//   Outbox delivering <n> kept records
//   Outbox empty: <n> kept records delivered
//   Outbox dropped an unreadable kept record
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "outbox/outbox_store.h"

namespace qx {

enum class SendResult {
  Stored,         // the server took it now
  AlreadyStored,  // duplicate key: an earlier attempt stored it
  Failed,         // not stored; try again after the retry pause
  Unreadable,     // the bytes are not a document; it can never be sent
};

// Sends one kept document through a full connection cycle (printing the
// cycle's lines). Runs on the delivery thread.
using SendKept = std::function<SendResult(const std::vector<uint8_t>& doc)>;

struct OutboxOptions {
  std::string path;       // host path of the SQLite file
  int64_t limitBytes = 0;  // kept documents' bytes, together
  Millis retryPause{};    // after a failed delivery attempt
};

class Outbox {
 public:
  // Opens the store; when that fails prints "Outbox unavailable: <error>"
  // and every record that cannot be stored is lost as without an outbox
  // (each keep() tries to open it again). The delivery thread is not started.
  Outbox(OutboxOptions options, SendKept send);
  ~Outbox();  // stops the delivery thread (an attempt under way ends first)
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Starts the delivery thread. Records left from an earlier run are tried at
  // once; records kept later are tried after the retry pause (the server just
  // failed them). Idempotent.
  void startDelivery();

  // True while records wait: the caller keeps its new record instead of
  // trying the server.
  bool holding();

  // Keeps `doc` (its BSON bytes; `idText` is its printed id) durably after
  // every record kept before it and prints what happened. Returns whether it
  // was kept. Never blocks on the network; REQUIRES: the state lock is not
  // held (this writes to flash).
  bool keep(const std::vector<uint8_t>& doc, const std::string& idText);

  int64_t waiting();

 private:
  void deliveryLoop();
  MaybeError ensureStore();  // opens the store when it is not open; REQUIRES: mu_ held

  OutboxOptions options_;
  SendKept send_;
  std::mutex mu_;  // guards everything below; never held across a send
  std::condition_variable cv_;
  std::optional<OutboxStore> store_;
  bool stopping_ = false;
  bool keptSinceAttempt_ = false;
  std::thread thread_;

 public:
  // A copy of the oldest kept document's bytes; nullopt when none waits or the
  // store cannot give it. Reads the file under the outbox's lock (one short
  // SQLite read); never waits on the network.
  std::optional<std::vector<uint8_t>> oldestKept();
};

// The process's outbox for the event writers; null (no outbox: a failed
// record is lost) until installed. REQUIRES: installed before, and cleared
// after, the threads that write event records run.
void installOutbox(Outbox* box);
Outbox* outbox();

// The box path of the store.
inline constexpr const char* kOutboxBoxPath = "/media/data/outbox.db";

}  // namespace qx
