#include "mongo/budget_stream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bounded_lookup.h"
#include "mongo/mongo_client.h"

// Exported by libmongoc (1.23 and later) and documented as the initiator a
// custom one may delegate to, but declared in a private header in 1.23.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                    const mongoc_host_list_t* host,
                                                                    void* user_data,
                                                                    bson_error_t* error);

namespace qx {
namespace {

// A stream type number of our own, distinct from the driver's (1 to 7).
constexpr int kBudgetStreamType = 0x7142;

// The wrapper. The driver holds a pointer to `vtable`, the first member, and
// each call casts it back to the whole.
struct BudgetStream {
  mongoc_stream_t vtable;
  mongoc_stream_t* base;
  const CycleBudget* budget;
  bool timedOut;
};

BudgetStream* self(mongoc_stream_t* s) { return reinterpret_cast<BudgetStream*>(s); }

// The wait to pass down: the caller's, shortened to what the budget has left
// (the driver reads a negative timeout as "wait for ever"). -1 when the
// budget is spent.
int32_t clampedTimeout(const BudgetStream* s, int32_t timeoutMs) {
  int32_t left = s->budget->remainingMs();
  if (left <= 0) return -1;
  return timeoutMs < 0 ? left : std::min(timeoutMs, left);
}

void destroyStream(mongoc_stream_t* s) {
  if (self(s)->base) mongoc_stream_destroy(self(s)->base);
  std::free(self(s));
}

int closeStream(mongoc_stream_t* s) { return self(s)->base ? mongoc_stream_close(self(s)->base) : 0; }

int flushStream(mongoc_stream_t* s) { return self(s)->base ? mongoc_stream_flush(self(s)->base) : 0; }

ssize_t writevStream(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeoutMs) {
  BudgetStream* b = self(s);
  int32_t t = b->base ? clampedTimeout(b, timeoutMs) : -1;
  if (t < 0) {
    b->timedOut = true;
    errno = ETIMEDOUT;
    return -1;
  }
  return mongoc_stream_writev(b->base, iov, iovcnt, t);
}

ssize_t readvStream(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t minBytes,
                    int32_t timeoutMs) {
  BudgetStream* b = self(s);
  int32_t t = b->base ? clampedTimeout(b, timeoutMs) : -1;
  if (t < 0) {
    b->timedOut = true;
    errno = ETIMEDOUT;
    return -1;
  }
  return mongoc_stream_readv(b->base, iov, iovcnt, minBytes, t);
}

int setsockoptStream(mongoc_stream_t* s, int level, int optname, void* optval,
                     mongoc_socklen_t optlen) {
  return self(s)->base ? mongoc_stream_setsockopt(self(s)->base, level, optname, optval, optlen)
                       : 0;
}

bool checkClosedStream(mongoc_stream_t* s) {
  return self(s)->base == nullptr || mongoc_stream_check_closed(self(s)->base);
}

// The driver polls a connection's root stream (mongoc_stream_poll walks
// get_base_stream down to the last one), and the wrapper is that root: a
// connection made in the middle of a cycle (a retried read or write after a
// network error) has its handshake polled here, bounded by what the budget
// has left rather than by the whole connect timeout. The base streams are
// polled in its place, within what the budget has left, and once the budget
// is spent every stream is reported ready with an error at once (the
// driver's poll loop would otherwise go on until its own timeout), so that
// its next read or write fails here.
ssize_t pollStreams(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeoutMs) {
  if (nstreams == 0) return 0;
  std::vector<mongoc_stream_poll_t> bases(streams, streams + nstreams);
  int32_t t = timeoutMs;
  for (auto& p : bases) {
    BudgetStream* b = self(p.stream);
    t = b->base ? clampedTimeout(b, t) : -1;
    if (t < 0) {
      for (size_t i = 0; i < nstreams; ++i) streams[i].revents = POLLERR | POLLHUP;
      return static_cast<ssize_t>(nstreams);
    }
    p.stream = b->base;
  }
  ssize_t n = mongoc_stream_poll(bases.data(), nstreams, t);
  for (size_t i = 0; i < nstreams; ++i) streams[i].revents = bases[i].revents;
  return n;
}

void failedStream(mongoc_stream_t* s) { destroyStream(s); }

bool timedOutStream(mongoc_stream_t* s) {
  return self(s)->timedOut || self(s)->base == nullptr || mongoc_stream_timed_out(self(s)->base);
}

// A spent budget is final: the base stream may still hold the "try again"
// of an earlier non-blocking call.
bool shouldRetryStream(mongoc_stream_t* s) {
  return self(s)->base && !self(s)->timedOut && mongoc_stream_should_retry(self(s)->base);
}

bool isNumericAddress(const char* host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host, &a4) == 1 || inet_pton(AF_INET6, host, &a6) == 1;
}

// `host` with its name replaced by the first address `found` gives, so that
// the driver's own look-up of it finds a number and never waits.
mongoc_host_list_t numericHost(const mongoc_host_list_t& host, const addrinfo* found) {
  mongoc_host_list_t numeric = host;
  numeric.next = nullptr;
  char text[INET6_ADDRSTRLEN] = {};
  if (getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return numeric;
  }
  std::snprintf(numeric.host, sizeof numeric.host, "%s", text);
  if (found->ai_family == AF_INET6) {
    std::snprintf(numeric.host_and_port, sizeof numeric.host_and_port, "[%s]:%u", text,
                  static_cast<unsigned>(host.port));
  } else {
    std::snprintf(numeric.host_and_port, sizeof numeric.host_and_port, "%s:%u", text,
                  static_cast<unsigned>(host.port));
  }
  numeric.family = found->ai_family;
  return numeric;
}

// Makes the driver's own connection (TCP, and TLS when the string asks for
// it) within what the budget has left, whenever in the cycle it is made: the
// name look-up, the TCP connect and the TLS handshake together.
//  - The driver's name look-up (getaddrinfo) has no bound at all, so a name
//    is looked up here first, within the remainder. Without TLS the driver is
//    then given the address found, and looks up nothing. With TLS it is given
//    the name, which the certificate is checked against, and looks it up
//    again; the resolver has just answered for it.
//  - The driver's connect timeout bounds the TCP connect and the handshake;
//    it is cut, on a copy of the parsed string, to what the budget has left
//    once the look-up is done.
// Returns null with `error` set when no connection was made.
mongoc_stream_t* connectWithinBudget(const CycleBudget& budget, const mongoc_uri_t* uri,
                                     const mongoc_host_list_t* host, bson_error_t* error) {
  mongoc_host_list_t target = *host;
  target.next = nullptr;
  if (host->family != AF_UNIX && !isNumericAddress(host->host)) {
    addrinfo* found = nullptr;
    const auto endAt =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(budget.remainingMs());
    int rc = boundedLookup(host->host, std::to_string(host->port), SOCK_STREAM, endAt, &found);
    if (rc != 0) {
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION,
                     "Failed to resolve '%s': %s", host->host,
                     budget.remainingMs() <= 0 ? "no answer within the deadline"
                                               : gai_strerror(rc));
      return nullptr;
    }
    if (!mongoc_uri_get_tls(uri)) target = numericHost(*host, found);
    freeaddrinfo(found);
  }

