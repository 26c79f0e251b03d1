/*
 * Pins down how text is read as a double and how doubles are written back as text. readNumber
 * wants the whole text to be a number and gives 0 otherwise, so its result alone cannot tell bad
 * text from a real zero. The writing side either cuts to a whole number or gives the shortest
 * plain decimal. No state is shared between the tests.
 */
#include "decoding/number_reading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace qx {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumberReading, WholeTextMustBeANumber) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"0371", 371},    {"-40", -40},      {"+7", 7},        {"250.50", 250.5},
      {".5", 0.5},      {"7.", 7},         {"-.25", -0.25},  {"1e3", 1000},
      {"2E+2", 200},    {"25e-1", 2.5},    {"inf", kInf},    {"Infinity", kInf},
      {"-INF", -kInf},  {"+iNfInItY", kInf}, {"1e400", kInf}, {"-1e400", -kInf},
      {"1e-400", 0},    // underflow reads as zero
      // Anything else reads as 0.
      {"", 0},          {" 12", 0},        {"12 ", 0},       {"1 2", 0},
      {"12F", 0},       {"abc", 0},        {".", 0},         {"+", 0},
      {"-", 0},         {"e5", 0},         {"1e", 0},        {"1e+", 0},
      {"0x1A", 0},      {"1_000", 0},      {"infinit", 0},   {"nanx", 0},
      {"1.2.3", 0},     {"--1", 0},        {"A05", 0},       {"05X", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readNumber(c.text), c.want) << '"' << c.text << '"';
  }
  // NaN compares unequal even to itself, so these cases cannot sit in the table above.
  EXPECT_TRUE(std::isnan(readNumber("NaN")));
  EXPECT_TRUE(std::isnan(readNumber("nan")));
  // The explicit length keeps the NUL in the view; reading it as a C string would stop there and
  // give 1.
  EXPECT_EQ(readNumber(std::string_view("1\0", 2)), 0);
  // A long text reads exactly, not through a fixed-size buffer.
  EXPECT_EQ(readNumber(std::string(400, '0') + "700"), 700);
  EXPECT_EQ(readNumber("1" + std::string(400, '0')), kInf);
}

// Whole numbers are read without the general parser up to 15 digits; on
// either side of that length they read as strtod reads them.
TEST(NumberReading, WholeNumbersOfEveryLength) {
  std::string digits;
  for (int n = 1; n <= 20; ++n) {
    // Appends 7, 4, 1, 8, 5, 2, 9, 6, 3, 0 in turn, then starts over.
    digits += static_cast<char>('0' + (n * 7) % 10);
    // The run of nines is the largest value of its length; from 16 digits on it exceeds 2^53,
    // where rounding to a double starts to matter.
    for (const std::string& text : {digits, "-" + digits, "+" + digits, std::string(n, '9')}) {
      EXPECT_EQ(readNumber(text), std::strtod(text.c_str(), nullptr)) << text;
    }
  }
  // -0 equals 0 in a comparison, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(readNumber("-0")));
  EXPECT_EQ(readNumber("000000000000000000700"), 700);
}

// The cut goes toward zero, and -0.5 loses its sign. Values beyond a signed 32-bit integer stop at
// its limits, and NaN becomes 0.
TEST(NumberReading, TruncationAndConversion) {
  EXPECT_EQ(truncatedText(50.9), "50");
  EXPECT_EQ(truncatedText(-17.8), "-17");
  EXPECT_EQ(truncatedText(-0.5), "0");
  EXPECT_EQ(truncatedText(9e9), "2147483647");
  EXPECT_EQ(truncatedText(-kInf), "-2147483648");
  EXPECT_EQ(truncatedText(std::nan("")), "0");

  // 700 F is 371.1 C and is cut to 371. The rows for 212 and -40 expect 99 and -39, one step
  // nearer zero than the exact 100 and -40, so they fail if the arithmetic is made exact.
  struct Case {
    double f;
    const char* c;
  } cases[] = {{700, "371"}, {212, "99"}, {32, "0"}, {0, "-17"}, {-40, "-39"}, {1000, "537"}};
  for (const auto& c : cases) EXPECT_EQ(fahrenheitToCelsiusText(c.f), c.c) << c.f;
}

TEST(NumberReading, ShortestPlainDecimal) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {{250.5, "250.5"}, {300, "300"},      {0, "0"},    {-12.25, "-12.25"},
               {0.1, "0.1"},     {1e21, "1000000000000000000000"}, {kInf, "+Inf"},
               {-kInf, "-Inf"}};
  for (const auto& c : cases) EXPECT_EQ(shortestDecimalText(c.x), c.text);
  EXPECT_EQ(shortestDecimalText(std::nan("")), "NaN");
  EXPECT_EQ(shortestDecimalText(readNumber("0300")), "300");
  // The nearest double to this text is exactly 1, so the far digits are gone before writing.
  EXPECT_EQ(shortestDecimalText(readNumber("1.000000000000000000001")), "1");
}

}  // namespace
}  // namespace qx
