// Real database servers for tests, all on loopback and ended with the object.
//
//  - JongodbServer: a jongodb process (in-memory MongoDB wire server) from the
//    project's node_modules, on a free port it picks itself.
//  - SilentServer: a listening socket that never accepts or answers, to drive
//    connect and operation deadlines.
//  - unusedLoopbackPort(): a port with no listener ("connection refused").
//  - readAll / insertJson: read back or seed a collection with a client of
//    their own (not the code under test).
#pragma once

#include <bson/bson.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qx::test {

class JongodbServer {
 public:
  // Starts jongodb and waits (up to 30 s) for its JONGODB_URI line; a failed
  // start is reported through a GoogleTest failure and ok() == false. With a
  // replica-set name, it runs as a one-node replica set of that name.
  explicit JongodbServer(const std::string& replicaSetName = "");
  ~JongodbServer();  // kills the process and waits for it
  JongodbServer(const JongodbServer&) = delete;
  JongodbServer& operator=(const JongodbServer&) = delete;

  bool ok() const { return !uri_.empty(); }
  // "mongodb://127.0.0.1:<port>/test" as printed by jongodb.
  const std::string& uri() const { return uri_; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::string uri_;
  uint16_t port_ = 0;
};

// Listens on 127.0.0.1:<port> and never answers: the kernel completes TCP
// connects from its backlog, then nothing is ever sent.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t port() const { return port_; }
  std::string uri() const;  // "mongodb://127.0.0.1:<port>/"

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port that had no listener a moment ago (bound, then closed).
uint16_t unusedLoopbackPort();

// One stored document as read back.
struct StoredDocument {
  std::string relaxedJson;    // relaxed extended JSON, keys in stored order
  std::string canonicalJson;  // canonical extended JSON: every BSON type visible
  std::vector<std::pair<std::string, bson_type_t>> keys;  // top-level keys and types, in order
  std::vector<uint8_t> raw;   // the BSON bytes

  // The bson view of `raw` (valid while this object lives).
  bson_t view() const;
};

// Every document of `db`.`coll` in stored (natural) order. An error fails
// the current test and returns what was read.
std::vector<StoredDocument> readAll(const std::string& uri, const std::string& db,
                                    const std::string& coll);

// The text element `key` of every document of `db`.`coll`, in stored order;
// "<missing>" where a document has no text element of that name.
std::vector<std::string> readTextField(const std::string& uri, const std::string& db,
                                       const std::string& coll, const char* key);

// Polls readTextField every 50 ms until `done` accepts it or `timeout` passes;
// returns whether it was accepted.
bool waitForTextField(const std::string& uri, const std::string& db, const std::string& coll,
                      const char* key,
                      const std::function<bool(const std::vector<std::string>&)>& done,
                      std::chrono::milliseconds timeout);

// Inserts one document per relaxed-JSON text into `db`.`coll`.
void insertJson(const std::string& uri, const std::string& db, const std::string& coll,
                const std::vector<std::string>& jsonDocs);

// Deletes every document of `db`.`coll` (jongodb has no dropDatabase); tests
// sharing one server call it between cases.
void clearCollection(const std::string& uri, const std::string& db, const std::string& coll);

}  // namespace qx::test
