// The outbox's durable store: event documents that could not be stored on the
// server, kept as their exact BSON bytes in an SQLite file, oldest first, and
// the documents the server refused for good, set aside with its reason.
//
// The file is written in WAL mode with synchronous=FULL: an append or a
// removal returns only after its transaction is on the flash, so a crash, a
// kill -9 or a power cut right after it loses nothing it acknowledged, and a
// cut in the middle of one leaves the file as before that transaction (SQLite
// rolls the unfinished tail of the log back on the next open). NORMAL would
// be cheaper but may lose the last acknowledged records on a power cut, and a
// kept joint has no other copy.
//
// The size limit is for the files on flash: the pages in use in the main
// file plus a reserve for the log (the log is checkpointed into the main file
// as it fills and cut back to its reserve). Free pages are reused before the
// main file grows, so the main file never passes the limit less the log's
// reserve.
//
// The keeper's store holds a reserve of its own on the flash, so that a
// flash other files have filled still takes records: the log and index files
// at the log's reserve (they are reused from their start after a checkpoint,
// and kept when the last connection closes), and the main file at least the
// records' reserve in size (at most 4 MB; its free pages stay on the free
// list). It is made when the files are smaller and the flash has room for it,
// at open and before an append; compact() never gives it back. What the
// reserve holds is not asked of the file system again.
//
// Tables: kept (seq, doc): waiting for delivery; set_aside (seq, doc, reason,
// at): refused for good, for a person (qxgate-outbox). A record keeps its seq
// when it is set aside and when it is released again, so seq is its age.
//
// One store object belongs to one thread at a time; the outbox serialises
// access with its own lock. Another process (qxgate-outbox, the sqlite3 tool)
// may change the file meanwhile: changedElsewhere() tells.
#pragma once

#include <cstdint>
#include <functional>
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

struct SetAsideRecord {
  int64_t seq = 0;
  std::vector<uint8_t> doc;
  std::string reason;   // the server's answer, as printed
  int64_t atSeconds = 0;  // when it was set aside (seconds since 1970, UTC)
};

struct AppendResult {
  MaybeError error;      // the store could not take the records (none is kept)
  int64_t dropped = 0;   // oldest records (kept or set aside) dropped to make room
  std::vector<int64_t> seqs;  // the new records' numbers, in order
};

// The kind of a failed open: the file is damaged (not a database, corrupt,
// not a file at all) and should be salvaged and moved aside, or the place is
// unusable (missing or read-only folder, full flash) as it is.
enum class OpenFailure { None, Damaged, Unavailable };

class OutboxStore {
 public:
  // Opens (creating when absent) the store at host path `path`, sets it up
  // and checks its pages (quick_check). The files together stay within
  // `limitBytes`. `holdReserve`: the keeper's store, which makes and holds
  // the reserve (the files are grown to it here, or later before an append,
  // once the flash has room). Fails with SQLite's text, prefixed by the path.
  static std::optional<OutboxStore> open(const std::string& path, int64_t limitBytes,
                                         MaybeError* error, OpenFailure* kind = nullptr,
                                         bool holdReserve = false);

  // What salvage() did with a damaged file.
  struct Salvage {
    int64_t kept = 0;       // waiting records saved into the fresh file
    int64_t setAside = 0;   // set-aside records saved
    std::string movedTo;    // where the damaged file (and its -wal, -shm) now is
  };
  // Reads every record that can still be read from the file at `path`
  // (record by record, stepping over damaged pages), writes them into a fresh
  // file, moves the damaged one aside as "<path>.damaged-<UTC time>" and puts
  // the fresh one in its place. On failure nothing has moved. `now` names the
  // aside file.
  static std::optional<Salvage> salvage(const std::string& path, int64_t nowSeconds,
                                        MaybeError* error);

  OutboxStore(OutboxStore&&) noexcept;
  OutboxStore& operator=(OutboxStore&&) noexcept;
  OutboxStore(const OutboxStore&) = delete;
  OutboxStore& operator=(const OutboxStore&) = delete;
  ~OutboxStore();

