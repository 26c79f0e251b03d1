#include "publishing/uri_mask.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cctype>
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

// Options whose value is a secret: the pass phrase of the client's TLS key
// file, under its current name and its older one.
constexpr std::string_view kSecretOptions[] = {
    MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD,
    MONGOC_URI_SSLCLIENTCERTIFICATEKEYPASSWORD,
};

bool isSecretOption(std::string_view name) {
  for (std::string_view secret : kSecretOptions) {
    if (name.size() == secret.size() &&
        std::equal(name.begin(), name.end(), secret.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
  }
  return false;
}

// The values of secret options, as written, in the options after the first
// '?' (option names are case-insensitive; '&' and ';' both separate).
std::vector<PasswordSpan> locateSecretOptions(const std::string& uri) {
  std::vector<PasswordSpan> spans;
  size_t query = uri.find('?', authorityStart(uri));
  if (query == std::string::npos) return spans;
  for (size_t begin = query + 1; begin <= uri.size();) {
    size_t end = uri.find_first_of("&;", begin);
    if (end == std::string::npos) end = uri.size();
    size_t eq = uri.find('=', begin);
    if (eq < end && isSecretOption(std::string_view(uri).substr(begin, eq - begin))) {
      spans.push_back({eq + 1, end});
    }
    begin = end + 1;
  }
  return spans;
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
  std::vector<PasswordSpan> spans = locateSecretOptions(uri);
  Located where = locatePassword(uri);
  spans.push_back(where.span);
  std::erase_if(spans, [](const PasswordSpan& s) { return !s.found(); });
  if (spans.empty()) return uri;
  std::sort(spans.begin(), spans.end(),
            [](const PasswordSpan& a, const PasswordSpan& b) { return a.begin < b.begin; });
  // Each run of hidden characters becomes one mask, overlapping spans too.
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < spans.size();) {
    size_t begin = spans[i].begin, end = spans[i].end;
    for (++i; i < spans.size() && spans[i].begin <= end; ++i) end = std::max(end, spans[i].end);
    out.append(uri, kept, begin - kept).append(kMask);
    kept = end;
  }
  return out.append(uri, kept, std::string::npos);
}

std::string maskSecrets(const std::string& text, const std::string& uri) {
  struct Secret {
    std::string text, mask;
  };
  std::vector<Secret> secrets;
  for (const PasswordSpan& span : locateSecretOptions(uri)) {
    if (!span.found()) continue;
    const std::string written = uri.substr(span.begin, span.end - span.begin);
    secrets.push_back({written, kMask});
    char* decoded = mongoc_uri_unescape(written.c_str());
    if (decoded != nullptr) {
      secrets.push_back({decoded, kMask});
      bson_free(decoded);
    }
  }
  Located where = locatePassword(uri);
  if (where.span.found()) {
    const std::string written = uri.substr(where.span.begin, where.span.end - where.span.begin);
    const size_t userStart = authorityStart(uri);
    secrets.push_back({uri.substr(userStart, where.span.end - userStart), kMask});  // "user:password"
    secrets.push_back({written, kMask});
    secrets.push_back({where.driverSeen, kMask});
    // An unescaped '@' splits the password for the driver: the part before
    // the first '@' becomes the password and the rest leads the host list,
    // which the driver quotes in its errors ("Failed to resolve 'rest@host'").
    for (size_t at = written.find('@'); at != std::string::npos; at = written.find('@', at + 1)) {
      secrets.push_back({written.substr(at + 1) + "@", std::string(kMask) + "@"});
    }
  }
  if (secrets.empty()) return text;
  // Longest first, so that a secret inside a longer one is masked with it.
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const Secret& a, const Secret& b) { return a.text.size() > b.text.size(); });
  std::string out = text;
  for (const Secret& s : secrets) replaceAll(out, s.text, s.mask);
  return out;
}

}  // namespace qx
