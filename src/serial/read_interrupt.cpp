#include "serial/read_interrupt.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace qx::serial {
namespace {

// Its one work is to exist: a caught signal ends the blocking call it lands
// in, where an ignored one would not.
extern "C" void onReadInterrupt(int) {}

// The first real-time signal the C library leaves to programs; installed
// once for the process, without SA_RESTART so that a read it lands in
// returns.
int interruptSignal() {
  static const int signo = [] {
    const int s = SIGRTMIN;
    struct sigaction sa {};
    sa.sa_handler = onReadInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    return ::sigaction(s, &sa, nullptr) == 0 ? s : -1;
  }();
  return signo;
}

}  // namespace

bool ReadInterrupt::make() {
  const int signo = interruptSignal();
  if (signo < 0) return false;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  if (::pthread_sigmask(SIG_UNBLOCK, &set, nullptr) != 0) return false;
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = signo;
#ifdef sigev_notify_thread_id
  ev.sigev_notify_thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
#else
  ev._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
#endif
  if (::timer_create(CLOCK_MONOTONIC, &ev, &id_) != 0) return false;
  made_ = true;
  owner_ = ::pthread_self();
  setFor_.reset();
  return true;
}

bool ReadInterrupt::interruptBy(Clock::time_point now, Clock::time_point by,
                                Clock::duration every) {
  if (made_ && !::pthread_equal(owner_, ::pthread_self())) release();
  if (!made_ && (failed_ || !make())) {
    failed_ = true;
    return false;
  }
  if (setFor_ && *setFor_ <= by && *setFor_ > now) return true;
  auto toTimespec = [](Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
  };
  itimerspec t{};
  t.it_value = toTimespec(by.time_since_epoch());  // the steady clock is CLOCK_MONOTONIC
  t.it_interval = toTimespec(every);
  // A zero interval would mean no repeats, and so no cover for a spent signal.
  if (t.it_interval.tv_sec == 0 && t.it_interval.tv_nsec == 0) t.it_interval.tv_nsec = 1'000'000;
  if (::timer_settime(id_, TIMER_ABSTIME, &t, nullptr) != 0) return false;
  setFor_ = by;
  return true;
}

void ReadInterrupt::release() {
  if (made_) ::timer_delete(id_);
  made_ = false;
  setFor_.reset();
}

}  // namespace qx::serial
