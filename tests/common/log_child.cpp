// Logs, then ends at once in the way its argument names (exit, return,
// terminate, thread, many); the log writer's tests read its standard output.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/log.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "thread") {
    std::thread([] {
      qx::setThreadName("worker");
      qx::logLine("last words");
    }).join();
    qx::logLine("after the worker");
    std::exit(3);
  }
  if (mode == "many") {
    for (int i = 0; i < 20000; ++i) qx::logLine("line", i);
    std::exit(3);
  }
  qx::logLine("last words");
  if (mode == "exit") std::exit(3);
  if (mode == "terminate") throw std::runtime_error("uncaught");
  return 3;
}
