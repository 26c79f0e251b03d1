// The outbox's durable store: event documents that could not be stored on the
// server, kept as their exact BSON bytes in an SQLite file, oldest first.
//
// The file is written in WAL mode with synchronous=FULL: an append or a
// removal returns only after its transaction is on the flash, so a crash, a
// kill -9 or a power cut right after it loses nothing it acknowledged, and a
// cut in the middle of one leaves the file as before that transaction (SQLite
// rolls the unfinished tail of the log back on the next open). NORMAL would
// be cheaper but may lose the last acknowledged records on a power cut, and a
// kept joint has no other copy.
//
// One store object belongs to one thread at a time; the outbox serialises
// access with its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

struct sqlite3;

namespace qx {

struct KeptRecord {
  int64_t seq = 0;            // insertion order; larger is newer
  std::vector<uint8_t> doc;   // the document's BSON bytes as kept
};

struct AppendResult {
  MaybeError error;      // the store could not take the record (it is not kept)
  int64_t dropped = 0;   // oldest records dropped to stay within the limit
};

class OutboxStore {
 public:
  // Opens (creating when absent) the store at host path `path`. The kept
  // documents' bytes together stay within `limitBytes`. Fails with SQLite's
  // text, prefixed by the path, when the file cannot be opened, created or
  // set up (e.g. a read-only or missing folder, a path that is a folder).
  static std::optional<OutboxStore> open(const std::string& path, int64_t limitBytes,
                                         MaybeError* error);

  OutboxStore(OutboxStore&&) noexcept;
  OutboxStore& operator=(OutboxStore&&) noexcept;
  OutboxStore(const OutboxStore&) = delete;
  OutboxStore& operator=(const OutboxStore&) = delete;
  ~OutboxStore();

  // Keeps `doc` after every record kept before it. When the total would pass
  // the limit the oldest records are dropped first, in the same transaction.
  // A document larger than the limit on its own is still kept (alone).
  AppendResult append(const std::vector<uint8_t>& doc);

  // The oldest kept record, or nullopt when none waits or it cannot be read
  // (`error` set then).
  std::optional<KeptRecord> peek(MaybeError* error);

  // Removes the record `seq` (delivered). Removing an absent one is fine.
  MaybeError remove(int64_t seq);

  int64_t count() const { return count_; }
  int64_t bytes() const { return bytes_; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit OutboxStore(sqlite3* db, int64_t limitBytes);
  MaybeError exec(const char* sql);
  MaybeError recount();

  std::unique_ptr<sqlite3, Closer> db_;
  std::string path_;
  int64_t limitBytes_ = 0;
  int64_t count_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace qx
