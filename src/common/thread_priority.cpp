#include "common/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qx {

void yieldToTheLoop() {
  // On Linux a thread id names that thread alone for setpriority().
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, 5);
}

}  // namespace qx
