#include "mongo/clock_check.h"

#include <mutex>

#include "state/station_state.h"

namespace qx {
namespace {
std::function<void()>& bound() {
  static std::function<void()> f;
  return f;
}
}  // namespace

void setClockSetup(std::function<void()> clockSetup) { bound() = std::move(clockSetup); }

void clockCheck() {
  bool isSet;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    isSet = state().systemTimeSet;
  }
  if (!isSet && bound()) bound()();
}

}  // namespace qx
