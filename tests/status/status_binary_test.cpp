// The real binary's status files under a sandbox root, read the way a plant
// reads them (status.json, the .prom file through the Prometheus client's
// text-format parser, the qxgate-status command), through a station that
// comes and goes and a database that refuses and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "status/status_thread.h"
#include "support/fault_proxy.h"
#include "support/gateway_process.h"
#include "support/jongodb_server.h"
#include "support/station_rig.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTimeout = 60s;     // start-up and cycles may be slow under the sanitizers
constexpr auto kTickWait = 60s;    // more than one 10-s status interval, with room to spare

struct CommandResult {
  int exitCode = -1;
  std::string output;
};

// Runs `command` with /bin/sh, standard output captured.
CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// One finished joint as the station reports it: start, samples, count, end (PS).
std::vector<std::string> jointLines(int n) {
  std::vector<std::string> out = {"P01:00000001\r\n"};
  for (int i = 0; i < 3; ++i) {
    out.push_back("P31:0" + std::to_string(680 + n + i) + "F\r\n");
    out.push_back("P02:A0" + std::to_string(30 + i) + "\r\n");
  }
  out.push_back("P20:" + std::to_string(1000 + n) + "\r\n");
  out.push_back("P01:00000010\r\n");
  // A chunk is decoded once the next one is read: two more reads bring the end.
  out.push_back("P01:00000001\r\n");
  out.push_back("P50:0000000000\r\n");
  return out;
}

// Line by line, each in a read of its own however slowly the gateway runs.
bool sendLines(test::PtyPair& station, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (!station.writeToGateway(l) || !station.waitUntilRead(kTimeout)) return false;
  }
  return true;
}

class StatusFiles {
 public:
  explicit StatusFiles(test::SandboxRoot& root) : root_(root) {}

  json status() const {
    json j = json::parse(root_.readFile(kStatusJsonBoxPath), nullptr, false);
    return j.is_discarded() ? json() : j;
  }

