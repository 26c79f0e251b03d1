#include "support/jongodb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace qx::test {
namespace {

// Appended directly to QX_SOURCE_DIR, hence the leading slash.
constexpr const char* kJongodbRelPath =
    "/node_modules/@jongodb/memory-server-bin-linux-x64-gnu/bin/jongodb";

void silentLog(mongoc_log_level_t, const char*, const char*, void*) {}

// The test's own client also needs the driver; mongoc_init is idempotent and
// the handler keeps the driver's own chatter off stderr here too.
void initDriverForTest() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The handler goes in before mongoc_init, so that messages from the initialisation are dropped
    // as well.
    mongoc_log_set_handler(&silentLog, nullptr);
    mongoc_init();
  });
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint16_t portOfUri(const std::string& uri) {
  // mongodb://127.0.0.1:<port>/...
  auto colon = uri.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::strtoul(uri.c_str() + colon + 1, nullptr, 10));
}

// Owns a client and one collection handle for the length of a helper call. If any step fails, coll
// stays null and the failure is already recorded, so callers just test coll and return.
struct TestClient {
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* coll = nullptr;
  TestClient(const std::string& uri, const std::string& db, const std::string& c) {
    initDriverForTest();
    bson_error_t err;
    mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
    if (!u) {
      ADD_FAILURE() << "test client uri: " << err.message;
      return;
    }
    client = mongoc_client_new_from_uri_with_error(u, &err);
    // The client has its own copy of the URI, so this one is released whether or not the client
    // was created.
    mongoc_uri_destroy(u);
    if (!client) {
      ADD_FAILURE() << "test client: " << err.message;
      return;
    }
    coll = mongoc_client_get_collection(client, db.c_str(), c.c_str());
  }
  ~TestClient() {
    // The collection handle works through its client and must be destroyed first.
    if (coll) mongoc_collection_destroy(coll);
    if (client) mongoc_client_destroy(client);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
};

}  // namespace

JongodbServer::JongodbServer(const std::string& replicaSetName) {
  std::string bin = std::string(QX_SOURCE_DIR) + kJongodbRelPath;
  // mkstemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/qx-jongodb-XXXXXX";
  int outFd = mkstemp(tmpl);
  if (outFd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return;
  }
  outPath_ = tmpl;

  // Output goes to a file, not a pipe: nothing has to keep draining it.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in this order in the child: standard output must be duplicated from outFd
  // before outFd is closed.
  posix_spawn_file_actions_adddup2(&fa, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, outFd);
  std::string a0 = bin, a1 = "--host=127.0.0.1", a2 = "--port=0";
  std::string a3 = "--replica-set-name=" + replicaSetName,
              a4 = "--topology-profile=single_node_replicaset";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  // Ending the list at index 3 drops the topology profile along with the replica set name, leaving
  // the program, the host and the port.
  if (replicaSetName.empty()) argv[3] = nullptr;
  int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outFd);
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << bin << ": " << strerror(rc);
    return;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = readFile(outPath_);
    auto at = out.find("JONGODB_URI=");
    if (at != std::string::npos) {
      auto end = out.find('\n', at);
      // The child may have written only part of the line so far; without its newline the URI could
      // be cut short, so the loop looks again later.
      if (end != std::string::npos) {
        // The prefix "JONGODB_URI=" is 12 characters long. With the line at offset 0 and its
        // newline at 37, the URI is the 25 characters from offset 12.
        uri_ = out.substr(at + 12, end - at - 12);
        while (!uri_.empty() && (uri_.back() == '\r' || uri_.back() == ' ')) uri_.pop_back();
        port_ = portOfUri(uri_);
        return;
      }
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so the destructor must not signal or wait for this pid.
      pid_ = -1;
      ADD_FAILURE() << "jongodb ended before it was ready: " << out;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The pid is kept here, so the destructor still ends a child that was too slow.
  ADD_FAILURE() << "jongodb did not print JONGODB_URI within 30 s";
}

// Asks the child to end with SIGTERM and gives it about five seconds before SIGKILL. A result of 0
// from waitpid means it is still running; any other result ends the loop.
JongodbServer::~JongodbServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!outPath_.empty()) ::unlink(outPath_.c_str());
}

// Listens but never accepts. The kernel completes handshakes for the queue by itself, so a client
// connects and then waits for an answer that does not come.
SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "silent server: " << strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentServer::uri() const {
  return "mongodb://127.0.0.1:" + std::to_string(port_) + "/";
}

