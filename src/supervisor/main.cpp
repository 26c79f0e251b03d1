#include "supervisor/resident_memory.h"
#include "supervisor/startup.h"

int main() {
  qx::limitResidentMemory();
  qx::runGateway();  // start-up, then the acquisition loop for ever; never returns
}
