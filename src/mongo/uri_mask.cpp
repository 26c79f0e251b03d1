#include "mongo/uri_mask.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "mongo/mongo_client.h"
#include "mongo/mongo_driver.h"

namespace qx {
namespace {

constexpr const char* kMask = "*****";

struct Span {
  size_t begin = std::string::npos;  // first hidden character as written
  size_t end = std::string::npos;    // one past the last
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
// such a password whole.
Span parsedPasswordSpan(const std::string& uri) {
  Span span;
  size_t start = authorityStart(uri);
  size_t slash = uri.find('/', start);
  std::string_view authority = std::string_view(uri).substr(
      start, slash == std::string::npos ? std::string::npos : slash - start);
  size_t at = authority.rfind('@');
  size_t colon = authority.find(':');
  if (at == std::string::npos || colon == std::string::npos || colon > at) return span;
  return {start + colon + 1, start + at};
}

// A string the driver refused may still hold a real password, perhaps with
// an unescaped '@' or '/' in it: hide everything from the first ':' to the
// last '@'. Over-masking a broken string costs nothing.
Span unparsedPasswordSpan(const std::string& uri) {
  size_t start = authorityStart(uri);
  size_t colon = uri.find(':', start);
  size_t at = uri.rfind('@');
  if (colon == std::string::npos || at == std::string::npos || at < colon) return {};
  return {colon + 1, at};
}

bool sameName(std::string_view name, std::string_view canonical) {
  return name.size() == canonical.size() &&
         std::equal(name.begin(), name.end(), canonical.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// Options whose whole value is a secret: the pass phrase of the client's TLS
// key file, under its current name and its older one.
bool isSecretOption(std::string_view name) {
  return sameName(name, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD) ||
         sameName(name, MONGOC_URI_SSLCLIENTCERTIFICATEKEYPASSWORD);
}

// The values of an authMechanismProperties option written at [begin, end):
// properties separated by ','. Of a "NAME:value" property the value is
// hidden and its name kept; a value holding a ':' of its own runs, as the
// driver reads it, to the end of the option, and is hidden that far. A
// property without a ':' (which the driver accepts and ignores) is hidden
// whole.
void propertySpans(const std::string& uri, size_t begin, size_t end, std::vector<Span>* spans) {
  for (size_t item = begin; item < end;) {
    size_t itemEnd = std::min(uri.find(',', item), end);
    size_t colon = uri.find(':', item);
    if (colon >= itemEnd) {
      spans->push_back({item, itemEnd});
    } else if (uri.find(':', colon + 1) < itemEnd) {
      spans->push_back({colon + 1, end});
      return;
    } else {
      spans->push_back({colon + 1, itemEnd});
    }
    item = itemEnd + 1;
  }
}

// The secret values among the options that begin at `from`, cut as the
// driver cuts them: options are separated by '&' only, a name ends at its
// first '=', and every value of authMechanismProperties is hidden.
void optionSpans(const std::string& uri, size_t from, std::vector<Span>* spans) {
  for (size_t begin = from; begin < uri.size();) {
    size_t end = uri.find('&', begin);
    if (end == std::string::npos) end = uri.size();
    size_t eq = uri.find('=', begin);
    if (eq < end) {
      std::string_view name = std::string_view(uri).substr(begin, eq - begin);
      if (isSecretOption(name)) {
        spans->push_back({eq + 1, end});
      } else if (sameName(name, MONGOC_URI_AUTHMECHANISMPROPERTIES)) {
        propertySpans(uri, eq + 1, end, spans);
      }
    }
    begin = end + 1;
  }
}

// The driver reads the options after the first '?' that follows the host
// part, which ends at the first '/' after the scheme. A password may hold a
// '?' or '/' of its own, so the options after the last '@' are read too;
// hiding more than the driver would read costs nothing.
std::vector<Span> secretOptionSpans(const std::string& uri) {
  std::vector<Span> spans;
  const size_t start = authorityStart(uri);
  for (size_t hostsFrom : {start, uri.rfind('@') == std::string::npos ? start : uri.rfind('@')}) {
    size_t slash = uri.find('/', std::max(hostsFrom, start));
    if (slash == std::string::npos) continue;
    size_t query = uri.find('?', slash);
    if (query != std::string::npos) optionSpans(uri, query + 1, &spans);
  }
  return spans;
}

// What the driver itself makes of the string: the password, the key file's
// pass phrase and the authentication mechanism's property values, decoded.
struct DriverSecrets {
  bool parsed = false;
  std::string password;
  std::vector<std::string> values;
};

DriverSecrets driverSecrets(const std::string& uri) {
  DriverSecrets out;
  if (uri.find('\0') != std::string::npos) return out;
  ensureMongoDriver();
  bson_error_t err;
  UriPtr parsed(mongoc_uri_new_with_error(uri.c_str(), &err));
  if (!parsed) return out;
  out.parsed = true;
  if (const char* p = mongoc_uri_get_password(parsed.get())) out.password = p;
  for (const char* name : {MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD,
                           MONGOC_URI_SSLCLIENTCERTIFICATEKEYPASSWORD}) {
    if (const char* v = mongoc_uri_get_option_as_utf8(parsed.get(), name, nullptr)) {
      out.values.emplace_back(v);
    }
  }
  bson_t props;
  if (mongoc_uri_get_mechanism_properties(parsed.get(), &props)) {
    bson_iter_t it;
    if (bson_iter_init(&it, &props)) {
      while (bson_iter_next(&it)) {
        if (BSON_ITER_HOLDS_UTF8(&it)) out.values.emplace_back(bson_iter_utf8(&it, nullptr));
      }
    }
    bson_destroy(&props);
  }
  std::erase_if(out.values, [](const std::string& v) { return v.empty(); });
  return out;
}

Span passwordSpan(const std::string& uri, const DriverSecrets& driver) {
  if (uri.find('@') == std::string::npos) return {};  // no user information at all
  if (driver.parsed && driver.password.empty()) return {};  // the driver sees none
  Span span = driver.parsed ? parsedPasswordSpan(uri) : unparsedPasswordSpan(uri);
  if (!span.found()) span = unparsedPasswordSpan(uri);
  return span;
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
  const DriverSecrets driver = driverSecrets(uri);
  std::vector<Span> spans = secretOptionSpans(uri);
  spans.push_back(passwordSpan(uri, driver));
  std::erase_if(spans, [](const Span& s) { return !s.found(); });
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // Each run of hidden characters becomes one mask, overlapping spans too.
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < spans.size();) {
    size_t begin = spans[i].begin, end = spans[i].end;
    for (++i; i < spans.size() && spans[i].begin <= end; ++i) end = std::max(end, spans[i].end);
    out.append(uri, kept, begin - kept).append(kMask);
    kept = end;
  }
  out.append(uri, kept, std::string::npos);
  // Whatever the driver decoded as a secret and the cut above missed (a
  // written form the driver reads differently) is hidden where it stands,
  // after the scheme.
  const size_t schemeEnd = std::min(authorityStart(uri), out.size());
  std::string rest = out.substr(schemeEnd);
  for (const std::string& v : driver.values) replaceAll(rest, v, kMask);
  return out.substr(0, schemeEnd) + rest;
}

std::string maskSecrets(const std::string& text, const std::string& uri) {
  struct Secret {
    std::string text, mask;
  };
  const DriverSecrets driver = driverSecrets(uri);
  std::vector<Secret> secrets;
  for (const std::string& v : driver.values) secrets.push_back({v, kMask});
  for (const Span& span : secretOptionSpans(uri)) {
    if (!span.found()) continue;
    const std::string written = uri.substr(span.begin, span.end - span.begin);
    secrets.push_back({written, kMask});
    if (char* decoded = mongoc_uri_unescape(written.c_str())) {
      secrets.push_back({decoded, kMask});
      bson_free(decoded);
    }
  }
  const Span where = passwordSpan(uri, driver);
  if (where.found()) {
    const std::string written = uri.substr(where.begin, where.end - where.begin);
    const size_t userStart = authorityStart(uri);
    secrets.push_back({uri.substr(userStart, where.end - userStart), kMask});  // "user:password"
    secrets.push_back({written, kMask});
    secrets.push_back({driver.password, kMask});
    // An unescaped '@' splits the password for the driver: the part before
    // the first '@' becomes the password and the rest leads the host list,
    // which the driver quotes in its errors ("Failed to resolve 'rest@host'").
    for (size_t at = written.find('@'); at != std::string::npos; at = written.find('@', at + 1)) {
      secrets.push_back({written.substr(at + 1) + "@", std::string(kMask) + "@"});
    }
  }
  std::erase_if(secrets, [](const Secret& s) { return s.text.empty(); });
  if (secrets.empty()) return text;
  // Longest first, so that a secret inside a longer one is masked with it.
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const Secret& a, const Secret& b) { return a.text.size() > b.text.size(); });
  std::string out = text;
  for (const Secret& s : secrets) replaceAll(out, s.text, s.mask);
  return out;
}

}  // namespace qx
