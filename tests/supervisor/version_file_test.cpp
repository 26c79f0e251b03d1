/*
 * Runs writeVer against a sandbox root and checks the file's bytes, its mode and the captured log,
 * both when the data folder exists and when it does not.
 */
#include "supervisor/version_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/os_error.h"
#include "support/log_capture.h"
#include "support/sandbox_root.h"

namespace qx {
namespace {

class VersionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.activate();
    // The umask belongs to the whole process, so it is pinned here to make the expected mode
    // predictable, and TearDown puts the old one back.
    savedMask_ = ::umask(027);
  }
  void TearDown() override { ::umask(savedMask_); }
  test::SandboxRoot root_;
  test::LogCapture log_;
  mode_t savedMask_ = 0;
};

TEST_F(VersionFile, HoldsExactlyTheEightBytesWithModeLessUmask) {
  root_.makeDir("/media/data");
  writeVer();
  EXPECT_EQ(root_.readFile("/media/data/ver.txt"), "MDB.1.67");
  struct stat st;
  ASSERT_EQ(::stat(root_.resolve("/media/data/ver.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0644 less the umask 027

  // A longer file from an older version is cut to the 8 bytes; twice is the same.
  root_.writeFile("/media/data/ver.txt", "MDB.1.66-with-a-longer-tail\n");
  writeVer();
  writeVer();
  EXPECT_EQ(root_.readFile("/media/data/ver.txt"), "MDB.1.67");
  EXPECT_EQ(log_.text(), "");
}

TEST_F(VersionFile, MissingDataFolderPrintsOneErrorLine) {
  writeVer();
  EXPECT_EQ(log_.text(),
            "open /media/data/ver.txt: " + errnoText(ENOENT) + "\n");
  // The folder must still be absent: writeVer reports the failed open and does not create the
  // path.
  EXPECT_FALSE(root_.exists("/media/data"));
}

}  // namespace
}  // namespace qx
