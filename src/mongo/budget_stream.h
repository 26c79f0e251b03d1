// One time budget for a whole connection cycle, enforced on the driver's
// streams.
//
// libmongoc 1.23 has no deadline for an operation as a whole: its connect,
// server-selection and socket timeouts each bound one network step, so a
// server that is alive but slow may take each of them almost whole (the
// handshake, the insert, the end of sessions when the client is closed).
// The driver lets a client choose how its connections are made
// (mongoc_client_set_stream_initiator, in 1.23 and in later releases alike):
// the default connection (TCP, and TLS when the string asks for it) is made
// as usual and wrapped in a stream that passes every call through, but never
// lets a read, write or poll wait past the end of the budget; once the budget
// is spent, every read and write fails at once as a timeout. The driver then
// reports the failure as its own, with its own error text, so a spent budget
// looks to the writers exactly like a socket timeout. Every connection the
// client makes, the first or one made late in the cycle, gets only what the
// budget has left for its name look-up, TCP connect and TLS handshake.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>

namespace qx {

class CycleBudget {
 public:
  // The budget runs from now for `length`.
  explicit CycleBudget(std::chrono::milliseconds length);
  CycleBudget(const CycleBudget&) = delete;
  CycleBudget& operator=(const CycleBudget&) = delete;

  // Milliseconds left (0 when spent).
  int32_t remainingMs() const;

  // Makes every connection of `client` obey this budget. REQUIRES: called
  // before the client's first operation; this object outlives the client.
  void attach(mongoc_client_t* client);

  // For the stream initiator only.
  mongoc_client_t* client() const { return client_; }

 private:
  std::chrono::steady_clock::time_point end_;
  mongoc_client_t* client_ = nullptr;
};

}  // namespace qx
