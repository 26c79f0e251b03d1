// qxgate-outbox: lists, exports and releases the outbox's set-aside records.
#include <iostream>
#include <string>
#include <vector>

#include "outbox_tool/outbox_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qx::runOutboxTool(args, std::cout, std::cerr);
}
