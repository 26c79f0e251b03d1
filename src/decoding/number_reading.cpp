#include "decoding/number_reading.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace qx {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalsIgnoringCase(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

// True when `s` (sign already removed) is digits with an optional decimal
// point and an optional exponent, with at least one digit before the exponent.
bool isDecimalNumber(std::string_view s) {
  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

double readNumber(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // A whole number of up to 15 digits, as the station nearly always sends,
  // is exact as a sum of its digits: the value from_chars would give.
  if (!body.empty() && body.size() <= 15) {
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < body.size() && isDigit(body[i]); ++i) {
      whole = whole * 10 + static_cast<uint64_t>(body[i] - '0');
    }
    if (i == body.size()) {
      const auto value = static_cast<double>(whole);
      return negative ? -value : value;
    }
  }
  if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equalsIgnoringCase(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!isDecimalNumber(body)) return 0;

  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone when the magnitude is out of range;
    // strtod gives infinity on overflow and the nearest tiny value or zero on
    // underflow. The validated text holds no NUL byte, so c_str() is whole.
    std::string copy(body);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return 0;
  }
  return negative ? -value : value;
}

std::string truncatedText(double x) {
  if (std::isnan(x)) return "0";
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  double t = std::trunc(x);
  int32_t whole = t <= kMin ? std::numeric_limits<int32_t>::min()
                  : t >= kMax ? std::numeric_limits<int32_t>::max()
                              : static_cast<int32_t>(t);
  return std::to_string(whole);
}

std::string fahrenheitToCelsiusText(double fahrenheit) {
  return truncatedText((fahrenheit - 32) * 0.555555);
}

std::string shortestDecimalText(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  // Fixed notation of the largest or the smallest double takes a few hundred
  // characters.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc()) return "0";  // cannot happen with this buffer
  return std::string(buf, ptr);
}

}  // namespace qx
