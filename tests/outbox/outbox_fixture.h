// Shared pieces of the outbox's fault tests: kept documents made by the test
// (each with its own "_id" and "jointcount"), an outbox over the suite's
// sandbox, and a tmpfs in a mount namespace of this process's own, which
// another file can fill.
#pragma once

#include <bson/bson.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "outbox/outbox.h"
#include "writer/outbox_send.h"
#include "support/database_fixture.h"
#include "support/sandbox_root.h"

namespace qx::test {

// A document as a joint record would be kept: "_id" first, then its number
// and `pad` bytes of text.
inline std::vector<uint8_t> keptDoc(int32_t jointcount, size_t pad = 300, std::string* id = nullptr) {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  bson_t* b = bson_new();
  BSON_APPEND_OID(b, "_id", &oid);
  BSON_APPEND_INT32(b, "jointcount", jointcount);
  BSON_APPEND_UTF8(b, "power", std::string(pad, 'p').c_str());
  std::vector<uint8_t> out(bson_get_data(b), bson_get_data(b) + b->len);
  if (id) {
    char hex[25];
    bson_oid_to_string(&oid, hex);
    *id = std::string("ObjectID(\"") + hex + "\")";
  }
  bson_destroy(b);
  return out;
}

// The "jointcount" of every stored joint, in stored order.
inline std::vector<int32_t> storedCounts(const std::string& uri) {
  std::vector<int32_t> out;
  for (const auto& d : readAll(uri, "logdata", "qxdata")) {
    bson_t b = d.view();
    bson_iter_t it;
    out.push_back(bson_iter_init_find(&it, &b, "jointcount") ? bson_iter_int32(&it) : -1);
  }
  return out;
}

// A tmpfs of its own at `dir`, mounted in a mount namespace private to this
// process (this thread and the threads it starts later), so nothing outside
// sees it and it goes with the process whatever happens. Unmounted at the end.
class ScratchMount {
 public:
  ScratchMount(const std::string& dir, const std::string& size) : dir_(dir) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      ADD_FAILURE() << "cannot mount a tmpfs at " << dir << ": " << std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~ScratchMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  bool readOnly() {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Another file takes every block left on the file system of `dir`, as a
// log growing beside the outbox would; true when none is left.
inline bool fillFlash(const std::string& dir) {
  const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::vector<char> chunk(1 << 16, 'f');
  for (size_t size = chunk.size(); size > 0; size /= 2) {
    while (::write(fd, chunk.data(), size) > 0) {
    }
  }
  ::fsync(fd);
  ::close(fd);
  struct statvfs fs{};
  return ::statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0;
}

class OutboxFaults : public PublishingTest {
 protected:
  void SetUp() override {
    PublishingTest::SetUp();
    settings().connectDeadline = std::chrono::milliseconds(1500);
    settings().eventOpDeadline = std::chrono::milliseconds(1500);
    root_.makeDir("/media/data");
    path_ = root_.resolve(kOutboxBoxPath);
  }
  void TearDown() override {
    installOutbox(nullptr);
    box_.reset();
    PublishingTest::TearDown();
  }

  Outbox& makeOutbox(int64_t limitBytes = int64_t{50} << 20, int64_t memoryBytes = 4 << 20,
                     SendKept send = sendKeptRecords) {
    OutboxOptions o{path_, limitBytes, std::chrono::milliseconds(100)};
    o.memoryLimitBytes = memoryBytes;
    o.rescanInterval = std::chrono::milliseconds(200);
    o.nowSeconds = [] { return int64_t{1767225600}; };  // 2026-01-01T00:00:00Z
    box_ = std::make_unique<Outbox>(std::move(o), std::move(send));
    installOutbox(box_.get());
    return *box_;
  }

  bool waitUntilEmpty(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (box_->waiting() > 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  int countLines(const std::string& prefix) {
    int n = 0;
    for (const auto& l : log.lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  SandboxRoot root_;
  std::string path_;
  std::unique_ptr<Outbox> box_;
};

}  // namespace qx::test
