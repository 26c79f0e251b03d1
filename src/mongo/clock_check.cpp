/*
 * Copies the flag under the state lock and raises the request after releasing it.
 */
#include "mongo/clock_check.h"

#include <mutex>

#include "state/station_state.h"

namespace qx {

void clockCheck() {
  bool isSet;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    isSet = state().systemTimeSet;
  }
  if (!isSet) runtime().clockSetupRequest.raise();
}

}  // namespace qx
