// The status files as written: what status.json and qxgate.prom hold, how
// they are replaced, when the .prom file is written, and qxgate-status's
// verdict on a status.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "status/atomic_file.h"
#include "status/status_json.h"
#include "status/status_prom.h"
#include "status/status_report.h"
#include "status/status_thread.h"
#include "status/status_time.h"
#include "support/sandbox_root.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Names come back in the order readdir gives, which is not sorted, so comparing the whole vector
// is reliable only where a single entry is expected. A folder that cannot be opened yields an
// empty list, which still fails a comparison with one expected name.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

StatusSnapshot fullSnapshot() {
  StatusSnapshot s;
  s.version = "1.67";
  s.startedAt = SysTime(1'800'000'000s);
  s.takenAt = SysTime(1'800'000'100s);
  s.linkUp = true;
  s.port = "/dev/ttyUSB2";
  s.secondsSinceLastByte = 0.25;
  s.bytesRead = 123456;
  s.jointsDecoded = 42;
  s.jointsDroppedLinkLoss = 2;
  s.storedWithUnsetClock = 5;
  s.timeCorrected = 7;
  s.storedByCollection = {{"qxdata", 40}, {"sysdata", 3}};
  // Filled by position, so the order of the members matters. The empty text at the end is what the
  // JSON shows as a null file_problem.
  s.outbox = {2, 60.0, 0, 0, ""};
  // Repeats the 60 s given in the outbox figures. A board snapshot derives this field from them,
  // but here it is set by hand and the two must be kept in step.
  s.oldestWaitingSeconds = 60.0;
  s.databaseAnswered = false;
  s.databaseLastAnswerAt = SysTime(1'800'000'030s);
  // The quotation marks and the line break are deliberate: written unescaped they would make the
  // JSON unparsable, and the test expects the text back unchanged.
  s.databaseLastError = "No suitable servers found: \"mongodb://*****@db\"\nsecond line";
  s.databaseLastErrorAt = SysTime(1'800'000'090s);
  s.clockSource = ClockSource::Server;
  s.clockSetAt = SysTime(1'800'000'001s);
  s.clockLastError = "no time source: sntp: no reply within the deadline; database: refused";
  s.clockLastErrorAt = SysTime(1'800'000'000s);
  s.clockSetFailures = 1;
  s.logLinesDropped = 17;
  return s;
}

TEST(StatusJson, FullAndFreshStatus) {
  // Parsing first makes the checks independent of key order and spacing, and output that is not
  // valid JSON throws and fails the test here.
  json j = json::parse(renderStatusJson(fullSnapshot()));
  EXPECT_EQ(j["version"], "1.67");
  EXPECT_EQ(j["started_at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(j["written_at"], "2027-01-15T08:01:40Z");
  // Whole objects are compared, so a key added to or missing from this section fails as well as a
  // wrong value.
  EXPECT_EQ(j["station"], json::parse(R"({"link": "up", "port": "/dev/ttyUSB2",
      "seconds_since_last_byte": 0.25, "bytes_read": 123456})"));
  EXPECT_EQ(j["records"], json::parse(R"({"joints_decoded": 42, "joints_dropped_link_loss": 2,
                "stored_with_unset_clock": 5, "time_corrected": 7,
                "stored": {"qxdata": 40, "sysdata": 3}})"));
  EXPECT_EQ(j["outbox"],
            json::parse(R"({"waiting": 2, "oldest_age_seconds": 60.0, "set_aside": 0, "in_memory": 0, "file_problem": null})"));
  EXPECT_EQ(j["database"]["answered_last_cycle"], false);
  EXPECT_EQ(j["database"]["last_error"], fullSnapshot().databaseLastError.value());
  EXPECT_EQ(j["database"]["last_answer_at"], "2027-01-15T08:00:30Z");
  EXPECT_EQ(j["clock"], json::parse(R"({"source": "server", "set_at": "2027-01-15T08:00:01Z",
      "last_error": "no time source: sntp: no reply within the deadline; database: refused",
      "last_error_at": "2027-01-15T08:00:00Z", "set_failures": 1})"));
  EXPECT_EQ(j["log"], json::parse(R"({"lines_dropped": 17})"));
  // qxgate-status shows dropped log lines only when there are some.
  const std::string droppedRow = "\nlog       17 lines dropped while standard output was blocked\n";
  // The row begins and ends with a line break, so it has to stand as a complete line of the table.
  EXPECT_NE(statusTable(j, fullSnapshot().takenAt).find(droppedRow), std::string::npos)
      << statusTable(j, fullSnapshot().takenAt);
  EXPECT_NE(statusTable(j, SysTime(1'800'000'100s))
                .find("records   42 joints decoded; stored: qxdata 40, sysdata 3; 2 dropped at a "
                      "station link loss; 5 stored with the clock unset; 7 given their "
                      "true time\n"),
            std::string::npos)
      << statusTable(j, SysTime(1'800'000'100s));

  // Just started: nothing known yet is null, never a made-up value.
  StatusSnapshot fresh;
  fresh.version = "1.67";
  j = json::parse(renderStatusJson(fresh));
  EXPECT_EQ(j["station"]["link"], "down");
  for (const auto& p : {"/station/port", "/station/seconds_since_last_byte",
                        "/outbox/oldest_age_seconds", "/database/answered_last_cycle",
                        "/database/last_error", "/clock/set_at", "/clock/last_error",
                        "/clock/last_error_at"}) {
    // at() throws when a key is missing, so each key has to be present and null. The [] operator
    // would create the missing key as null and let the check pass.
    EXPECT_TRUE(j.at(json::json_pointer(p)).is_null()) << p;
  }
  EXPECT_EQ(j["clock"]["source"], "unset");
  EXPECT_EQ(j["clock"]["set_failures"], 0);
  EXPECT_EQ(j["log"]["lines_dropped"], 0);
  EXPECT_EQ(statusTable(j, fresh.takenAt).find("\nlog "), std::string::npos);
  // No joint dropped: the table does not mention it.
  EXPECT_NE(statusTable(j, SysTime(1'800'000'100s)).find("records   0 joints decoded; stored: -\n"),
            std::string::npos)
      << statusTable(j, SysTime(1'800'000'100s));
}

TEST(StatusJson, InstantsRoundTrip) {
  const SysTime t(2'200'000'000s);  // past 2038: 64-bit time_t on the box as well
  EXPECT_EQ(isoUtc(t), "2039-09-18T23:06:40Z");
  // The round trip is exact because the instant is a whole number of seconds; the text form used
  // here carries no fraction.
  EXPECT_EQ(parseIsoUtc(isoUtc(t)), t);
  EXPECT_FALSE(parseIsoUtc("2039-09-18 23:06:40").has_value());
  // The text has to end at the Z: a valid instant followed by anything else is refused, not read
  // as far as it goes.
  EXPECT_FALSE(parseIsoUtc("2039-09-18T23:06:40Zjunk").has_value());
}

TEST(StatusProm, LabelValuesAreEscapedAndUnknownFiguresLeftOut) {
  // The result includes the enclosing quotation marks. Seven characters go in; the backslash, the
  // quotation mark and the line break each become two, giving ten, and the outer marks make
  // twelve. A raw line break would end the sample line early.
  EXPECT_EQ(promLabelValue("a\\b\"c\nd"), "\"a\\\\b\\\"c\\nd\"");

  // Every expected text ends in a line break, so a value has to match completely: a count of 17
  // cannot pass as 1. The clock source is checked on two series, 1 for the source in use and 0 for
  // another.
  const std::string full = renderStatusProm(fullSnapshot());
  for (const char* line :
       {"qxgate_info{version=\"1.67\"} 1\n", "qxgate_station_link_up{port=\"/dev/ttyUSB2\"} 1\n",
        "qxgate_records_stored_total{collection=\"qxdata\"} 40\n",
        "qxgate_outbox_oldest_record_age_seconds 60.000\n", "qxgate_database_up 0\n",
        "qxgate_clock_source{source=\"server\"} 1\n", "qxgate_clock_source{source=\"unset\"} 0\n",
        "# TYPE qxgate_clock_set_failures_total counter\n", "qxgate_clock_set_failures_total 1\n",
        "# TYPE qxgate_joints_decoded_total counter\n",
        "# TYPE qxgate_log_lines_dropped_total counter\n", "qxgate_log_lines_dropped_total 17\n",
        "# TYPE qxgate_joints_dropped_link_loss_total counter\n",
        "qxgate_joints_dropped_link_loss_total 2\n",
        "# TYPE qxgate_records_unset_clock_total counter\n", "qxgate_records_unset_clock_total 5\n",
        "# TYPE qxgate_records_time_corrected_total counter\n",
        "qxgate_records_time_corrected_total 7\n"}) {
    EXPECT_NE(full.find(line), std::string::npos) << line << full;
  }

  StatusSnapshot fresh;
  // The names looked for below start with a line break and end with a space, which limits the
  // search to sample lines; a # TYPE line has the name in the middle and does not count.
  const std::string none = renderStatusProm(fresh);
  for (const char* absent :
       {"\nqxgate_station_last_byte_age_seconds ", "\nqxgate_database_up ",
        "\nqxgate_clock_set_time_seconds "}) {
    EXPECT_EQ(none.find(absent), std::string::npos) << absent;
  }
  // Unlike the figures above, this one is written even when there is no age: it reads 0, where the
  // JSON has null.
  EXPECT_NE(none.find("qxgate_outbox_oldest_record_age_seconds 0.000\n"), std::string::npos);
}

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporary) {
  test::SandboxRoot root;
  root.makeDir("/d");
  const std::string path = root.resolve("/d/status.json");
  // A result that tests false means success. The first argument is the real path inside the
  // sandbox, the last is the name that error messages use. This text is longer than the next one,
  // so leftovers of it would show in the read below.
  ASSERT_FALSE(writeFileAtomically(path, "first, longer content\n", "/d/status.json"));
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_FALSE(writeFileAtomically(path, "second\n", "/d/status.json"));
  EXPECT_EQ(root.readFile("/d/status.json"), "second\n");
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over, not rewritten in place
  EXPECT_EQ(after.st_mode & 0777, 0644u);

  // The parent folder is not created: the call returns an error that names the path from the last
  // argument, not the sandbox path.
  MaybeError e = writeFileAtomically(root.resolve("/missing/x.prom"), "x", "/missing/x.prom");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "create /missing/x.prom: No such file or directory");

  // A read-only folder: the temporary cannot be made, the old file stays.
  if (::geteuid() != 0) {
    ::chmod(root.resolve("/d").c_str(), 0555);
    // Root is not held back by folder permission bits, so this can only be tried as an ordinary
    // user. The mode is put back afterwards so that the folder is writable again.
    EXPECT_TRUE(writeFileAtomically(path, "third\n", "/d/status.json"));
    ::chmod(root.resolve("/d").c_str(), 0755);
    EXPECT_EQ(root.readFile("/d/status.json"), "second\n");
  }
  // Checked last, so it covers both successful writes and, for an ordinary user, the failed one.
  EXPECT_EQ(entries(root.resolve("/d")), std::vector<std::string>{"status.json"});
}

TEST(StatusThread, WritesTheJsonAlwaysAndThePromFileOnlyWhereTheExporterFolderIs) {
  test::SandboxRoot root;  // no /run: a sandbox root has none to begin with
  root.activate();
  StatusBoard board;
  {
    // The board and the sandbox are declared outside this block and so outlive the thread, which
    // uses both. The thread object is gone before the final read of the JSON.
    StatusThread thread(board, 50ms);
    // The first write makes /run/qxgate; no exporter folder, no .prom file.
    for (int i = 0; i < 200 && !root.exists(kStatusJsonBoxPath); ++i) std::this_thread::sleep_for(20ms);
    // The loop above polls for up to 200 times 20 ms, about 4 s, and stops as soon as the file
    // appears.
    ASSERT_TRUE(root.exists(kStatusJsonBoxPath));
    EXPECT_FALSE(root.exists(kPromDirBoxPath));

    // The folder appears while the thread is already running, so its presence has to be looked at
    // again after the first write. It is made before the link note, because that note wakes the
    // thread and the write it causes should find the folder.
    root.makeDir(kPromDirBoxPath);
    board.noteLink(true, "/dev/ttyUSB0");
    for (int i = 0; i < 200 && !root.exists(kPromFileBoxPath); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_NE(root.readFile(kPromFileBoxPath).find("qxgate_station_link_up{port=\"/dev/ttyUSB0\"} 1"),
              std::string::npos);
  }
  EXPECT_EQ(json::parse(root.readFile(kStatusJsonBoxPath))["station"]["link"], "up");
}

// The verdict qxgate-status gives on a status.json, written `age` ago.
struct VerdictCase {
  const char* name;
  const char* status;
  // Subtracted from the test's fixed now to give written_at, after being cut to whole seconds.
  double ageSeconds;
  bool ok;
  const char* reason;  // a part of the reasons when not OK
};

TEST(StatusVerdict, LinkOutboxAgeAndStaleness) {
  // The pairs bracket the default limits: an oldest record of 599 s passes and one of 601 s fails,
  // a status 5 s old passes and one of 61 s fails. The exact limits are not tried.
  const VerdictCase cases[] = {
      {"all well", R"({"station": {"link": "up"}, "outbox": {"waiting": 0, "oldest_age_seconds": null}})",
       5, true, ""},
      {"records waiting, not for long",
       R"({"station": {"link": "up"}, "outbox": {"waiting": 7, "oldest_age_seconds": 599.0}})", 5,
       true, ""},
      {"link down", R"({"station": {"link": "down", "port": "/dev/ttyUSB0"}, "outbox": {"waiting": 0}})",
       5, false, "station link down (port /dev/ttyUSB0)"},
      {"waiting too long",
       R"({"station": {"link": "up"}, "outbox": {"waiting": 7, "oldest_age_seconds": 601.0}})", 5,
       false, "7 records waiting for the database, the oldest for 601 s"},
      {"status stale", R"({"station": {"link": "up"}, "outbox": {"waiting": 0}})", 61, false,
       "is qxgate running?"},
      {"not a status", R"({"something": "else"})", 5, false, "lacks station.link"},
      // Waiting in memory only: a restart would lose them, however young.
      {"records in memory only",
       R"({"station": {"link": "up"}, "outbox": {"waiting": 3, "oldest_age_seconds": 2.0,
           "in_memory": 3, "file_problem": "outbox /media/data/outbox.db: database or disk is full"}})",
       5, false,
       "3 records wait in memory only, a restart would lose them: the outbox file cannot take them "
       "(outbox /media/data/outbox.db: database or disk is full)"},
  };
  const SysTime now(1'800'000'000s);
  for (const VerdictCase& c : cases) {
    json j = json::parse(c.status);
    // Every case gets a written_at here, even the one that is not a status, so that one is 5 s old
    // like most others and is refused for its missing link.
    j["written_at"] = isoUtc(now - std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::duration<double>(c.ageSeconds)));
    const StatusVerdict v = judgeStatus(j, now, StatusLimits{});
    EXPECT_EQ(v.ok, c.ok) << c.name;
    std::string all;
    for (const auto& r : v.reasons) all += r + "; ";
    // The reasons are joined, so the expected part may be in any of them. The empty text of the OK
    // cases is found in every string, which leaves the ok flag as their real check.
    EXPECT_NE(all.find(c.reason), std::string::npos) << c.name << ": " << all;
    // The table never fails on a partial document.
    EXPECT_FALSE(statusTable(j, now).empty());
  }
  // The limit is the caller's: a test or a strict plant may use seconds.
  json j = json::parse(R"({"station": {"link": "up"}, "outbox": {"waiting": 1, "oldest_age_seconds": 12.0}})");
  j["written_at"] = isoUtc(now);
  // Here 12 s is over the limit of 10, although the default limits accept 599. The limits not
  // named in the braces keep their defaults.
  EXPECT_FALSE(judgeStatus(j, now, StatusLimits{.maxWaitSeconds = 10}).ok);
}

}  // namespace
}  // namespace qx
