#include "supervisor/startup.h"

#include "state/station_state.h"

namespace qx {

void runGateway() {
  initVariables();
  // The remaining start-up steps and the acquisition loop are wired in here.
}

}  // namespace qx
