#include "mongo/insert_refusal.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qx {
namespace {

// The server's codes for a duplicate key (E11000 and its older forms).
constexpr std::initializer_list<uint32_t> kDuplicateKeyCodes = {11000, 11001, 12582};

// The codes by which the server refuses the document itself: another try of
// the same document gets the same answer. Every other code, known or not
// (a full disk, a missing right, a primary change, ...), says nothing against
// the document, and it is tried again.
constexpr std::initializer_list<uint32_t> kDocumentCodes = {
    121,                  // DocumentValidationFailure
    11000, 11001, 12582,  // duplicate key (on another unique index than "_id")
    10334,                // BSONObjectTooLarge
    17280,                // KeyTooLong (a value too long for an index)
};

bool among(uint32_t code, std::initializer_list<uint32_t> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Labels the server or the driver put on an error that a retry may cure.
bool hasTransientLabel(const bson_t* reply) {
  for (const char* label : {"RetryableWriteError", "NetworkError", "TransientTransactionError",
                            "ResetPool", "SystemOverloadedError"}) {
    if (reply && mongoc_error_has_label(reply, label)) return true;
  }
  return false;
}

struct WriteError {
  bool found = false;
  uint32_t code = 0;
  std::string_view message;
  const uint8_t* keyPattern = nullptr;  // the unique index's key, when the server names it
  uint32_t keyPatternLen = 0;
};

// One entry of the reply's "writeErrors" (the server took the command but
// refused that document).
WriteError parseWriteError(bson_iter_t* entry, int64_t* index) {
  WriteError out;
  out.found = true;
  while (bson_iter_next(entry)) {
    const char* key = bson_iter_key(entry);
    if (std::strcmp(key, "code") == 0 && BSON_ITER_HOLDS_NUMBER(entry)) {
      out.code = static_cast<uint32_t>(bson_iter_as_int64(entry));
    } else if (std::strcmp(key, "index") == 0 && BSON_ITER_HOLDS_NUMBER(entry)) {
      if (index) *index = bson_iter_as_int64(entry);
    } else if (std::strcmp(key, "errmsg") == 0 && BSON_ITER_HOLDS_UTF8(entry)) {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(entry, &len);
      out.message = std::string_view(s, len);
    } else if (std::strcmp(key, "keyPattern") == 0 && BSON_ITER_HOLDS_DOCUMENT(entry)) {
      bson_iter_document(entry, &out.keyPatternLen, &out.keyPattern);
    }
  }
  return out;
}

// Calls `each` for every well-formed entry of the reply's "writeErrors".
template <typename F>
void forEachWriteError(const bson_t* reply, F&& each) {
  bson_iter_t it, errors, entry;
  if (!reply || !bson_iter_init_find(&it, reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&it) ||
      !bson_iter_recurse(&it, &errors)) {
    return;
  }
  while (bson_iter_next(&errors)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&errors) || !bson_iter_recurse(&errors, &entry)) continue;
    int64_t index = -1;
    const WriteError w = parseWriteError(&entry, &index);
    each(w, index);
  }
}

// The first write error of the reply.
WriteError firstWriteError(const bson_t* reply) {
  WriteError out;
  bool first = true;
  forEachWriteError(reply, [&](const WriteError& w, int64_t) {
    if (first) out = w;
    first = false;
  });
  return out;
}

// Whether a duplicate key is on the "_id" index: from the key pattern when
// the server sends one (MongoDB 4.2 on), else from the text it has always
// sent ("... index: _id_ dup key: ...").
bool onIdIndex(const WriteError& w, std::string_view message) {
  if (w.keyPattern != nullptr) {
    bson_t pattern;
    bson_iter_t it;
    if (!bson_init_static(&pattern, w.keyPattern, w.keyPatternLen) ||
        !bson_iter_init(&it, &pattern)) {
      return false;
    }
    return bson_iter_next(&it) && std::strcmp(bson_iter_key(&it), "_id") == 0 &&
           !bson_iter_next(&it);
  }
  return message.find("index: _id_ ") != std::string_view::npos ||
         (message.size() >= 11 && message.substr(message.size() - 11) == "index: _id_");
}

// A write error the server sent about one document.
Outcome classifyWriteError(const WriteError& w) {
  if (among(w.code, kDuplicateKeyCodes) && onIdIndex(w, w.message)) return Outcome::StoredBefore;
  return among(w.code, kDocumentCodes) ? Outcome::Refused : Outcome::TryAgain;
}

}  // namespace

// The rule:
//  - Only an error of the server counts against the document: the driver's
//    domains for the network, server selection, a time-out, the client or
//    the protocol (MONGOC_ERROR_STREAM, _SERVER_SELECTION, _CLIENT, ...) mean
//    the server did not judge it, and a write-concern error means it may have
//    been stored: try again.
//  - Any error label that marks a transient fault (RetryableWriteError,
//    NetworkError, TransientTransactionError, ...) means try again.
//  - A write error ("writeErrors" in the reply) or a failed command refuses
//    the document only with a code about the document itself
//    (kDocumentCodes: document validation, a duplicate key on another unique
//    index, a document or an index key too large). Any other code, known or
//    not (a full disk, authorisation, a primary change, ...), is tried again.
//  - A duplicate key on the "_id" index is no refusal: the document is there.
Outcome classifyInsertFailure(const bson_error_t& error, const bson_t* reply) {
  if (error.domain != MONGOC_ERROR_SERVER && error.domain != MONGOC_ERROR_COLLECTION &&
      error.domain != MONGOC_ERROR_QUERY && error.domain != MONGOC_ERROR_COMMAND) {
    return Outcome::TryAgain;
  }
  if (hasTransientLabel(reply)) return Outcome::TryAgain;
  const WriteError w = firstWriteError(reply);
  if (w.found) return classifyWriteError(w);
  if (among(error.code, kDuplicateKeyCodes) && onIdIndex(w, error.message)) {
    return Outcome::StoredBefore;
  }
  return among(error.code, kDocumentCodes) ? Outcome::Refused : Outcome::TryAgain;
}

std::vector<DocumentFailure> documentFailures(const bson_error_t& error, const bson_t* reply) {
  std::vector<DocumentFailure> out;
  const bool serverJudged =
      error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_COLLECTION ||
      error.domain == MONGOC_ERROR_QUERY || error.domain == MONGOC_ERROR_COMMAND;
  const bool transient = hasTransientLabel(reply);
  forEachWriteError(reply, [&](const WriteError& w, int64_t index) {
    if (index < 0) return;
    Outcome kind = Outcome::TryAgain;
    if (serverJudged && !transient) kind = classifyWriteError(w);
    out.push_back({static_cast<size_t>(index), kind, std::string(w.message)});
  });
  return out;
}

}  // namespace qx
