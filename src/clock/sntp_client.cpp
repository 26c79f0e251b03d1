/*
 * Asks a time server for the time in one UDP exchange and returns the local clock corrected by the
 * measured offset. querySntp resolves the host, sends a packet carrying a random value, waits for
 * one datagram, has validate check it, and converts the server's two timestamps with
 * fromNtpTimestamp. Lookup and wait share one end time on the steady clock, so a change of the
 * wall clock cannot stretch or cut them. Failures come back as error values.
 */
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

#include "common/bounded_lookup.h"
#include "common/os_error.h"

namespace qx {
namespace {

using SysClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kPacketSize = 48;
constexpr int64_t kUnixToNtpSeconds = 2208988800;  // 1900-01-01 to 1970-01-01
constexpr int64_t kEraPivotUnix = 1577836800;       // 2020-01-01 00:00:00 UTC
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

uint64_t readBe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void writeBe64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// A value the server must echo; random so that an off-path sender cannot
// guess it. Never zero (zero means "no timestamp").
uint64_t requestNonce() {
  uint64_t v = 0;
  // A failed or short read falls back to random_device, joining two 32-bit draws into 64 bits.
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    std::random_device rd;
    v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
  return v == 0 ? 1 : v;
}

Error sysError(const char* what) { return syscallError(what, errno); }

// The length check must come first, since the later ones read up to byte 47. The echoed value is
// compared before stratum and leap, so a packet that answers some other request is reported as
// such.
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

}  // namespace

SysClock::time_point fromNtpTimestamp(uint64_t ntp) {
  using namespace std::chrono;
  const auto pivotSeconds = static_cast<uint32_t>(kEraPivotUnix + kUnixToNtpSeconds);
  // Unsigned wrap-around picks the era: seconds count 0 gives 2^32 - 3786825600 = 508141696 s
  // after the pivot, which is 2036-02-07 06:28:16 UTC, not 1900.
  const uint32_t sincePivot = static_cast<uint32_t>(ntp >> 32) - pivotSeconds;  // mod 2^32
  const uint64_t frac = ntp & 0xFFFFFFFFu;
  // The product stays below 2^32 * 10^9, about 4.3e18, so it fits in 64 bits; a fraction of
  // 0x80000000 gives 500000000 ns.
  const auto sub = nanoseconds(static_cast<int64_t>((frac * 1'000'000'000ULL) >> 32));
  return SysClock::time_point(
      duration_cast<SysClock::duration>(seconds(kEraPivotUnix + sincePivot) + sub));
}

SntpResult querySntp(const std::string& host, uint16_t port, std::chrono::milliseconds deadline) {
  SntpResult out;
  const auto endAt = SteadyClock::now() + deadline;

  addrinfo* found = nullptr;
  if (int rc = boundedLookup(host, std::to_string(port), SOCK_DGRAM, endAt, &found); rc != 0) {
    out.error = Error{"sntp: lookup " + host + ": " + gai_strerror(rc)};
    return out;
  }
  Socket sock(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  // A connected socket receives datagrams from the server's address only.
  int connected = sock.fd() < 0 ? -1 : ::connect(sock.fd(), found->ai_addr, found->ai_addrlen);
  if (sock.fd() < 0 || connected < 0) {
    // Build the error before freeaddrinfo, which may change errno.
    out.error = sysError(sock.fd() < 0 ? "sntp: socket" : "sntp: connect");
    freeaddrinfo(found);
    return out;
  }
  freeaddrinfo(found);

  std::array<uint8_t, kPacketSize> request{};
  request[0] = static_cast<uint8_t>((kVersion << 3) | kModeClient);
  const uint64_t nonce = requestNonce();
  // The random value takes the place of our send time, which the server copies into the originate
  // field; the real send time stays in t1.
  writeBe64(request.data() + kTransmitAt, nonce);

  const SysClock::time_point t1 = SysClock::now();
  if (::send(sock.fd(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    out.error = sysError("sntp: send");
    return out;
  }

  std::array<uint8_t, 128> reply{};
  ssize_t n = -1;
  for (;;) {
    // Recomputed on each pass, so interrupted calls do not extend the wait. Less than a whole
    // millisecond left counts as expired.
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
    // The first datagram received ends the wait, even if validate then rejects it.
    break;
  }
  const SysClock::time_point t4 = SysClock::now();

  if (auto bad = validate(reply.data(), static_cast<size_t>(n), nonce)) {
    out.error = bad;
    return out;
  }
  const SysClock::time_point t2 = fromNtpTimestamp(readBe64(reply.data() + kReceiveAt));
  const SysClock::time_point t3 = fromNtpTimestamp(readBe64(reply.data() + kTransmitAt));
  // Offset of the server's clock against ours (RFC 4330, section 5), taken
  // between whole instants: the box's clock may be more than one NTP era
  // (68 years either way) away from the server's.
  const auto offset = ((t2 - t1) + (t3 - t4)) / 2;
  out.time = SysClock::now() + offset;
  return out;
}

}  // namespace qx
