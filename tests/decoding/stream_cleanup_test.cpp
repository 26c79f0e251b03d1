#include "decoding/stream_cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "decoding/byte_text.h"
#include "decoding/continuation_join.h"
#include "decoding/decoding_bounds.h"
#include "decoding_fixture.h"

namespace qx::test {
namespace {

using Batch = std::vector<std::string>;
using ::testing::ElementsAre;

std::string nuls(size_t n) { return std::string(n, '\0'); }

// Chunks in arrival order -> the batches flushed on the way.
struct ChunkCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<Batch> batches;
};

TEST(StreamCleanup, ChunksToBatches) {
  const ChunkCase cases[] = {
      {"worked example",
       {readChunk("P01:00000001\r\nP31:0700F\r\nP0"), readChunk("2:A050\r\nP31:0"),
        readChunk("705F\r\n"), readChunk("P01:00000010\r\nP29:0000000000\r\n"), readChunk("P")},
       {{""},
        {"P01:00000001", "P31:0700F", "P02:A050", "P31:0705F", ""},
        {"P01:00000010", "P29:0000000000"}}},
      {"cut inside a value is rejoined",
       {readChunk("P13:ABCDEF"), readChunk("GHIJKLMN\r\n"), readChunk("P")},
       {{""}, {"P13:ABCDEFGHIJKLMN", ""}}},
      {"cut just before a P inside a value splits it",
       {readChunk("P13:ABCDE"), readChunk("PGHIJKL\r\n"), readChunk("P")},
       {{""}, {"P13:ABCDE"}, {"PGHIJKL"}}},
      {"CR and LF from two chunks make one line end",
       {readChunk("P01:1"), readChunk("2\r"), readChunk("\n3\r\n"), readChunk("P")},
       {{""}, {"P01:123", ""}}},
      {"head text is trimmed of Unicode white space too",
       {readChunk(" \xC2\xA0\xE3\x80\x80P13:X\r\n"), readChunk("\xE2\x80\x8AP")},
       {{""}, {"P13:X"}}},
      {"CPS at the head changes nothing, wherever it is",
       {readChunk("P01:1\r\n"), readChunk("  CPS\r\n"), readChunk("CPSX"), readChunk("P")},
       {{""}, {"P01:1"}}},
      {"NUL-only and empty chunks change nothing",
       {readChunk("P01:1\r\n"), readChunk(""), std::string(), readChunk("P")},
       {{""}, {"P01:1"}}},
      {"NUL bytes anywhere in a continuation are dropped",
       {readChunk("P14:12"), std::string("\0" "34", 3) + nuls(3) + "56\r\n" + nuls(100), readChunk("P")},
       {{""}, {"P14:123456", ""}}},
      {"white space only continuation is kept as it is",
       {readChunk("P01:1"), readChunk(" \t "), readChunk("P")},
       {{""}, {"P01:1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string carried;
    std::vector<Batch> got;
    for (const auto& chunk : c.chunks) {
      Batch batch;
      if (takeChunk(carried, chunk, batch) == ChunkKind::kMessageStart) got.push_back(batch);
    }
    EXPECT_EQ(got, c.batches);
  }
}

TEST(StreamCleanup, FlushOfCarriedText) {
  struct Case {
    std::string carried;
    Batch batch;
  } cases[] = {
      {"", {""}},
      {"P13:ABC\r\nDEF\r\n" + nuls(40), {"P13:ABCDEF"}},          // glued continuation
      {"P01:1\r\n\r\nP02:2\r\n", {"P01:1", "P02:2", ""}},        // blank line
      {"P01:1\r\n\r\nA\r\nA", {"P01:1AA"}},                     // blank line before continuation
      {"P01:1\rP02:2\r\n", {"P01:1 P02:2", ""}},                 // lone CR joins
      {"P01:1\nP02:2\r\n", {"P01:1 P02:2", ""}},                 // lone LF joins
      {"P01:1\r\n\tP02:2", {"P01:1 P02:2"}},                     // TAB after a line end
      {"P01:1\r\n", {"P01:1", ""}},                               // no NUL fill: empty last piece
      {"P01:1\r\n" + nuls(9), {"P01:1"}},                         // NUL fill: none
      {"P13:AB...CD", {"P13:ABCD"}},                              // dots vanish
      {"P13:AB...PQ", {"P13:AB", "PQ"}},                          // dots before P split
      {"P01:1\r\n\r\n\r\nP02:2", {"P01:1", "P02:2"}},            // "...." twice in the match list
      {"  P01:1 \t\r\n\r\n", {"P01:1  ", ""}},                   // trimmed, then TAB made a blank
      {"P01:1.......X", {"P01:1.X"}},                             // repeated passes
      {"P01:1\r\n\r\n\r\n\r\nP02:2", {"P01:1", "P02:2"}},
      {"P" + std::string(16, '.'), {"P."}},  // a repeated match needs its second pass
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flushCarriedText(c.carried), c.batch) << testing::PrintToString(c.carried);
  }
}

// The flush reads as a sequence of plain text replacements; the production
// code fuses and short-cuts them. This literal, slow rendering of the steps
// must agree with it on texts made of the bytes that matter.
std::string replaceEvery(const std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(from, start)) != std::string::npos; start = pos + from.size()) {
    out += s.substr(start, pos - start) + to;
  }
  return out + s.substr(start);
}

Batch literalFlush(std::string t) {
  t = replaceEvery(t, "\r\n", "...");
  std::vector<std::string> matches;
  for (size_t i = 0; i + 4 <= t.size();) {
    if (t.compare(i, 3, "...") == 0 && t[i + 3] != 'P') {
      matches.push_back(t.substr(i, 4));
      i += 4;
    } else {
      ++i;
    }
  }
  for (const auto& m : matches) t = replaceEvery(t, m, m.substr(3));
  t = replaceEvery(t, std::string(1, '\0'), "");
  const char* ws = " \t\n\v\f\r";
  size_t b = t.find_first_not_of(ws);
  t = b == std::string::npos ? "" : t.substr(b, t.find_last_not_of(ws) - b + 1);
  std::string collapsed;
  for (char c : t) {
    bool br = c == '\t' || c == '\r' || c == '\n';
    if (!br) collapsed += c;
    else if (collapsed.empty() || collapsed.back() != '\x01') collapsed += '\x01';
  }
  for (char& c : collapsed) c = c == '\x01' ? ' ' : c;
  Batch pieces;
  size_t start = 0;
  for (size_t pos; (pos = collapsed.find("...", start)) != std::string::npos; start = pos + 3) {
    pieces.push_back(collapsed.substr(start, pos - start));
  }
  pieces.push_back(collapsed.substr(start));
  return pieces;
}

TEST(StreamCleanup, FlushAgreesWithTheLiteralSteps) {
  const std::string mixed = std::string(".....PPA \t\r\n\r\n") + std::string(3, '\0');
  const std::string dotty = std::string(24, '.') + "PA\r\n" + std::string(1, '\0');
  std::mt19937 rng(2024);
  Batch reused;  // filled again each round, as decoding fills its batch
  for (int round = 0; round < 20000; ++round) {
    const std::string& alphabet = round % 2 ? mixed : dotty;
    std::string text;
    size_t len = rng() % 40;
    for (size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    if (round % 4 == 0) text += std::string(rng() % 50, '\0');
    const Batch literal = literalFlush(text);
    ASSERT_EQ(flushCarriedText(text), literal) << testing::PrintToString(text);
    flushCarriedText(text, reused);
    ASSERT_EQ(reused, literal) << testing::PrintToString(text);
  }
}

// One line and the NUL fill of its read, the carried text of nearly every
// flush, with and without the bytes that make the flush do more than trim.
TEST(StreamCleanup, FlushOfOneFilledLineAgreesWithTheLiteralSteps) {
  const std::string body = "PA1: \v\f";
  const std::string odd = std::string(".\t\r\n") + '\0';
  std::mt19937 rng(31);
  Batch reused;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t i = rng() % 12; i > 0; --i) text += body[rng() % body.size()];
    for (size_t i = rng() % 3 == 0 ? 1 + rng() % 3 : 0; i > 0; --i) {
      text.insert(rng() % (text.size() + 1), 1, odd[rng() % odd.size()]);
    }
    if (rng() % 2 == 0) text += "\r\n";
    text += nuls(rng() % 4 == 0 ? 0 : 1 + rng() % 40);
    const Batch literal = literalFlush(text);
    ASSERT_EQ(flushCarriedText(text), literal) << testing::PrintToString(text);
    flushCarriedText(text, reused);
    ASSERT_EQ(reused, literal) << testing::PrintToString(text);
  }
  // Unicode white space is trimmed at both ends, as by the longer way.
  EXPECT_EQ(flushCarriedText("\xC2\xA0P01:1\xE3\x80\x80\r\n" + nuls(5)), Batch{"P01:1"});
  EXPECT_EQ(flushCarriedText(readChunk("\xC2\xA0P01:1 \xC2\xA0")), Batch{"P01:1"});
}

