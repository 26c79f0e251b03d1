#include "status/status_thread.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/log.h"
#include "common/thread_priority.h"
#include "common/sandbox.h"
#include "status/atomic_file.h"
#include "status/status_json.h"
#include "status/status_prom.h"

namespace qx {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> messageOf(const MaybeError& e) {
  return e ? std::optional<std::string>(e->message) : std::nullopt;
}

}  // namespace

StatusThread::StatusThread(StatusBoard& board, Millis interval)
    : board_(board), interval_(interval), thread_([this] { run(); }) {}

StatusThread::~StatusThread() {
  board_.stop();
  thread_.join();
}

void StatusThread::run() {
  setThreadName("status");
  yieldToTheLoop();
  uint64_t seen = board_.changes();
  while (!board_.stopping()) {
    writeFiles();
    seen = board_.waitForChange(seen, interval_);
  }
}

void StatusThread::report(std::optional<std::string>& last, const std::optional<std::string>& now) {
  if (now && now != last) logLine("Status not written:", *now);
  last = now;
}

void StatusThread::writeFiles() {
  const StatusSnapshot s = board_.snapshot();

  // systemd makes /run/qxgate for the service; by hand or in a sandbox the
  // folder (in a sandbox, /run too) may be missing.
  const std::string dir = rootPath(kStatusDirBoxPath);
  if (!isDirectory(dir)) {
    ::mkdir(rootPath("/run").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
  }
  report(jsonError_, messageOf(writeFileAtomically(rootPath(kStatusJsonBoxPath),
                                                   renderStatusJson(s), kStatusJsonBoxPath)));

  // Only where the node exporter's textfile folder is set up.
  if (isDirectory(rootPath(kPromDirBoxPath))) {
    report(promError_, messageOf(writeFileAtomically(rootPath(kPromFileBoxPath),
                                                     renderStatusProm(s), kPromFileBoxPath)));
  }
}

void startStatusThread() {
  // Never destroyed: the thread writes for the life of the process, also
  // while static objects (the outbox) are torn down at exit.
  static StatusThread* thread = new StatusThread(statusBoard(), settings().statusInterval);
  (void)thread;
}

}  // namespace qx
