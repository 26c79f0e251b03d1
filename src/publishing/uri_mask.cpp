#include "publishing/uri_mask.h"

#include <mongoc/mongoc.h>

#include <string_view>

#include "publishing/mongo_client.h"
#include "publishing/mongo_driver.h"

namespace qx {
namespace {

constexpr const char* kMask = "*****";

struct PasswordSpan {
  size_t begin = std::string::npos;  // first character of the password as written
  size_t end = std::string::npos;    // one past its last character
  bool found() const { return begin != std::string::npos && begin < end; }
};

size_t authorityStart(const std::string& uri) {
  size_t scheme = uri.find("://");
  return scheme == std::string::npos ? 0 : scheme + 3;
}

// Where the password of a string the driver accepted sits, as written: after
// the first ':' of the part between "://" and the next '/', up to the last '@'
// of that part. The driver splits at the first '@', but takes an unescaped
// '@' in a password as part of the host list; hiding up to the last one keeps
// such a password whole. The parsed URI object gives the password itself but
// not its position in the text.
PasswordSpan locateParsedPassword(const std::string& uri) {
  PasswordSpan span;
  size_t start = authorityStart(uri);
  size_t slash = uri.find('/', start);
  std::string_view authority = std::string_view(uri).substr(
      start, slash == std::string::npos ? std::string::npos : slash - start);
  size_t at = authority.rfind('@');
  size_t colon = authority.find(':');
  if (at == std::string::npos || colon == std::string::npos || colon > at) return span;
  span.begin = start + colon + 1;
  span.end = start + at;
  return span;
}

// A string the driver refused may still hold a real password, perhaps with
// an unescaped '@' or '/' in it: hide everything from the first ':' to the
// last '@'. Over-masking a broken string costs nothing.
PasswordSpan locateUnparsedPassword(const std::string& uri) {
  PasswordSpan span;
  size_t start = authorityStart(uri);
  size_t colon = uri.find(':', start);
  size_t at = uri.rfind('@');
  if (colon == std::string::npos || at == std::string::npos || at < colon) return span;
  span.begin = colon + 1;
  span.end = at;
  return span;
}

}  // namespace

std::string maskConnectionString(const std::string& uri) {
  if (uri.find('@') == std::string::npos) return uri;  // no user information at all

  ensureMongoDriver();
  bson_error_t err;
  UriPtr parsed(uri.find('\0') == std::string::npos
                    ? mongoc_uri_new_with_error(uri.c_str(), &err)
                    : nullptr);
  PasswordSpan span;
  if (parsed) {
    const char* password = mongoc_uri_get_password(parsed.get());
    if (password == nullptr || *password == '\0') return uri;  // the driver sees none
    span = locateParsedPassword(uri);
  } else {
    span = locateUnparsedPassword(uri);
  }
  if (!span.found()) span = locateUnparsedPassword(uri);
  if (!span.found()) return uri;
  std::string out = uri;
  out.replace(span.begin, span.end - span.begin, kMask);
  return out;
}

}  // namespace qx
