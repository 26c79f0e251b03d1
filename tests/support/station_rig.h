// The surroundings of the real binary in a test: a sandbox root whose
// MongoS.dat names the given database and whose Time.dat says UTC, a
// pseudo-terminal station on /dev/ttyUSB0, an SNTP responder giving this
// machine's time and a `date` stand-in.
//
// Usage:
//   test::JongodbServer db;
//   test::StationRig rig(db.uri());
//   test::GatewayProcess gw(rig.gatewayOptions());
//   ASSERT_EQ(rig.station.readFromGateway(2, 30s), "SW") << gw.output();
#pragma once

#include <string>

#include "support/date_shim.h"
#include "support/gateway_process.h"
#include "support/pty_pair.h"
#include "support/sandbox_root.h"
#include "support/sntp_responder.h"

namespace qx::test {

class StationRig {
 public:
  explicit StationRig(const std::string& mongoUri);

  // Runs the binary under `root`, asking `ntp` for the time, with the stand-in
  // `date` first on its PATH.
  GatewayOptions gatewayOptions() const;

  SntpResponder ntp;
  DateShim date;
  SandboxRoot root;
  PtyPair station;
};

}  // namespace qx::test
