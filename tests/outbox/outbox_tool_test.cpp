// The installed command qxgate-outbox, run by path as a child process, on an
// outbox file holding waiting and set-aside records: list, an export that
// reads back as the very documents, release while the gateway's outbox runs,
// and its errors.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "outbox/outbox_store.h"
#include "outbox_fixture.h"

extern char** environ;

namespace qx::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

struct ToolRun {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out, err;
};

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Lines splitLines(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A joint-like document with every kind of value a record holds, and text
// that extended JSON has to escape.
std::vector<uint8_t> richDoc(int32_t jointcount, std::string* hex) {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  char h[25];
  bson_oid_to_string(&oid, h);
  *hex = h;
  bson_t* b = bson_new();
  BSON_APPEND_OID(b, "_id", &oid);
  BSON_APPEND_UTF8(b, "pcbno", "NONE");
  BSON_APPEND_DATE_TIME(b, "timestamp", int64_t{1607952600123} + jointcount);
  BSON_APPEND_UTF8(b, "power", "[12,15,\"20\"]\\ \t\n é ✓");
  BSON_APPEND_INT32(b, "jointcount", jointcount);
  BSON_APPEND_INT64(b, "big", int64_t{1} << 40);
  BSON_APPEND_DOUBLE(b, "ratio", 0.1);
  std::vector<uint8_t> out(bson_get_data(b), bson_get_data(b) + b->len);
  bson_destroy(b);
  return out;
}

class OutboxTool : public OutboxFaults {
 protected:
  // Runs the installed command with `args`; its output goes to files of the
  // sandbox, read back once it has ended.
  ToolRun runArgs(const Lines& args, const std::vector<std::string>& extraEnv = {}) {
    const std::string outPath = root_.resolve("/tool.out"), errPath = root_.resolve("/tool.err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argStore = {QX_OUTBOX_TOOL};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = extraEnv;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    ToolRun r;
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
      return r;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = fileText(outPath);
    r.err = fileText(errPath);
    return r;
  }

  ToolRun run(const char* command, Lines args = {}) {
    args.insert(args.begin(), {"--file", path_, command});
    return runArgs(args);
  }

  // Five joints in the file, 2 and 4 set aside by the server; every one's
  // document and id by its number.
  void fillFile() {
    MaybeError err;
    auto store = OutboxStore::open(path_, int64_t{50} << 20, &err);
    ASSERT_TRUE(store) << err->message;
    for (int n = 1; n <= 5; ++n) {
      docs_[n] = richDoc(n, &hex_[n]);
      ASSERT_FALSE(store->append(docs_[n]).error);
    }
    auto kept = store->peekOldest(5, 0, &err);
    ASSERT_EQ(kept.size(), 5u);
    ASSERT_FALSE(store->setAside(kept[1].seq, "Document failed validation", 1767225600));
    ASSERT_FALSE(store->setAside(kept[3].seq, "E11000 duplicate key error collection: logdata.qxdata "
                                              "index: pcb_1 dup key: { pcbno: \"NONE\" }",
                                 1767229261));
  }

  std::vector<uint8_t> docs_[6];
  std::string hex_[6];
};

TEST_F(OutboxTool, ListShowsEachSetAsideRecordWithItsIdTimeAndReason) {
  fillFile();
  ToolRun r = run("list");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(splitLines(r.out),
            (Lines{"2 set aside, 3 waiting",
                   "ObjectID(\"" + hex_[2] + "\") 2026-01-01T00:00:00Z Document failed validation",
                   "ObjectID(\"" + hex_[4] + "\") 2026-01-01T01:01:01Z E11000 duplicate key error "
                   "collection: logdata.qxdata index: pcb_1 dup key: { pcbno: \"NONE\" }"}));
  EXPECT_EQ(r.err, "");

  // The default file is the box's, under the sandbox root.
  ToolRun byRoot = runArgs({"list"}, {"QXGATE_ROOT=" + root_.path()});
  EXPECT_EQ(byRoot.status, 0) << byRoot.err;
  EXPECT_EQ(byRoot.out, r.out);
}

TEST_F(OutboxTool, TheExportReadsBackAsTheStoredDocuments) {
  fillFile();
  const std::string file = root_.resolve("/export.json");
  ToolRun toFile = run("export", {file});
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  EXPECT_EQ(toFile.out, "2 set-aside records written to " + file + "\n");
  ToolRun toOut = run("export");
  ASSERT_EQ(toOut.status, 0) << toOut.err;
  EXPECT_EQ(toOut.out, fileText(file));

  // One document per line, each the set-aside one byte for byte.
  Lines lines = splitLines(fileText(file));
  ASSERT_EQ(lines.size(), 2u) << fileText(file);
  const int want[] = {2, 4};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    bson_error_t err;
    bson_t* back = bson_new_from_json(reinterpret_cast<const uint8_t*>(lines[i].data()),
                                      static_cast<ssize_t>(lines[i].size()), &err);
    ASSERT_NE(back, nullptr) << err.message;
    const auto& stored = docs_[want[i]];
    EXPECT_EQ(std::vector<uint8_t>(bson_get_data(back), bson_get_data(back) + back->len), stored);
    bson_destroy(back);
  }
  // Nothing moved.
  EXPECT_EQ(splitLines(run("list").out).front(), "2 set aside, 3 waiting");
}

TEST_F(OutboxTool, ReleasedRecordsAreDeliveredByTheRunningOutbox) {
  fillFile();
  setAddress(uri());
  Outbox& box = makeOutbox();
  EXPECT_EQ(box.setAside(), 2);
  box.startDelivery();
  ASSERT_TRUE(log.waitForLine("Outbox empty: 3 kept records delivered", 30s)) << log.text();
  EXPECT_EQ(storedCounts(uri()), (std::vector<int32_t>{1, 3, 5}));

  // One by the form list prints, then the rest.
  log.clear();
  ToolRun one = run("release", {"ObjectID(\"" + hex_[4] + "\")"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out.rfind("1 records released, ", 0), 0u) << one.out;
  ASSERT_TRUE(log.waitForLine("Outbox empty: 1 kept records delivered", 30s)) << log.text();
  EXPECT_EQ(storedCounts(uri()), (std::vector<int32_t>{1, 3, 5, 4}));
  EXPECT_EQ(box.setAside(), 1);

  log.clear();
  ToolRun all = run("release");
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out.rfind("1 records released, ", 0), 0u) << all.out;
  ASSERT_TRUE(log.waitForLine("Outbox empty: 1 kept records delivered", 30s)) << log.text();
  EXPECT_EQ(storedCounts(uri()), (std::vector<int32_t>{1, 3, 5, 4, 2}));
  EXPECT_EQ(box.setAside(), 0);
  EXPECT_EQ(splitLines(run("list").out), (Lines{"0 set aside, 0 waiting"}));
}

TEST_F(OutboxTool, ErrorsEndWithAMessageAndANonZeroStatus) {
  // No file: said so, and none is made.
  const std::string none = root_.resolve("/media/data/none.db");
  for (const char* command : {"list", "export", "release"}) {
    SCOPED_TRACE(command);
    ToolRun r = runArgs({"--file", none, command});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no outbox file at " + none + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(root_.exists("/media/data/none.db"));

  fillFile();
  ToolRun unknown = run("release", {hex_[4], "0123456789abcdef01234567"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "no set-aside record 0123456789abcdef01234567\n");
  ToolRun waitingOne = run("release", {hex_[1]});  // waiting, not set aside
  EXPECT_EQ(waitingOne.status, 1);
  EXPECT_EQ(waitingOne.err, "no set-aside record " + hex_[1] + "\n");
  EXPECT_EQ(splitLines(run("list").out).front(), "2 set aside, 3 waiting");  // nothing moved

  ToolRun cannotWrite = run("export", {root_.resolve("/no/such/folder/x.json")});
  EXPECT_EQ(cannotWrite.status, 1);
  EXPECT_EQ(cannotWrite.err, "cannot write " + root_.resolve("/no/such/folder/x.json") + "\n");

  for (const Lines& args : {Lines{}, Lines{"--file", path_}, Lines{"--file", path_, "drop"},
                            Lines{"--file", path_, "list", "extra"}}) {
    ToolRun r = runArgs(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("usage: qxgate-outbox", 0), 0u) << r.err;
  }

  // A file that is not an outbox.
  root_.writeFile("/media/data/junk.db", std::string(8192, 'x'));
  ToolRun junk = runArgs({"--file", root_.resolve("/media/data/junk.db"), "list"});
  EXPECT_EQ(junk.status, 1);
  EXPECT_EQ(junk.err, "outbox " + root_.resolve("/media/data/junk.db") +
                          ": file is not a database\n");
}

// With the box's own settings: a released record holds the new ones back
// from the moment it is back (they wait behind it), and it is sent at once.
TEST_F(OutboxTool, AReleasedRecordIsTakenUpAtOnce) {
  fillFile();
  setAddress(uri());
  OutboxOptions o{path_, int64_t{50} << 20, std::chrono::milliseconds(100)};
  Outbox box(std::move(o), sendKeptRecords);
  installOutbox(&box);
  box.startDelivery();
  ASSERT_TRUE(log.waitForLine("Outbox empty: 3 kept records delivered", 30s)) << log.text();

  log.clear();
  ToolRun one = run("release", {"ObjectID(\"" + hex_[4] + "\")"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(box.holding());
  EXPECT_TRUE(log.waitForLine("Outbox empty: 1 kept records delivered", 5s)) << log.text();
  EXPECT_EQ(storedCounts(uri()), (std::vector<int32_t>{1, 3, 5, 4}));
  installOutbox(nullptr);
}

}  // namespace
}  // namespace qx::test
