// qxgate-status: prints the gateway's status.json as a short table and says
// whether all is well, for a person or a plant's monitoring.
//
//   qxgate-status [--max-wait SECONDS]
//
// Exit status 0 when the station link is up, the status is fresh and no
// record has waited for the database longer than --max-wait (600 s);
// 1 otherwise, with the reasons on the last line; 2 on a usage error.
// Reads /run/qxgate/status.json, under $QXGATE_ROOT when it is set.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/sandbox.h"
#include "status/status_report.h"
#include "status/status_thread.h"

namespace {

int usage() {
  std::cerr << "usage: qxgate-status [--max-wait SECONDS]\n";
  return 2;
}

bool readSeconds(const char* text, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 0)) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qx::StatusLimits limits;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--max-wait" && i + 1 < argc) {
      if (!readSeconds(argv[++i], &limits.maxWaitSeconds)) return usage();
    } else {
      return usage();
    }
  }

  std::ifstream in(qx::rootPath(qx::kStatusJsonBoxPath));
  if (!in) {
    std::cout << "NOT OK: cannot read " << qx::kStatusJsonBoxPath << ": is qxgate running?\n";
    return 1;
  }
  nlohmann::json status = nlohmann::json::parse(in, nullptr, false);
  if (status.is_discarded()) {
    std::cout << "NOT OK: " << qx::kStatusJsonBoxPath << " is not JSON\n";
    return 1;
  }

  const auto now = std::chrono::system_clock::now();
  std::cout << qx::statusTable(status, now);
  const qx::StatusVerdict v = qx::judgeStatus(status, now, limits);
  if (v.ok) {
    std::cout << "OK\n";
    return 0;
  }
  std::string reasons;
  for (const auto& r : v.reasons) reasons += (reasons.empty() ? "" : "; ") + r;
  std::cout << "NOT OK: " << reasons << "\n";
  return 1;
}