  // Polls status.json until `ok` accepts it; returns the last one read.
  json waitFor(const std::function<bool(const json&)>& ok, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    json j;
    do {
      j = status();
      if (!j.is_null() && ok(j)) return j;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << "status.json never as expected; last read:\n" << j.dump(2);
    return j;
  }

  // The .prom file through python3-prometheus-client's parser: every sample
  // as "name{label=value,...}" -> value, and each family's type. An empty map
  // when the parser refuses the file (its complaint is in the test's output).
  struct Prom {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
  };
  Prom prom() const {
    static const char* kParse =
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
        "    print(\"type\", f.name, f.type)\n"
        "    for s in f.samples:\n"
        "        l = \",\".join(\"%s=%s\" % kv for kv in sorted(s.labels.items()))\n"
        "        print(\"sample\", s.name + \"{\" + l + \"}\", repr(s.value))\n";
    CommandResult r = run("/usr/bin/python3 -c " + quoted(kParse) + " " +
                          quoted(root_.resolve(kPromFileBoxPath)));
    Prom out;
    EXPECT_EQ(r.exitCode, 0) << "the parser refused the .prom file:\n"
                             << root_.readFile(kPromFileBoxPath);
    if (r.exitCode != 0) return out;
    std::istringstream in(r.output);
    std::string kind, name, value;
    while (in >> kind >> name >> value) {
      if (kind == "type") out.types[name] = value;
      if (kind == "sample") out.samples[name] = std::stod(value);
    }
    return out;
  }

  // qxgate-status as a plant's monitoring calls it.
  CommandResult command(const std::string& args = "") const {
    return run("QXGATE_ROOT=" + quoted(root_.path()) + " " + QX_STATUS_BINARY_PATH + " " + args);
  }

 private:
  test::SandboxRoot& root_;
};

TEST(StatusGateway, FilesFollowTheLinkAndTheDatabaseAndTheCommandJudgesThem) {
  test::JongodbServer db;
  ASSERT_TRUE(db.ok());
  test::FaultProxy proxy(db.port());
  test::StationRig rig("mongodb://127.0.0.1:" + std::to_string(proxy.port()) + "/");
  rig.root.makeDir(kPromDirBoxPath);
  StatusFiles files(rig.root);
  test::GatewayProcess gw(rig.gatewayOptions());
  ASSERT_EQ(rig.station.readFromGateway(2, kTimeout), "SW") << gw.output();

  // Link up, a joint stored: the figures, the .prom file and the command agree.
  ASSERT_TRUE(sendLines(rig.station, jointLines(1))) << gw.output();
  json s = files.waitFor(
      [](const json& j) {
        return j["station"]["link"] == "up" && j["records"]["stored"]["qxdata"] == 1 &&
               j["clock"]["source"] == "ntp";
      },
      kTickWait);
  EXPECT_EQ(s["version"], "1.67");
  EXPECT_EQ(s["station"]["port"], "/dev/ttyUSB0");
  EXPECT_TRUE(s["station"]["seconds_since_last_byte"].is_number());
  EXPECT_GT(s["station"]["bytes_read"].get<int64_t>(), 0);
  EXPECT_EQ(s["records"]["joints_decoded"], 1);
  EXPECT_GE(s["records"]["stored"]["sysdata"].get<int64_t>(), 1);  // the system-on record
  EXPECT_EQ(s["database"]["answered_last_cycle"], true);
  EXPECT_EQ(s["outbox"]["waiting"], 0);
  EXPECT_TRUE(s["clock"]["set_at"].is_string());

  StatusFiles::Prom p = files.prom();
  EXPECT_EQ(p.samples["qxgate_info{version=1.67}"], 1);
  EXPECT_EQ(p.samples["qxgate_station_link_up{port=/dev/ttyUSB0}"], 1);
  EXPECT_EQ(p.samples["qxgate_database_up{}"], 1);
  EXPECT_EQ(p.samples["qxgate_clock_source{source=ntp}"], 1);
  EXPECT_EQ(p.types["qxgate_records_stored"], "counter");
  EXPECT_EQ(p.types["qxgate_outbox_records_waiting"], "gauge");

  CommandResult c = files.command();
  EXPECT_EQ(c.exitCode, 0) << c.output;
  EXPECT_NE(c.output.find("link up on /dev/ttyUSB0"), std::string::npos) << c.output;

  // The adapter unplugged: written at once, and the command says why it fails.
  rig.station.closeMaster();
  ASSERT_TRUE(gw.waitForLine("Serial port error", kTimeout)) << gw.output();
  files.waitFor([](const json& j) { return j["station"]["link"] == "down"; }, 5s);
  EXPECT_EQ(files.prom().samples["qxgate_station_link_up{port=/dev/ttyUSB0}"], 0);
  c = files.command();
  EXPECT_EQ(c.exitCode, 1) << c.output;
  EXPECT_NE(c.output.find("NOT OK: station link down"), std::string::npos) << c.output;

  // Plugged in again (another pseudo-terminal under the same name).
  test::PtyPair station2;
  rig.root.symlink(station2.slavePath(), "/dev/ttyUSB0");
  ASSERT_EQ(station2.readFromGateway(2, kTimeout), "SW") << gw.output();
  files.waitFor([](const json& j) { return j["station"]["link"] == "up"; }, 5s);

  // The database refuses: records wait, the oldest grows older, and a
  // strict enough limit makes the command fail on it.
  proxy.setMode(test::FaultProxy::Mode::Refuse);
  ASSERT_TRUE(sendLines(station2, jointLines(2))) << gw.output();
  ASSERT_TRUE(gw.waitForLineContaining("kept in outbox, 1 waiting", kTimeout)) << gw.output();
  s = files.waitFor(
      [](const json& j) {
        return j["database"]["answered_last_cycle"] == false && j["outbox"]["waiting"] == 1;
      },
      kTickWait);
  ASSERT_TRUE(s["outbox"]["oldest_age_seconds"].is_number()) << s.dump(2);
  const double firstAge = s["outbox"]["oldest_age_seconds"];
  const std::string error = s["database"]["last_error"].get<std::string>();
  EXPECT_NE(gw.output().find(error + "\n"), std::string::npos)
      << "the status's error is not the text the log printed: " << error;
  s = files.waitFor(
      [&](const json& j) {
        return j["outbox"]["oldest_age_seconds"].is_number() &&
               j["outbox"]["oldest_age_seconds"].get<double>() >= firstAge + 5;
      },
      kTickWait);
  p = files.prom();
  EXPECT_EQ(p.samples["qxgate_database_up{}"], 0);
  EXPECT_EQ(p.samples["qxgate_outbox_records_waiting{}"], 1);
  EXPECT_GE(p.samples["qxgate_outbox_oldest_record_age_seconds{}"], firstAge + 5);
  c = files.command();
  EXPECT_EQ(c.exitCode, 0) << c.output;  // waiting, but not for 10 minutes
  c = files.command("--max-wait 3");
  EXPECT_EQ(c.exitCode, 1) << c.output;
  EXPECT_NE(c.output.find("1 records waiting for the database"), std::string::npos) << c.output;

  // Back: the outbox empties and the status says so.
  proxy.setMode(test::FaultProxy::Mode::Pass);
  ASSERT_TRUE(gw.waitForLineContaining("kept records delivered", kTimeout)) << gw.output();
  s = files.waitFor(
      [](const json& j) {
        return j["database"]["answered_last_cycle"] == true && j["outbox"]["waiting"] == 0;
      },
      kTickWait);
  EXPECT_TRUE(s["outbox"]["oldest_age_seconds"].is_null());
  EXPECT_EQ(s["records"]["stored"]["qxdata"], 2);
  EXPECT_EQ(s["database"]["last_error"], error);  // the last error stays to be read
  c = files.command("--max-wait 3");
  EXPECT_EQ(c.exitCode, 0) << c.output;

  // Bad usage is neither OK nor NOT OK.
  EXPECT_EQ(files.command("--max-wait soon").exitCode, 2);
}


// A box whose `date` may not set the clock, NTP answering: the status says
// the clock is unset and why, in each of its three forms.
TEST(StatusGateway, ClockThatDateCannotSetIsReportedUnsetWithTheReason) {
  test::JongodbServer db;
  ASSERT_TRUE(db.ok());
  test::StationRig rig(db.uri());
  rig.root.makeDir(kPromDirBoxPath);
  rig.date.failWith(1, "date: cannot set date: Operation not permitted");
  StatusFiles files(rig.root);
  test::GatewayProcess gw(rig.gatewayOptions());
  ASSERT_EQ(rig.station.readFromGateway(2, kTimeout), "SW") << gw.output();

  const std::string why =
      "date --set: exit status 1 (date: cannot set date: Operation not permitted)";
  json s = files.waitFor([](const json& j) { return j["clock"]["last_error"].is_string(); },
                         kTimeout);
  EXPECT_EQ(s["clock"]["source"], "unset");
  EXPECT_TRUE(s["clock"]["set_at"].is_null());
  EXPECT_EQ(s["clock"]["last_error"], why);
  EXPECT_TRUE(s["clock"]["last_error_at"].is_string());
  EXPECT_EQ(s["clock"]["set_failures"], 1);
  EXPECT_EQ(rig.date.calls().size(), 1u);

  StatusFiles::Prom p = files.prom();
  EXPECT_EQ(p.samples["qxgate_clock_source{source=unset}"], 1);
  EXPECT_EQ(p.samples["qxgate_clock_set_failures_total{}"], 1);
  EXPECT_EQ(p.types["qxgate_clock_set_failures"], "counter");

  CommandResult c = files.command();
  EXPECT_NE(c.output.find("clock     unset, failed set-ups: 1; last error at " +
                          s["clock"]["last_error_at"].get<std::string>() + ": " + why + "\n"),
            std::string::npos)
      << c.output;
}

}  // namespace
}  // namespace qx
