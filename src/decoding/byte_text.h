// Byte-level text rules shared by stream clean-up, the dispatch, the handlers
// and message assembly. Texts are byte strings; nothing here allocates unless
// it returns a std::string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/line_path.h"
#include "common/nul_fill.h"

namespace qx {

// White space as the station's texts are trimmed and split: space, TAB, LF,
// VT, FF, CR, and the Unicode white-space characters when the text holds them
// as valid UTF-8 (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Invalid UTF-8 is never white space.
// Returns the byte length of the white-space character starting at `pos`, or
// 0 when none starts there.
QX_LINE_PATH size_t whiteSpaceLengthAt(std::string_view s, size_t pos);

// The same, inline for the common ASCII bytes.
inline size_t whiteSpaceLengthAtFast(std::string_view s, size_t pos) {
  if (pos < s.size()) {
    auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  }
  return whiteSpaceLengthAt(s, pos);
}

// Index of the first "..." at or after `from`, or std::string_view::npos. A
// plain scan: the marks are a dozen bytes apart, too close for memchr to pay.
inline size_t findLineMark(std::string_view s, size_t from) {
  const char* d = s.data();
  for (size_t i = from; i + 3 <= s.size(); ++i) {
    if (d[i] == '.' && d[i + 1] == '.' && d[i + 2] == '.') return i;
  }
  return std::string_view::npos;
}

// `s` without leading and trailing white space.
QX_LINE_PATH std::string_view trimWhiteSpace(std::string_view s);

// `s` without NUL bytes at either end (NUL bytes inside are kept).
QX_LINE_PATH std::string_view trimNulBytes(std::string_view s);

// Writes `text` over `to`, in `to`'s own buffer when it is large enough. The
// line handlers set their fields through this one function: each file that
// assigns a string carries its own copy of the library's assignment
// otherwise, each on a page of its own.
QX_LINE_PATH void setText(std::string& to, std::string_view text);

// Removes every NUL byte, wherever it stands.
void removeNulBytes(std::string& s);
std::string withoutNulBytes(std::string_view s);

// The text of a read buffer when its only NUL bytes are the fill after it:
// the bytes before the first NUL byte when every byte from there on is NUL
// (all of `s` when it holds none), which is then withoutNulBytes(s).
// Nothing when a NUL byte stands before other bytes. `fillFrom`, when given,
// says that every byte from there to the end is NUL (a read's byte count),
// so that only the bytes before it are looked at.
QX_LINE_PATH std::optional<std::string_view> textBeforeNulFill(std::string_view s,
                                                               size_t fillFrom = kFillUnknown);

// Every run of NUL bytes made one NUL byte, and, between them, every
// occurrence of `from` (non-empty, without NUL bytes) replaced by `to`, from
// the left without overlap. Equals replaceAll(collapsed, from, to): no
// occurrence can span a NUL byte.
std::string withNulRunsCollapsed(std::string_view s, std::string_view from, std::string_view to);

// Replaces every occurrence of `from` (non-empty) by `to`, scanning from the
// left without overlap.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Every byte that is not part of a valid UTF-8 sequence becomes U+FFFD; valid
// sequences are kept as they are.
std::string replaceInvalidUtf8(std::string_view s);

}  // namespace qx
