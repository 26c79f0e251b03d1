#include "decoding/continuation_join.h"

#include <array>
#include <cstring>
#include <vector>

#include "decoding/byte_text.h"

namespace qx {
namespace {

// A maximal run of full stops, at least three long (shorter runs never change).
struct DotRun {
  size_t start;
  size_t initialLength;
  size_t length;  // after the passes so far
};

// Replacing "..."+c by c, with c not a full stop, only ever shortens the run of
// full stops just before a c by three: the four bytes cannot overlap, so every
// run of three or more before a c loses its last three at once. Replacing
// "...." by "." turns a run of 4q+r full stops into q+r. Nothing else in the
// text ever changes, so the passes are played on the run lengths alone, each
// pass visiting only the runs it can still shorten. A visit either shortens a
// run by at least three or retires it from that pass's list, so all the passes
// together cost no more than the text is long.
class DotRunPasses {
 public:
  explicit DotRunPasses(const std::string& t) {
    const size_t n = t.size();
    for (size_t i = 0; i < n;) {
      if (t[i] != '.') {
        ++i;
        continue;
      }
      size_t start = i;
      while (i < n && t[i] == '.') ++i;
      size_t length = i - start;
      if (length < 3) continue;
      runs_.push_back({start, length, length});
      if (i < n) before_[static_cast<unsigned char>(t[i])].push_back(runs_.size() - 1);
      if (length >= 4) shortenedByDots_.push_back(runs_.size() - 1);
    }
    steps_ += n;
  }

  // One pass for the match whose last byte is `c`.
  void pass(char c) {
    ++steps_;
    if (c == '.') {
      shorten(shortenedByDots_, 4, [](size_t len) { return len / 4 + len % 4; });
    } else {
      shorten(before_[static_cast<unsigned char>(c)], 3, [](size_t len) { return len - 3; });
    }
  }

  // Rewrites `t` with every run at its final length.
  void apply(std::string& t) {
    char* d = t.data();
    size_t w = 0, r = 0;
    for (const DotRun& run : runs_) {
      size_t keep = run.start + run.length - r;  // up to the run's surviving dots
      std::memmove(d + w, d + r, keep);
      w += keep;
      r = run.start + run.initialLength;
    }
    std::memmove(d + w, d + r, t.size() - r);
    w += t.size() - r;
    steps_ += t.size();
    t.resize(w);
  }

  size_t steps() const { return steps_; }

 private:
  // Applies `step` to every run of `list` at least `min` long and drops from
  // the list every run that is (or becomes) shorter: runs only ever shorten,
  // so no later pass of this kind can change it again.
  template <class Step>
  void shorten(std::vector<size_t>& list, size_t min, Step step) {
    size_t kept = 0;
    for (size_t idx : list) {
      ++steps_;
      size_t& len = runs_[idx].length;
      if (len < min) continue;
      len = step(len);
      if (len >= min) list[kept++] = idx;
    }
    list.resize(kept);
  }

  std::vector<DotRun> runs_;
  std::array<std::vector<size_t>, 256> before_;  // runs followed by each byte
  std::vector<size_t> shortenedByDots_;          // runs that "...." still shortens
  size_t steps_ = 0;
};

// The usual text, where every run of full stops is shorter than four: each
// run of three is then exactly one line mark, and no pass can lengthen or
// merge runs. A mark followed by a byte other than "P" is a match whose pass
// deletes it (and every other mark before the same byte); a mark before "P"
// or at the end is never touched, since "P" is never a match. So the passes
// come down to deleting each mark that is followed by a byte other than "P",
// in one scan.
size_t joinSingleMarks(std::string& t) {
  char* d = t.data();
  const size_t n = t.size();
  size_t w = 0;
  for (size_t r = 0; r < n;) {
    if (d[r] == '.' && r + 3 < n && d[r + 1] == '.' && d[r + 2] == '.' && d[r + 3] != 'P') {
      r += 3;
      continue;
    }
    d[w++] = d[r++];
  }
  t.resize(w);
  return 2 * n;
}

}  // namespace

size_t joinContinuations(std::string& t) {
  if (t.find("....") == std::string::npos) return joinSingleMarks(t);
  std::vector<char> matches;
  size_t steps = 0;
  for (size_t pos = findLineMark(t, 0); pos != std::string::npos && pos + 3 < t.size();
       pos = findLineMark(t, pos)) {
    if (t[pos + 3] != 'P') {
      matches.push_back(t[pos + 3]);
      pos += 4;
    } else {
      pos += 1;
    }
  }
  steps += t.size();
  if (matches.empty()) return steps;
  DotRunPasses passes(t);
  for (char c : matches) passes.pass(c);
  passes.apply(t);
  return steps + passes.steps();
}

}  // namespace qx