// `times` blocks of a NUL and 31 letters.
std::string periodic32(int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += nuls(1) + std::string(31, 'z');
  return s;
}

TEST(StreamCleanup, TextBeforeNulFill) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  } cases[] = {
      {"", ""},
      {"P01:1", "P01:1"},                          // no fill at all
      {readChunk("P01:1\r\n"), "P01:1\r\n"},       // a whole read buffer
      {nuls(2048), ""},
      {"P0" + nuls(1) + "1:1" + nuls(9), std::nullopt},  // a NUL inside the text
      {"P01:1" + nuls(200) + "x", std::nullopt},  // bytes after a long run
      {"P01:1" + nuls(70) + "x" + nuls(3), std::nullopt},
      {nuls(1) + "P01:1", std::nullopt},
      // Bytes after the first NUL that repeat every 32 bytes: equal to
      // themselves 32 bytes on, yet not fill.
      {"P01:1" + periodic32(5), std::nullopt},
      {"P01:1" + nuls(40) + periodic32(3), std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> got = textBeforeNulFill(c.bytes);
    EXPECT_EQ(got.has_value(), c.text.has_value()) << testing::PrintToString(c.bytes);
    if (got && c.text) {
      EXPECT_EQ(*got, *c.text) << testing::PrintToString(c.bytes);
    }
    if (got) {
      EXPECT_EQ(std::string(*got), withoutNulBytes(c.bytes));
    }
  }
}