  const int32_t left = budget.remainingMs();
  if (left <= 0) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                   "Failed to connect to target host: %s", host->host_and_port);
    return nullptr;
  }
  UriPtr within(mongoc_uri_copy(uri));
  const int32_t connectMs =
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, left);
  mongoc_uri_set_option_as_int32(within.get(), MONGOC_URI_CONNECTTIMEOUTMS,
                                 std::min(connectMs, left));
  return mongoc_client_default_stream_initiator(within.get(), &target, budget.client(), error);
}

mongoc_stream_t* budgetInitiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                 void* userData, bson_error_t* error) {
  auto* budget = static_cast<const CycleBudget*>(userData);
  // Once the budget is spent (the driver reconnects to end its sessions as
  // the client closes) no connection is made: the stream has no base and
  // fails every call at once. Failing here instead is not an option: the
  // driver does not expect an initiator to fail during that reconnect; so a
  // connection that fails because the budget ran out meanwhile ends the same
  // way. The default initiator expects the client as its user data.
  mongoc_stream_t* base = nullptr;
  if (budget->remainingMs() > 0) {
    base = connectWithinBudget(*budget, uri, host, error);
    if (base == nullptr && budget->remainingMs() > 0) return nullptr;
  }
  auto* b = static_cast<BudgetStream*>(std::calloc(1, sizeof(BudgetStream)));
  if (b == nullptr) {
    if (base) mongoc_stream_destroy(base);
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "out of memory");
    return nullptr;
  }
  b->vtable.type = kBudgetStreamType;
  b->vtable.destroy = destroyStream;
  b->vtable.close = closeStream;
  b->vtable.flush = flushStream;
  b->vtable.writev = writevStream;
  b->vtable.readv = readvStream;
  b->vtable.setsockopt = setsockoptStream;
  // No get_base_stream: the wrapper is the root stream the driver polls (see
  // pollStreams). The driver looks below the root only to canonicalize a
  // Kerberos host name, which then falls back to the name as written.
  b->vtable.get_base_stream = nullptr;
  b->vtable.check_closed = checkClosedStream;
  b->vtable.poll = pollStreams;
  b->vtable.failed = failedStream;
  b->vtable.timed_out = timedOutStream;
  b->vtable.should_retry = shouldRetryStream;
  b->base = base;
  b->budget = budget;
  return &b->vtable;
}

}  // namespace

CycleBudget::CycleBudget(std::chrono::milliseconds length)
    : end_(std::chrono::steady_clock::now() + length) {}

int32_t CycleBudget::remainingMs() const {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
  return static_cast<int32_t>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT32_MAX));
}

void CycleBudget::attach(mongoc_client_t* client) {
  client_ = client;
  mongoc_client_set_stream_initiator(client, &budgetInitiator, this);
}

}  // namespace qx
