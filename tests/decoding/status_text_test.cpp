/*
 * Compares two functions that turn the same status value into a list of words, one for decoding
 * and one for system records. Both read the value by position, and the table runs each value
 * through both so that a change to one rule shows against the other. The last test checks that the
 * decoding function also stores its text in the station state.
 */
#include <gtest/gtest.h>

#include "decoding/p29_status_text.h"
#include "decoding/status_word.h"
#include "decoding_fixture.h"

namespace qx::test {
namespace {

// The decoding text (getSystemStatus) and the system-record text
// (getP29tatus) of the same values; they differ only when position 0 is
// neither "0" nor "1", and for values shorter than 9 bytes.
TEST(StatusText, BothRulesSideBySide) {
  // Position 0 gives ON or SLEEP, 1 OPEN, 2 ESD, 3 or 6 TEMP, 4 CAL, 7 LOAD and 8 NCC; position 9
  // adds nothing. A word appears once even when both its positions are set, as in "0001001000".
  // With "2100000000" the decoding text falls back to ON without a comma, giving "ONOPEN".
  struct Case {
    const char* value;
    const char* decoding;
    const char* systemRecords;
  } cases[] = {
      {"0000000000", "ON", "ON"},
      {"1000000000", "SLEEP", "SLEEP"},
      {"0100000000", "ON,OPEN", "ON,OPEN"},
      {"0010000000", "ON,ESD", "ON,ESD"},
      {"0001001000", "ON,TEMP", "ON,TEMP"},
      {"0001000000", "ON,TEMP", "ON,TEMP"},
      {"0000001000", "ON,TEMP", "ON,TEMP"},
      {"0000100000", "ON,CAL", "ON,CAL"},
      {"0000010100", "ON,LOAD", "ON,LOAD"},
      {"0000000100", "ON,LOAD", "ON,LOAD"},
      {"0000000010", "ON,NCC", "ON,NCC"},
      {"0000000001", "ON", "ON"},
      {"0000000011", "ON,NCC", "ON,NCC"},
      {"1111111111", "SLEEP,OPEN,ESD,TEMP,CAL,LOAD,NCC", "SLEEP,OPEN,ESD,TEMP,CAL,LOAD,NCC"},
      {"0222222222", "ON", "ON"},
      {"0A1b1c1d1e", "ON,ESD,TEMP,CAL,NCC", "ON,ESD,TEMP,CAL,NCC"},
      {"2000000000", "ON", ""},
      {"2100000000", "ONOPEN", "OPEN"},
      {"x000000010", "ONNCC", "NCC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(getSystemStatus(c.value), c.decoding);
    EXPECT_EQ(getP29tatus(c.value), c.systemRecords);
  }
}

// Eight bytes give no text at all, the ninth is the NCC position, and bytes after it are ignored.
TEST(StatusText, SystemRecordTextReadsNineBytes) {
  EXPECT_EQ(getP29tatus("00000000"), "");  // eight zeros
  EXPECT_EQ(getP29tatus(""), "");
  EXPECT_EQ(getP29tatus("010000001"), "ON,OPEN,NCC");
  EXPECT_EQ(getP29tatus("01000000111111"), "ON,OPEN,NCC");
}

using SystemStatusStoreTest = DecodingTest;

TEST_F(SystemStatusStoreTest, DecodingTextIsStored) {
  EXPECT_EQ(getSystemStatus("0000100000"), "ON,CAL");
  EXPECT_EQ(s().systemStatusP29, "ON,CAL");
}

}  // namespace
}  // namespace qx::test