// Where the fill begins, when the caller knows it, changes nothing that
// decoding gives: random reads (line ends, marks, NUL bytes inside a read,
// "CPS", reads that fill the buffer, continuations past the carried bound)
// decoded with the fill known and without it give the same kinds, batches,
// carried texts and spent buffers. A spent buffer's fill is said to begin
// where its read's did (the chunk's, or the replaced carried text's while
// that was known), and every byte from there on is NUL: the next read clears
// only those before.
TEST(StreamCleanup, AKnownFillGivesWhatLookingAtItGives) {
  const std::string pieces[] = {"P01:00000001", "P31:0700F", "\r\n", "\r", "\n", "...", ".",
                                "P", "CPS", " ", "A", std::string(1, '\0'), "\t", "P29:0"};
  std::mt19937 rng(2026);
  std::string carriedLooked, carriedKnown;
  size_t carriedFill = kFillUnknown;
  for (int read = 0; read < 20000; ++read) {
    std::string bytes;
    const size_t want = rng() % 50 == 0 ? 2048 : rng() % 40;
    while (bytes.size() < want) bytes += pieces[rng() % std::size(pieces)];
    bytes.resize(std::min<size_t>(want, 2048));
    std::string chunk = bytes + std::string(2048 - bytes.size(), '\0');

    Batch looked, known;
    SpentChunk spentLooked, spentKnown;
    const size_t carriedFillBefore = carriedFill;
    const ChunkKind a = takeChunk(carriedLooked, chunk, looked, &spentLooked);
    const ChunkKind b =
        takeChunk(carriedKnown, chunk, known, &spentKnown, bytes.size(), &carriedFill);
    ASSERT_EQ(a, b) << "read " << read << " " << testing::PrintToString(bytes);
    ASSERT_EQ(carriedLooked, carriedKnown) << "read " << read;
    ASSERT_EQ(spentLooked.text, spentKnown.text) << "read " << read;
    EXPECT_EQ(spentLooked.nulFrom, kFillUnknown);
    const size_t nulFrom = spentKnown.nulFrom;
    ASSERT_EQ(nulFrom, a == ChunkKind::kMessageStart ? carriedFillBefore : bytes.size())
        << "read " << read;
    if (nulFrom != kFillUnknown) {
      ASSERT_LE(nulFrom, spentKnown.text.size()) << "read " << read;
      ASSERT_EQ(spentKnown.text.find_first_not_of('\0', nulFrom), std::string::npos)
          << "read " << read;
    }
    if (a == ChunkKind::kMessageStart) {
      ASSERT_EQ(looked, known) << "read " << read << " " << testing::PrintToString(bytes);
    }
  }

  // The fill's start as the reads give it, against looking, on texts that
  // are not one line.
  for (const std::string& text : {std::string("P01:1"), std::string("P0\0\0") + "1",
                                  std::string("\0\0"), std::string(), std::string(2048, 'x')}) {
    std::string buffer = text + std::string(2048 - text.size(), '\0');
    EXPECT_EQ(textBeforeNulFill(buffer, text.size()), textBeforeNulFill(buffer))
        << testing::PrintToString(text);
  }
}

// Long runs of line ends, blank lines and continuation lines, where one
// match's pass can create work for the next.
TEST(StreamCleanup, FlushAgreesWithTheLiteralStepsOnLongRunsOfLineEnds) {
  const std::string blocks[] = {"x\r\n", "\r\n", "y\r\n", "\r\n\r\n", ".", "P", "P01:1", "\r",
                                std::string(1, '\0')};
  std::mt19937 rng(77);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (int part = 1 + rng() % 6; part > 0; --part) {
      const std::string& block = blocks[rng() % std::size(blocks)];
      for (size_t n = rng() % 3 == 0 ? 1 : 1 + rng() % 300; n > 0; --n) text += block;
    }
    ASSERT_EQ(flushCarriedText(text), literalFlush(text)) << testing::PrintToString(text);
  }
}

