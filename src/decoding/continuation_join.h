// The continuation-joining step of stream clean-up, on its own so its cost can
// be checked.
#pragma once

#include <cstddef>
#include <string>

namespace qx {

// Joins continuations in `t` in place: the matches (a line mark "..." and one
// byte other than "P") are found once, on the text as it is on entry; then,
// for each match in the order found, every occurrence of its four bytes in
// the working text is replaced by its last byte. A line end not followed by a
// new message thus disappears.
//
// Returns the work done, in steps (bytes scanned plus run adjustments): at
// most a small constant times t.size(), whatever the text.
size_t joinContinuations(std::string& t);

}  // namespace qx
