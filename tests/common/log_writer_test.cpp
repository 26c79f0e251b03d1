// The log's writer on a pipe: what reaches the reader, in which order, what
// is dropped while the reader stops, and what a process's last lines become.
#include "common/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace qx {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    closeWriteEnd();
    ::close(fds[0]);
  }
  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }
  void closeWriteEnd() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  // Everything until end of file, read in small pieces with a pause between
  // (a slow reader) when `pause` is given.
  std::string readAll(std::chrono::microseconds pause = 0us) {
    std::string out;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      if (pause > 0us) std::this_thread::sleep_for(pause);
    }
  }
  int fds[2] = {-1, -1};
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text after the last line end";
  return out;
}

// Four threads log at once into a small buffer that a slow reader keeps
// overflowing: every line arrives whole, each thread's lines in the order it
// logged them, and the lines received plus those the notices count are all
// the lines logged.
TEST(LogWriter, EachThreadsLinesArriveWholeAndInOrderAndTheNoticesCountTheRest) {
  constexpr int kThreads = 4, kLines = 3000;
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.writeEnd(), F_SETPIPE_SZ, 4096), 4096);
  std::string received;
  std::thread reader([&] { received = pipe.readAll(200us); });
  uint64_t dropped = 0;
  {
    LogWriter writer(pipe.writeEnd(), 2048, "log| ");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) {
          char line[64];
          std::snprintf(line, sizeof line, "t%d| line %05d of a thread's lines\n", t, i);
          writer.push(line);
        }
      });
    }
    for (auto& th : threads) th.join();
    writer.flush();
    dropped = writer.droppedLines();
  }
  pipe.closeWriteEnd();
  reader.join();

  std::vector<int> last(kThreads, -1);
  uint64_t got = 0, counted = 0;
  for (const std::string& l : splitLines(received)) {
    // "log| Log: <n> lines dropped while standard output was blocked", or
    // "t<d>| line <5 digits> of a thread's lines", each whole.
    unsigned long long n = 0;
    int t = 0, i = 0, end = 0;
    if (std::sscanf(l.c_str(), "log| Log: %llu lines dropped while standard output was blocked%n", &n,
                    &end) == 1 &&
        static_cast<size_t>(end) == l.size()) {
      counted += n;
      continue;
    }
    const bool whole = std::sscanf(l.c_str(), "t%1d| line %5d of a thread's lines%n", &t, &i, &end) == 2 &&
                       static_cast<size_t>(end) == l.size() && l.size() == 34 && t >= 0 && t < kThreads;
    ASSERT_TRUE(whole) << "not a whole line: " << l;
    EXPECT_GT(i, last[t]) << l;
    last[t] = i;
    ++got;
  }
  EXPECT_GT(dropped, 0u) << "the reader never fell behind: nothing shown";
  EXPECT_EQ(counted, dropped);
  EXPECT_EQ(got + counted, uint64_t{kThreads * kLines});
}

// A reader that has stopped: the pipe full, the writer's thread waiting on
// it. The lines that fit in the bound (the one the thread holds counts) are
// kept; the rest are counted, a text of three lines as three; once the
// reader reads again one notice stands where they were.
TEST(LogWriter, LinesPastTheBoundAreDroppedAndOneNoticeFollowsOnceTheReaderReads) {
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.writeEnd(), F_SETPIPE_SZ, 4096), 4096);
  // Filled to the last byte (the end is non-blocking now; the writer waits
  // for room by poll()).
  ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETFL, O_NONBLOCK), 0);
  std::string before;
  for (const std::string fill(63, 'f');;) {
    if (::write(pipe.writeEnd(), (fill + "\n").data(), 64) != 64) break;
    before += fill + "\n";
  }

  LogWriter writer(pipe.writeEnd(), 1000);
  std::string kept;
  for (int i = 0; i < 50; ++i) {
    char line[101];
    std::snprintf(line, sizeof line, "%02d%097d\n", i, 0);  // 100 bytes
    writer.push(line);
    if (i < 10) kept += line;
  }
  EXPECT_EQ(writer.droppedLines(), 40u);
  writer.push("a\nb\nc\n");
  EXPECT_EQ(writer.droppedLines(), 43u);

  // The notice comes once the reader reads, with no further line logged.
  const std::string notice = "Log: 43 lines dropped while standard output was blocked\n";
  std::string received;
  char buf[512];
  while (received.size() < before.size() + kept.size() + notice.size()) {
    const ssize_t n = ::read(pipe.readEnd(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    ASSERT_GT(n, 0);
    received.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, before + kept + notice);
  writer.push("after\n");
  writer.flush();
  pipe.closeWriteEnd();
  EXPECT_EQ(pipe.readAll(), "after\n");
  EXPECT_EQ(writer.droppedLines(), 43u);
}

// A process that logs and ends at once, each way a process ends: its lines
// reach standard output whole, with the thread mark of the thread that
// logged them.
TEST(LogWriter, LinesLoggedJustBeforeTheProcessEndsReachStandardOutput) {
  struct Case {
    const char* mode;
    bool marks;
    bool aborts;  // ends by SIGABRT rather than with status 3
    std::string want;
  };
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "line " + std::to_string(i) + "\n";
  const Case cases[] = {
      {"exit", false, false, "last words\n"},
      {"return", false, false, "last words\n"},
      {"terminate", false, true, "last words\n"},
      {"thread", true, false, "worker| last words\nmain| after the worker\n"},
      {"many", false, false, many},
  };
  for (const Case& c : cases) {
    const std::string cmd = std::string(c.marks ? "QXGATE_LOG_THREADS=1 " : "QXGATE_LOG_THREADS= ") +
                            "exec " QX_LOG_CHILD_PATH " " + c.mode + " 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr) << cmd;
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    const int status = ::pclose(f);
    EXPECT_EQ(out, c.want) << c.mode;
    if (c.aborts) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << c.mode << " " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << c.mode << " " << status;
    }
  }
}

}  // namespace
}  // namespace qx
