/*
 * Turns a command line into one operation on the outbox's set-aside records and an exit status.
 * The command word and the file's presence are checked before the store is opened, and the open
 * store is then handed to the chosen command. Listing and exporting read the set-aside records,
 * while releasing first translates the ids given into seq numbers, which is what the store works
 * with. Results go to out, complaints to err.
 */
#include "outbox_tool/outbox_tool.h"

#include <bson/bson.h>
#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <ostream>

#include "common/sandbox.h"
#include "common/settings.h"
#include "outbox/outbox.h"
#include "outbox/outbox_store.h"

namespace qx {
namespace {

constexpr const char* kUsage =
    "usage: qxgate-outbox [--file PATH] list\n"
    "       qxgate-outbox [--file PATH] export [FILE]\n"
    "       qxgate-outbox [--file PATH] release [ID...]\n";

// Returns "" both for bytes that are no BSON document and for an "_id" that is missing or not an
// ObjectId; list prints "?" for these.
std::string idOf(const std::vector<uint8_t>& bytes) {
  bson_t doc;
  bson_iter_t it;
  if (!bson_init_static(&doc, bytes.data(), bytes.size()) ||
      !bson_iter_init_find(&it, &doc, "_id") || !BSON_ITER_HOLDS_OID(&it)) {
    return "";
  }
  // 24 hex digits and the terminating NUL.
  char hex[25];
  bson_oid_to_string(bson_iter_oid(&it), hex);
  return hex;
}

// Formats in UTC whatever the machine's time zone: 86400 gives 1970-01-02T00:00:00Z.
std::string utcText(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int list(OutboxStore& store, std::ostream& out, std::ostream& err) {
  MaybeError e;
  auto records = store.setAsideRecords(&e);
  if (e) {
    err << e->message << "\n";
    return 1;
  }
  out << records.size() << " set aside, " << store.count() << " waiting\n";
  for (const auto& r : records) {
    const std::string id = idOf(r.doc);
    out << "ObjectID(\"" << (id.empty() ? "?" : id) << "\") " << utcText(r.atSeconds) << " "
        << r.reason << "\n";
  }
  return 0;
}

int exportJson(OutboxStore& store, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  if (args.size() > 1) {
    err << kUsage;
    return 2;
  }
  std::ofstream file;
  std::ostream* to = &out;
  if (!args.empty()) {
    file.open(args[0], std::ios::binary | std::ios::trunc);
    if (!file) {
      err << "cannot write " << args[0] << "\n";
      return 1;
    }
    to = &file;
  }
  MaybeError e;
  auto records = store.setAsideRecords(&e);
  if (e) {
    err << e->message << "\n";
    return 1;
  }
  int64_t written = 0;
  for (const auto& r : records) {
    bson_t doc;
    size_t len = 0;
    char* json = bson_init_static(&doc, r.doc.data(), r.doc.size())
                     ? bson_as_canonical_extended_json(&doc, &len)
                     : nullptr;
    // An unreadable record is reported and passed over without changing the exit status, so one
    // bad document does not hold back the others.
    if (json == nullptr) {
      err << "record " << r.seq << " is not a readable document; skipped\n";
      continue;
    }
    to->write(json, static_cast<std::streamsize>(len));
    *to << "\n";
    // The JSON string was allocated by libbson and belongs to the caller, so it is freed once
    // written.
    bson_free(json);
    ++written;
  }
  // The stream buffers its output, so a full disk may show only at the flush; the state is tested
  // after it.
  to->flush();
  if (!*to) {
    err << "writing the export failed\n";
    return 1;
  }
  // The count is printed only when a file was named; otherwise out carries the JSON lines
  // themselves and must hold nothing else.
  if (!args.empty()) out << written << " set-aside records written to " << args[0] << "\n";
  return 0;
}

// An id as given: its hex, or the form list prints (ObjectID("<hex>")).
std::string hexOf(std::string id) {
  const std::string open = "ObjectID(\"", close = "\")";
  // The printed form is 10 characters, the id, then 2 more: with 36 characters in all, substr(10,
  // 24) leaves the 24 hex digits. Other text passes through unchanged.
  if (id.size() > open.size() + close.size() && id.compare(0, open.size(), open) == 0 &&
      id.compare(id.size() - close.size(), close.size(), close) == 0) {
    id = id.substr(open.size(), id.size() - open.size() - close.size());
  }
  // libbson prints ids in lower case, so upper-case input must be folded to match. The cast keeps
  // a negative char out of tolower, where it would be undefined.
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

// An empty seqs tells the store to release everything, so it may stay empty only when no ids were
// given. Each id must therefore match a record, and the first unknown one returns before anything
// has moved.
int release(OutboxStore& store, const std::vector<std::string>& ids, std::ostream& out,
            std::ostream& err) {
  std::vector<int64_t> seqs;
  if (!ids.empty()) {
    MaybeError e;
    auto records = store.setAsideRecords(&e);
    if (e) {
      err << e->message << "\n";
      return 1;
    }
    for (const std::string& id : ids) {
      bool found = false;
      for (const auto& r : records) {
        // The search goes on after a match, so records that share an "_id" are all released.
        if (idOf(r.doc) == hexOf(id)) {
          seqs.push_back(r.seq);
          found = true;
        }
      }
      if (!found) {
        err << "no set-aside record " << id << "\n";
        return 1;
      }
    }
  }
  int64_t released = 0;
  if (auto e = store.release(seqs, &released)) {
    err << e->message << "\n";
    return 1;
  }
  out << released << " records released, " << store.count() << " waiting\n";
  return 0;
}

}  // namespace

int runOutboxTool(const std::vector<std::string>& argsIn, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args = argsIn;
  std::string path = rootPath(kOutboxBoxPath);
  // The option counts only in first place and with a value; a lone "--file" falls through and is
  // rejected as an unknown command.
  if (args.size() >= 2 && args[0] == "--file") {
    path = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string command = args[0];
  args.erase(args.begin());
  if (command != "list" && command != "export" && command != "release") {
    err << kUsage;
    return 2;
  }
  if (command == "list" && !args.empty()) {
    err << kUsage;
    return 2;
  }
  // Opening would create an empty file where none is: a wrong path (or a
  // box that never kept a record) is said so instead.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    err << "no outbox file at " << path << "\n";
    return 1;
  }
  MaybeError e;
  // holdReserve stays false, so the tool does not grow the files to the keeper's reserve.
  auto store = OutboxStore::open(path, settings().outboxLimitBytes, &e);
  if (!store) {
    err << e->message << "\n";
    return 1;
  }
  if (command == "list") return list(*store, out, err);
  if (command == "export") return exportJson(*store, args, out, err);
  return release(*store, args, out, err);
}

}  // namespace qx
