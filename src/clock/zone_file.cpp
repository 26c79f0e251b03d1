#include "clock/zone_file.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/log.h"

namespace qx {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// True when `s` is a plain decimal number: optional sign, digits with at most
// one decimal point (at least one digit), optional exponent. Rejects what
// strtof would also take (hexadecimal, "inf", "nan", leading blanks).
bool isDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// The number in `part` (white space around it removed) in single precision,
// or 0 when it is not a finite decimal number.
float readHours(std::string_view part) {
  std::string text(trimmed(part));
  if (!isDecimalNumber(text)) return 0;
  float v = std::strtof(text.c_str(), nullptr);  // correctly rounded; "C" locale
  return std::isfinite(v) ? v : 0;
}

// The text after the first `sep` up to the next `sep` or the end.
// REQUIRES: zoneText contains sep.
std::string_view partAfter(std::string_view zoneText, char sep) {
  size_t start = zoneText.find(sep) + 1;
  size_t end = zoneText.find(sep, start);
  return zoneText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

std::string zoneTextOf(std::string_view content) {
  size_t open = content.find('"');
  if (open == std::string_view::npos) return "";
  size_t close = content.find('"', open + 1);
  return std::string(content.substr(open + 1, close == std::string_view::npos ? std::string_view::npos
                                                                               : close - open - 1));
}

std::string shortestText(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string shortestText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

ZoneOffset readZoneOffset(const std::string& zoneText) {
  ZoneOffset z;
  if (zoneText.find('+') != std::string::npos) {
    std::string_view part = partAfter(zoneText, '+');
    float read = readHours(part);
    z.hours = read;
    logLine(part, shortestText(static_cast<double>(read)), shortestText(z.hours));
  }
  if (zoneText.find('-') != std::string::npos) {
    std::string_view part = partAfter(zoneText, '-');
    float read = readHours(part);
    z.hours = -read;
    logLine(part, shortestText(static_cast<double>(read)), shortestText(z.hours));
  }
  // Two single-precision multiplications, each result rounded to float (an
  // assignment drops any excess precision), as deployed boxes compute it.
  float perMinute = z.hours * 60.0f;
  float seconds = perMinute * 60.0f;
  seconds = std::trunc(seconds);
  if (seconds >= 2147483647.0f) {
    z.tOffset = std::numeric_limits<int32_t>::max();
  } else if (seconds <= -2147483648.0f) {
    z.tOffset = std::numeric_limits<int32_t>::min();
  } else {
    z.tOffset = static_cast<int32_t>(seconds);
  }
  logLine("tZone, offsetVal, tOffset: ", zoneText, shortestText(z.hours), z.tOffset);
  return z;
}

}  // namespace qx
