// A host-name look-up that the caller stops waiting for at a deadline.
#pragma once

#include <netdb.h>

#include <chrono>
#include <string>

namespace qx {

// Resolves `host`:`service` for sockets of `socktype` (SOCK_STREAM,
// SOCK_DGRAM) by `endAt`. Returns getaddrinfo's code, or EAI_AGAIN (a
// temporary failure) when the deadline came first; on 0, *found holds the
// addresses, which the caller frees with freeaddrinfo.
//
// getaddrinfo has no time limit: a resolver that never answers holds it for
// its own timeouts times its attempts (10 to 30 s). glibc's getaddrinfo_a
// cannot stop a look-up once it has begun either (gai_cancel then answers
// EAI_NOTCANCELED and its request must outlive the look-up), so the look-up
// runs on a short-lived detached thread that owns its state; a caller that
// stops waiting leaves it to finish and clean up by itself.
int boundedLookup(const std::string& host, const std::string& service, int socktype,
                  std::chrono::steady_clock::time_point endAt, addrinfo** found);

}  // namespace qx
