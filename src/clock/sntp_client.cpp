#include "clock/sntp_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "common/os_error.h"

namespace qx {
namespace {

using SysClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kPacketSize = 48;
constexpr uint64_t kUnixToNtpSeconds = 2208988800ULL;  // 1900-01-01 to 1970-01-01
constexpr uint8_t kModeClient = 3, kModeServer = 4, kVersion = 4, kLeapAlarm = 3;
// Byte offsets of the 64-bit timestamps in a packet.
constexpr size_t kOriginateAt = 24, kReceiveAt = 32, kTransmitAt = 40;

// Closes the socket when the query ends, however it ends.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// NTP 32.32 fixed-point time of `t`. Only differences of two such values are
// used, taken modulo 2^64, so the 2036 era change does no harm.
uint64_t toNtp(SysClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) rem += 1'000'000'000, --sec;
  uint64_t frac = (static_cast<uint64_t>(rem) << 32) / 1'000'000'000ULL;
  return (static_cast<uint64_t>(sec + kUnixToNtpSeconds) << 32) | frac;
}

uint64_t readBe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void writeBe64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Seconds from `b` to `a`, both NTP times within 68 years of each other.
double secondsBetween(uint64_t a, uint64_t b) {
  return static_cast<double>(static_cast<int64_t>(a - b)) / 4294967296.0;
}

// A value the server must echo; random so that an off-path sender cannot
// guess it. Never zero (zero means "no timestamp").
uint64_t requestNonce() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    std::random_device rd;
    v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
  return v == 0 ? 1 : v;
}

Error sysError(const char* what) { return syscallError(what, errno); }

MaybeError validate(const uint8_t* r, size_t n, uint64_t nonce) {
  if (n < kPacketSize) return Error{"sntp: short reply"};
  uint8_t leap = r[0] >> 6, mode = r[0] & 7, stratum = r[1];
  if (mode != kModeServer) return Error{"sntp: reply not in server mode"};
  if (readBe64(r + kOriginateAt) != nonce) return Error{"sntp: reply does not answer the request"};
  if (stratum == 0) return Error{"sntp: kiss-o'-death reply (stratum 0)"};
  if (readBe64(r + kTransmitAt) == 0) return Error{"sntp: reply without transmit time"};
  if (leap == kLeapAlarm) return Error{"sntp: server clock not synchronised (leap alarm)"};
  return std::nullopt;
}

// One name look-up, shared by the caller and the thread that runs it.
struct Lookup {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;  // the caller gave up: the look-up frees its own result
  int rc = 0;
  addrinfo* found = nullptr;
};

// Resolves `host`:`service` within `endAt`. getaddrinfo has no time limit,
// and a resolver that never answers holds it for its own timeouts times its
// attempts (10 to 30 s). glibc's getaddrinfo_a cannot stop a look-up once it
// has begun either (gai_cancel then answers EAI_NOTCANCELED and its request
// must outlive the look-up), so the look-up runs on a thread of its own that
// owns its state; a caller that stops waiting leaves it to finish and clean
// up by itself. Pacing of failed clock set-ups keeps such threads few.
// Returns getaddrinfo's code, or EAI_AGAIN (a temporary failure) on timeout.
int boundedLookup(const std::string& host, const std::string& service,
                  SteadyClock::time_point endAt, addrinfo** found) {
  auto job = std::make_shared<Lookup>();
  std::thread([job, host, service] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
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

}  // namespace

SntpResult querySntp(const std::string& host, uint16_t port, std::chrono::milliseconds deadline) {
  SntpResult out;
  const auto endAt = SteadyClock::now() + deadline;

  addrinfo* found = nullptr;
  if (int rc = boundedLookup(host, std::to_string(port), endAt, &found); rc != 0) {
    out.error = Error{"sntp: lookup " + host + ": " + gai_strerror(rc)};
    return out;
  }
  Socket sock(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  // A connected socket receives datagrams from the server's address only.
  int connected = sock.fd() < 0 ? -1 : ::connect(sock.fd(), found->ai_addr, found->ai_addrlen);
  if (sock.fd() < 0 || connected < 0) {
    out.error = sysError(sock.fd() < 0 ? "sntp: socket" : "sntp: connect");
    freeaddrinfo(found);
    return out;
  }
  freeaddrinfo(found);

  std::array<uint8_t, kPacketSize> request{};
  request[0] = static_cast<uint8_t>((kVersion << 3) | kModeClient);
  const uint64_t nonce = requestNonce();
  writeBe64(request.data() + kTransmitAt, nonce);

  const uint64_t t1 = toNtp(SysClock::now());
  if (::send(sock.fd(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    out.error = sysError("sntp: send");
    return out;
  }

  std::array<uint8_t, 128> reply{};
  ssize_t n = -1;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(endAt - SteadyClock::now());
    if (left.count() <= 0) {
      out.error = Error{"sntp: no reply within the deadline"};
      return out;
    }
    pollfd p{sock.fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      out.error = sysError("sntp: poll");
      return out;
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    n = ::recv(sock.fd(), reply.data(), reply.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = sysError("sntp: receive");
      return out;
    }
    break;
  }
  const uint64_t t4 = toNtp(SysClock::now());

  if (auto bad = validate(reply.data(), static_cast<size_t>(n), nonce)) {
    out.error = bad;
    return out;
  }
  const uint64_t t2 = readBe64(reply.data() + kReceiveAt);
  const uint64_t t3 = readBe64(reply.data() + kTransmitAt);
  // Offset of the server's clock against ours (RFC 4330, section 5).
  const double offset = (secondsBetween(t2, t1) + secondsBetween(t3, t4)) / 2;
  out.time = SysClock::now() + std::chrono::duration_cast<SysClock::duration>(
                                   std::chrono::duration<double>(offset));
  return out;
}

}  // namespace qx
