// Listing of the Linux input devices /dev/input/eventN, as sysfs shows them.
#pragma once

#include <vector>

#include "common/error.h"
#include "state/station_state.h"

namespace qx {

// At most this many devices are listed (event0 to event254).
inline constexpr int kMaxInputDevices = 255;

struct InputDeviceList {
  std::vector<InputDevice> devices;
  MaybeError error;
};

// Lists event0, event1, ... in order, stopping at the first N whose
// /sys/class/input/eventN/device/uevent cannot be read. Each device's name is
// the NAME= value of that file, without its surrounding quotes ("" when the
// file has none). Lists nothing and returns an error unless the process runs
// as the superuser, as opening the devices needs it.
InputDeviceList listInputDevices();

// True when the process runs with the superuser's rights (effective uid 0).
bool runningAsSuperuser();

}  // namespace qx
