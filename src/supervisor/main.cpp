#include "supervisor/startup.h"

int main() {
  qx::runGateway();  // start-up, then the acquisition loop for ever; never returns
}