  // Keeps `doc` after every record kept before it. When the files would pass
  // the limit, or the flash is full, the oldest records (waiting or set
  // aside) give way, in the same transaction as the new one. A document
  // larger than the limit on its own is still kept (alone) when it fits.
  AppendResult append(const std::vector<uint8_t>& doc);
  // Keeps `docs`, in order, after every record kept before them, in one
  // transaction (one flash sync for them all); room is made as for append().
  AppendResult appendMany(const std::vector<const std::vector<uint8_t>*>& docs);

  // Up to `n` of the oldest waiting records with seq > `afterSeq`, and no
  // more than `maxBytes` of documents together (the first is given whatever
  // its size). An error leaves `error` set; `damaged` tells whether it was a
  // damaged page.
  std::vector<KeptRecord> peekOldest(size_t n, int64_t afterSeq, MaybeError* error,
                                     bool* damaged = nullptr, int64_t maxBytes = INT64_MAX);
  // The oldest waiting record, or nullopt when none waits or it cannot be
  // read (`error` set then).
  std::optional<KeptRecord> peek(MaybeError* error);

  // Gives the waiting records `seqs` new bytes of the same size, `change`
  // making them from the kept ones, in one transaction (one flash sync).
  // Absent ones are fine.
  MaybeError rewrite(const std::vector<int64_t>& seqs,
                     const std::function<void(int64_t seq, std::vector<uint8_t>* doc)>& change);

  // Removes the waiting records `seqs` (delivered). Absent ones are fine.
  MaybeError remove(const std::vector<int64_t>& seqs);
  MaybeError remove(int64_t seq) { return remove(std::vector<int64_t>{seq}); }

  // Moves the waiting record `seq` to the set-aside records with `reason`.
  MaybeError setAside(int64_t seq, const std::string& reason, int64_t atSeconds);
  // Keeps `doc` straight among the set-aside records (it was never in the
  // file), dropping the oldest as append() does.
  AppendResult appendSetAside(const std::vector<uint8_t>& doc, const std::string& reason,
                              int64_t atSeconds);
  // The set-aside records, oldest first.
  std::vector<SetAsideRecord> setAsideRecords(MaybeError* error);
  // Moves the set-aside records `seqs` (all when empty) back to the waiting
  // ones, each at its own age. `released` is how many moved.
  MaybeError release(const std::vector<int64_t>& seqs, int64_t* released);

  // Checkpoints the log into the main file (the log file keeps its size) and
  // gives the main file's free pages beyond the records' reserve back to the
  // file system. For an empty outbox.
  MaybeError compact();

  // Whether another connection changed the file since the last look; the
  // counts are read again when it did.
  bool changedElsewhere();

  int64_t count() const { return count_; }               // waiting records
  int64_t setAsideCount() const { return asideCount_; }  // set-aside records
  int64_t bytes() const { return bytes_; }               // documents' bytes, both kinds
  // Bytes of the main file, its log and its index on flash, as they are now.
  int64_t footprintBytes();
  bool readOnly() const;
  const std::string& path() const { return path_; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit OutboxStore(sqlite3* db, int64_t limitBytes);
  MaybeError exec(const char* sql);
  MaybeError recount();
  Error failure() const;
  int64_t pragmaValue(const char* sql);
  std::optional<int64_t> room();  // bytes the main file may still use for a new document
  // Grows the main file and the log file to the reserve where they are
  // smaller, when the flash has room for it; sets reserveHeld_ once they hold it.
  void growToReserve();
  // Drops the oldest record of either kind; returns its bytes, or -1 on error.
  int64_t dropOldest();
  // append() and appendSetAside() share the room-making; `insert` adds the
  // record within the open transaction.
  AppendResult appendWithRoom(int64_t size, const std::function<bool()>& insert);

  std::unique_ptr<sqlite3, Closer> db_;
  std::string path_;
  int64_t limitBytes_ = 0;
  int64_t count_ = 0;
  int64_t asideCount_ = 0;
  int64_t bytes_ = 0;
  int64_t dataVersion_ = 0;
  int64_t logFileBytes_ = 0;   // the log file's size limit and reserve
  int64_t recordReserve_ = 0;  // the main file is not cut below this
  bool holdReserve_ = false;
  bool reserveHeld_ = false;
};

}  // namespace qx
