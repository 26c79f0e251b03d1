/*
 * Fills the sandbox with the files and the station link that the gateway binary starts from, then
 * packs root, time server and PATH prefix into its launch options.
 */
#include "support/station_rig.h"

#include <chrono>

namespace qx::test {

StationRig::StationRig(const std::string& mongoUri) {
  ntp.setServerTime(std::chrono::system_clock::now());
  root.writeFile("/media/data/MongoS.dat", mongoUri + "\n");
  root.writeFile("/media/data/Time.dat", "\"UTC+0\"\n");
  root.symlink(station.slavePath(), "/dev/ttyUSB0");
}

GatewayOptions StationRig::gatewayOptions() const {
  return {.env = {{"QXGATE_ROOT", root.path()}, {"QXGATE_NTP_SERVER", ntp.address()}},
          .pathPrefix = date.dir()};
}

}  // namespace qx::test
