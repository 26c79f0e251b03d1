#include "publishing/uri_mask.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <string_view>
#include <vector>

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

struct Located {
  PasswordSpan span;       // not found: nothing to hide
  std::string driverSeen;  // the password as the driver decoded it ("" if unparsed)
};

Located locatePassword(const std::string& uri) {
  Located out;
  if (uri.find('@') == std::string::npos) return out;  // no user information at all

  ensureMongoDriver();
  bson_error_t err;
  UriPtr parsed(uri.find('\0') == std::string::npos
                    ? mongoc_uri_new_with_error(uri.c_str(), &err)
                    : nullptr);
  if (parsed) {
    const char* password = mongoc_uri_get_password(parsed.get());
    if (password == nullptr || *password == '\0') return out;  // the driver sees none
    out.driverSeen = password;
    out.span = locateParsedPassword(uri);
  } else {
    out.span = locateUnparsedPassword(uri);
  }
  if (!out.span.found()) out.span = locateUnparsedPassword(uri);
  return out;
}

void replaceAll(std::string& text, const std::string& needle, const std::string& with) {
  if (needle.empty()) return;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + with.size())) {
    text.replace(at, needle.size(), with);
  }
}

}  // namespace

std::string maskConnectionString(const std::string& uri) {
  Located where = locatePassword(uri);
  if (!where.span.found()) return uri;
  std::string out = uri;
  out.replace(where.span.begin, where.span.end - where.span.begin, kMask);
  return out;
}

std::string maskSecrets(const std::string& text, const std::string& uri) {
  Located where = locatePassword(uri);
  if (!where.span.found()) return text;
  const std::string written = uri.substr(where.span.begin, where.span.end - where.span.begin);
  const size_t userStart = authorityStart(uri);

  struct Secret {
    std::string text, mask;
  };
  std::vector<Secret> secrets = {
      {uri.substr(userStart, where.span.end - userStart), kMask},  // "user:password"
      {written, kMask},
      {where.driverSeen, kMask},
  };
  // An unescaped '@' splits the password for the driver: the part before the
  // first '@' becomes the password and the rest leads the host list, which
  // the driver quotes in its errors ("Failed to resolve 'rest@host'").
  for (size_t at = written.find('@'); at != std::string::npos; at = written.find('@', at + 1)) {
    secrets.push_back({written.substr(at + 1) + "@", std::string(kMask) + "@"});
  }
  // Longest first, so that a secret inside a longer one is masked with it.
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const Secret& a, const Secret& b) { return a.text.size() > b.text.size(); });
  std::string out = text;
  for (const Secret& s : secrets) replaceAll(out, s.text, s.mask);
  return out;
}

}  // namespace qx