// The work of joining continuations, counted in steps, stays within a small
// multiple of the text's length on the texts that made the passes repeat.
TEST(StreamCleanup, ContinuationJoiningIsLinearInTheText) {
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string text;  // line ends already made line marks
  } cases[] = {
      // Each "...y" pass shortens the run of full stops before the last y by
      // three, and the next y in the match list has to run again.
      {"continuation lines, blank lines, one more line",
       repeat("y...", 26'000) + repeat("...", 26'000) + "y...P"},
      {"the same after a message",
       "P01:1..." + repeat("y...", 13'000) + repeat("...", 13'000) + "y...P"},
      {"runs of full stops before many bytes",
       repeat("a...b...", 8'000) + repeat(".", 60'000) + "a" + repeat(".", 60'000) + "b"},
      {"blank lines only", repeat("...", 50'000) + "P"},
      {"alternating passes", repeat("....x", 30'000) + repeat("...", 10'000) + "x"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.text.size();
    size_t steps = joinContinuations(c.text);
    EXPECT_LE(steps, 6 * n) << "text of " << n << " bytes";
  }
}

TEST(StreamCleanup, CarriedTextIsDroppedPastItsBound) {
  std::string carried = readChunk("P13:A");
  Batch batch;
  std::string piece(2000, 'x');
  size_t appended = 0;
  while (carried.size() + piece.size() <= kMaxCarriedTextBytes) {
    ASSERT_EQ(takeChunk(carried, piece, batch), ChunkKind::kContinuation);
    ++appended;
  }
  EXPECT_EQ(carried.size(), 2048 + appended * piece.size());
  takeChunk(carried, piece, batch);
  EXPECT_EQ(carried, "");
  // Carrying starts again afterwards.
  takeChunk(carried, readChunk("y\r\n"), batch);
  EXPECT_EQ(carried, "y...");
  ASSERT_EQ(takeChunk(carried, readChunk("P01:1"), batch), ChunkKind::kMessageStart);
  EXPECT_THAT(batch, ElementsAre("y", ""));
}

class ProcessValuesTest : public DecodingTest {
 protected:
  void feed(std::string_view bytes) {
    runtime().messagePadStage1.push(readChunk(bytes));
    processvalues();
  }
};

TEST_F(ProcessValuesTest, WorkedExampleReachesTheStationState) {
  feed("P01:00000001\r\nP31:0700F\r\nP0");
  feed("2:A050\r\nP31:0");
  feed("705F\r\n");
  EXPECT_EQ(msg().SolderEvent, "0");  // nothing dispatched yet
  feed("P01:00000010\r\nP29:0000000000\r\n");
  EXPECT_EQ(msg().SolderEvent, "7");
  EXPECT_THAT(s().tempSliceA, ElementsAre("371", "373"));
  EXPECT_THAT(s().powerSlice, ElementsAre("50"));
  EXPECT_EQ(s().consolString, readChunk("P01:00000010\r\nP29:0000000000\r\n"));

  feed("P");
  EXPECT_EQ(writeDBCalls, 1);
  EXPECT_EQ(msg().SolderEvent, "1");  // the P29 after the end
  EXPECT_EQ(writeP29Calls, 0);        // ten zeros is no change
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Writing message"});
  EXPECT_EQ(runtime().messagePadStage1.size(), 0u);
}

TEST_F(ProcessValuesTest, CpsRestartsTheLinkAndKeepsTheCarriedText) {
  feed("P13:ABCDEFGHIJKL\r\n");
  const std::string carried = s().consolString;
  feed("\r\nCPS");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Got CPS"});
  EXPECT_EQ(s().serialConnectionStatus, "NOT OK");
  EXPECT_EQ(s().consolString, carried);
  EXPECT_EQ(s().cartridgeA, kNone);  // nothing dispatched

  feed("P01:1");  // what was carried before the CPS is still dispatched
  EXPECT_EQ(s().cartridgeA, "ABCDEFGHIJKL");
}

TEST_F(ProcessValuesTest, EmptyQueueChangesNothing) {
  feed("P13:ABCDEFGHIJKL\r\n");
  const std::string carried = s().consolString;
  processvalues();
  runtime().messagePadStage1.push(std::string(2048, '\0'));
  processvalues();
  EXPECT_EQ(s().consolString, carried);
  EXPECT_EQ(s().serialConnectionStatus, "");
  EXPECT_TRUE(log.text().empty());
}

}  // namespace
}  // namespace qx::test
