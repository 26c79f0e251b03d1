/*
 * Finds the input devices by probing sysfs numbers upwards from 0 and takes each name from the
 * device's uevent text. The first gap ends the listing: with event0, event1 and event3 present,
 * event3 is not listed.
 */
#include "peripherals/input_devices.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "common/sandbox.h"
#include "peripherals/text_file.h"

namespace qx {
namespace {

// The NAME= value of a device's uevent text; the kernel writes it quoted.
std::string deviceName(std::string_view uevent) {
  constexpr std::string_view kKey = "NAME=";
  size_t pos = 0;
  while (pos < uevent.size()) {
    size_t end = uevent.find('\n', pos);
    if (end == std::string_view::npos) end = uevent.size();
    std::string_view line = uevent.substr(pos, end - pos);
    if (line.substr(0, kKey.size()) == kKey) {
      std::string_view value = line.substr(kKey.size());
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    pos = end + 1;
  }
  return {};
}

}  // namespace

bool runningAsSuperuser() {
  return ::geteuid() == 0;
}

InputDeviceList listInputDevices() {
  InputDeviceList out;
  if (!runningAsSuperuser()) {
    out.error = Error{"input devices: superuser rights needed"};
    return out;
  }
  for (int32_t n = 0; n < kMaxInputDevices; ++n) {
    std::string boxPath = "/sys/class/input/event" + std::to_string(n) + "/device/uevent";
    TextFileRead uevent = readTextFile(rootPath(boxPath), boxPath);
    // A failed read is the normal end of the listing, so it leaves out.error unset.
    if (uevent.error) break;
    out.devices.push_back(InputDevice{n, deviceName(uevent.text)});
  }
  return out;
}

}  // namespace qx