// Binds to port 0 to learn a free port and closes the socket without listening. A connect to that
// port is refused as long as nobody else takes it; the result is 0 if no port could be obtained.
uint16_t unusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// The result borrows the bytes in raw and copies nothing, so this StoredDocument must outlive it
// and stay unchanged meanwhile.
bson_t StoredDocument::view() const {
  bson_t b;
  bson_init_static(&b, raw.data(), raw.size());
  return b;
}

std::vector<StoredDocument> readAll(const std::string& uri, const std::string& db,
                                    const std::string& coll) {
  std::vector<StoredDocument> out;
  TestClient tc(uri, db, coll);
  if (!tc.coll) return out;
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(tc.coll, &filter, nullptr, nullptr);
  // The cursor owns the document and may reuse it at the next step, so everything kept is copied
  // inside the loop.
  const bson_t* doc;
  while (mongoc_cursor_next(cur, &doc)) {
    StoredDocument d;
    char* rj = bson_as_relaxed_extended_json(doc, nullptr);
    char* cj = bson_as_canonical_extended_json(doc, nullptr);
    d.relaxedJson = rj;
    d.canonicalJson = cj;
    bson_free(rj);
    bson_free(cj);
    // Walks the top-level fields only, which keeps their stored order and BSON types available to
    // tests.
    bson_iter_t it;
    if (bson_iter_init(&it, doc)) {
      while (bson_iter_next(&it)) d.keys.emplace_back(bson_iter_key(&it), bson_iter_type(&it));
    }
    const uint8_t* data = bson_get_data(doc);
    d.raw.assign(data, data + doc->len);
    out.push_back(std::move(d));
  }
  bson_error_t err;
  // mongoc_cursor_next returns false both at the end and on an error; only this check tells them
  // apart. Documents read before an error are still returned.
  if (mongoc_cursor_error(cur, &err)) ADD_FAILURE() << "readAll: " << err.message;
  mongoc_cursor_destroy(cur);
  bson_destroy(&filter);
  return out;
}

void insertJson(const std::string& uri, const std::string& db, const std::string& coll,
                const std::vector<std::string>& jsonDocs) {
  TestClient tc(uri, db, coll);
  if (!tc.coll) return;
  for (const auto& j : jsonDocs) {
    bson_error_t err;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(j.data()),
                                     static_cast<ssize_t>(j.size()), &err);
    if (!doc) {
      ADD_FAILURE() << "insertJson: bad JSON " << j << ": " << err.message;
      // A document that does not parse is reported and skipped, and the ones after it are still
      // inserted.
      continue;
    }
    if (!mongoc_collection_insert_one(tc.coll, doc, nullptr, nullptr, &err)) {
      ADD_FAILURE() << "insertJson: " << err.message;
    }
    bson_destroy(doc);
  }
}

void clearCollection(const std::string& uri, const std::string& db, const std::string& coll) {
  TestClient tc(uri, db, coll);
  if (!tc.coll) return;
  // An empty filter matches every document; the collection itself is not dropped.
  bson_t all = BSON_INITIALIZER;
  bson_error_t err;
  if (!mongoc_collection_delete_many(tc.coll, &all, nullptr, nullptr, &err)) {
    ADD_FAILURE() << "clearCollection: " << err.message;
  }
  bson_destroy(&all);
}

std::vector<std::string> readTextField(const std::string& uri, const std::string& db,
                                       const std::string& coll, const char* key) {
  std::vector<std::string> out;
  for (const StoredDocument& d : readAll(uri, db, coll)) {
    bson_t doc = d.view();
    bson_iter_t it;
    // Each document gives one entry, so positions match those of readAll. A field that is absent
    // or not a string gives "<missing>": with key "a", {"a":"x"} and {"a":1} yield "x" and
    // "<missing>".
    out.emplace_back(bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_UTF8(&it)
                         ? bson_iter_utf8(&it, nullptr)
                         : "<missing>");
  }
  return out;
}

bool waitForTextField(const std::string& uri, const std::string& db, const std::string& coll,
                      const char* key,
                      const std::function<bool(const std::vector<std::string>&)>& done,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tried before the clock is checked, so even a zero timeout reads once. Each
    // attempt is a complete read with a new client, and its duration comes on top of the timeout.
    if (done(readTextField(uri, db, coll, key))) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qx::test
