#include "common/bounded_lookup.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qx {
namespace {

// One name look-up, shared by the caller and the thread that runs it.
struct Lookup {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;  // the caller gave up: the look-up frees its own result
  int rc = 0;
  addrinfo* found = nullptr;
};

}  // namespace

int boundedLookup(const std::string& host, const std::string& service, int socktype,
                  std::chrono::steady_clock::time_point endAt, addrinfo** found) {
  auto job = std::make_shared<Lookup>();
  std::thread([job, host, service, socktype] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    std::lock_guard<std::mutex> lk(job->mu);
    if (job->abandoned) {
      if (rc == 0) freeaddrinfo(result);
      return;
    }
    job->rc = rc;
    job->found = result;
    job->finished = true;
    job->done.notify_one();
  }).detach();

  std::unique_lock<std::mutex> lk(job->mu);
  if (!job->done.wait_until(lk, endAt, [&] { return job->finished; })) {
    job->abandoned = true;
    *found = nullptr;
    return EAI_AGAIN;
  }
  *found = job->found;
  return job->rc;
}

}  // namespace qx
