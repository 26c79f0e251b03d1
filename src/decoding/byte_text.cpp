#include "decoding/byte_text.h"

#include <cstdint>
#include <cstring>

#include "common/line_path.h"

namespace qx {
namespace {

bool isAsciiWhiteSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Multi-byte white space in UTF-8. A lead byte can never be a continuation
// byte, so a match at any position is a whole, valid character.
QX_LINE_PATH bool isWideWhiteSpace(std::string_view s) {
  if (s.size() == 2) {
    return s == "\xC2\x85" || s == "\xC2\xA0";
  }
  if (s.size() == 3) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (b(0) == 0xE2 && b(1) == 0x80) {
      return b(2) <= 0x8A ? b(2) >= 0x80 : (b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF);
    }
    return s == "\xE1\x9A\x80" || s == "\xE2\x81\x9F" || s == "\xE3\x80\x80";
  }
  return false;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at `i`, or 0 when the byte there does not
// start one (shortest form only, no surrogates, at most U+10FFFF).
size_t validSequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return isContinuation(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return (at(1) >= lo && at(1) <= hi && isContinuation(at(2))) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return (at(1) >= lo && at(1) <= hi && isContinuation(at(2)) && isContinuation(at(3))) ? 4
                                                                                         : 0;
  }
  return 0;
}

}  // namespace

size_t whiteSpaceLengthAt(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return isAsciiWhiteSpace(c) ? 1 : 0;
  for (size_t len : {size_t{2}, size_t{3}}) {
    if (pos + len <= s.size() && isWideWhiteSpace(s.substr(pos, len))) return len;
  }
  return 0;
}

std::string_view trimWhiteSpace(std::string_view s) {
  for (size_t n; (n = whiteSpaceLengthAt(s, 0)) != 0;) s.remove_prefix(n);
  while (!s.empty()) {
    if (isAsciiWhiteSpace(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && isWideWhiteSpace(s.substr(s.size() - 2))) {
      s.remove_suffix(2);
    } else if (s.size() >= 3 && isWideWhiteSpace(s.substr(s.size() - 3))) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  return s;
}

// Flattened: the library's assignment is built into this function, in the
// line path, rather than called.
[[gnu::flatten]] void setText(std::string& to, std::string_view text) {
  to.assign(text.data(), text.size());
}

std::string_view trimNulBytes(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

namespace {

// First index at or after `r` that does not hold a NUL byte (or `n`). A
// read's NUL fill is most of a chunk, so runs are skipped 32 bytes at a time.
QX_LINE_PATH size_t skipNulRun(const char* d, size_t r, size_t n) {
  // The common case, fill up to the end of the buffer, in one vectorised
  // comparison: a span whose first 32 bytes are zero is all zero when it
  // equals itself 32 bytes on. A run that ends earlier falls through to the
  // word loop.
  if (n - r >= 64) {
    uint64_t w[4];
    std::memcpy(w, d + r, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3]) == 0 && std::memcmp(d + r + 32, d + r, n - r - 32) == 0) {
      return n;
    }
  }
  while (r + 32 <= n) {
    uint64_t w[4];
    std::memcpy(w, d + r, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3]) != 0) break;
    r += 32;
  }
  while (r + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, d + r, 8);
    if (w != 0) break;
    r += 8;
  }
  while (r < n && d[r] == '\0') ++r;
  return r;
}

// Calls `segment(begin, length)` for each maximal run of non-NUL bytes, in
// order, and `nulRun()` once for each run of NUL bytes between or around them.
template <class Segment, class NulRun>
void forEachNulSplit(std::string_view s, Segment segment, NulRun nulRun) {
  const char* d = s.data();
  const size_t n = s.size();
  size_t r = 0;
  while (r < n) {
    const void* nul = std::memchr(d + r, '\0', n - r);
    size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - d) : n;
    if (end > r) segment(d + r, end - r);
    if (end == n) break;
    nulRun();
    r = skipNulRun(d, end, n);
  }
}

}  // namespace

void removeNulBytes(std::string& s) {
  size_t w = 0;
  forEachNulSplit(
      s,
      [&](const char* p, size_t len) {
        std::memmove(s.data() + w, p, len);  // w never passes p: only moves left
        w += len;
      },
      [] {});
  s.resize(w);
}

std::optional<std::string_view> textBeforeNulFill(std::string_view s, size_t fillFrom) {
  // The bytes from fillFrom on are NUL: only those before it need looking at.
  const size_t known = fillFrom < s.size() ? fillFrom : s.size();
  const void* nul = std::memchr(s.data(), '\0', known);
  if (nul == nullptr) return s.substr(0, known);
  const size_t end = static_cast<size_t>(static_cast<const char*>(nul) - s.data());
  if (skipNulRun(s.data(), end, known) != known) return std::nullopt;
  return s.substr(0, end);
}

std::string withoutNulBytes(std::string_view s) {
  std::string out;
  forEachNulSplit(
      s, [&out](const char* p, size_t len) { out.append(p, len); }, [] {});
  return out;
}

std::string withNulRunsCollapsed(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  forEachNulSplit(
      s,
      [&](const char* p, size_t len) {
        std::string_view seg(p, len);
        for (size_t pos; (pos = seg.find(from)) != std::string_view::npos;) {
          out.append(seg.substr(0, pos));
          out.append(to);
          seg.remove_prefix(pos + from.size());
        }
        out.append(seg);
      },
      [&out] { out += '\0'; });
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = s.find(from);
  if (pos == std::string_view::npos) return std::string(s);
  out.reserve(s.size());
  size_t start = 0;
  for (; pos != std::string_view::npos; pos = s.find(from, start)) {
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string replaceInvalidUtf8(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = validSequenceLength(s, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace qx
