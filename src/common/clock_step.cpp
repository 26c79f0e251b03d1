#include "common/clock_step.h"

#include <mutex>

namespace qx {
namespace {

struct StepState {
  std::mutex mu;  // guards what follows; held for a few assignments only
  std::optional<ClockStep> step;
  uint64_t unreachable = 0;            // database found unreachable this many times
  std::optional<uint64_t> mayGoSince;  // the count at the start of a run that opened the way
};

StepState& stepState() {
  static auto* s = new StepState;  // never destroyed: any thread may note a step at exit
  return *s;
}

}  // namespace

void noteClockStep(const ClockStep& step) {
  StepState& s = stepState();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.step) s.step = step;
}

void noteClockStepNow() {
  const auto wall = std::chrono::system_clock::now();
  const auto mono = std::chrono::steady_clock::now();
  noteClockStep({wall, mono});
}

std::optional<ClockStep> clockStep() {
  StepState& s = stepState();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.step;
}

int64_t trueStampMillis(const ClockStep& step, std::chrono::steady_clock::time_point madeAt,
                        int32_t zoneOffsetSeconds) {
  using namespace std::chrono;
  const auto trueWall = step.wall + duration_cast<system_clock::duration>(madeAt - step.mono);
  const int64_t secs = floor<seconds>(trueWall).time_since_epoch().count();
  return (secs + int64_t{zoneOffsetSeconds}) * 1000;
}

void noteDatabaseUnreachable() {
  StepState& s = stepState();
  std::lock_guard<std::mutex> lk(s.mu);
  ++s.unreachable;
}

uint64_t noteClockRunStarting() {
  StepState& s = stepState();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.unreachable;
}

void noteClockRunEnded(uint64_t ticket, bool answered) {
  StepState& s = stepState();
  std::lock_guard<std::mutex> lk(s.mu);
  // Only when the database was not found unreachable during the run either.
  if (answered && ticket == s.unreachable) s.mayGoSince = ticket;
}

bool unsetStampsMayGo() {
  StepState& s = stepState();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.step.has_value() || s.mayGoSince == s.unreachable;
}

void resetClockStepForTest() {
  StepState& s = stepState();
  std::lock_guard<std::mutex> lk(s.mu);
  s.step.reset();
  s.unreachable = 0;
  s.mayGoSince.reset();
}

}  // namespace qx
