#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/sandbox.h"
#include "peripherals/barcode_scanner.h"
#include "peripherals/input_devices.h"
#include "peripherals/text_file.h"
#include "state/station_state.h"

namespace qx {
namespace {

// Scanner threads started so far. A thread ends when its device goes; the
// finished ones are joined when the next one starts, so a box that sees its
// scanner unplugged and plugged again for months keeps only one or two.
struct ScannerThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

std::mutex& threadsMutex() {
  static std::mutex m;
  return m;
}

std::vector<ScannerThread>& threads() {
  static std::vector<ScannerThread> t;
  return t;
}

void startScannerThread() {
  std::lock_guard<std::mutex> lk(threadsMutex());
  auto& all = threads();
  for (auto it = all.begin(); it != all.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = all.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  all.push_back(ScannerThread{std::thread([finished] {
                                InitBarcodeScanner();
                                finished->store(true);
                              }),
                              finished});
}

std::vector<std::string_view> splitAll(std::string_view line, char sep) {
  std::vector<std::string_view> parts;
  for (size_t pos = 0;;) {
    size_t end = line.find(sep, pos);
    if (end == std::string_view::npos) {
      parts.push_back(line.substr(pos));
      return parts;
    }
    parts.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
}

// Examines the uevent file of the device's parent (the HID device). Returns
// true when a line reads DRIVER=hid-generic, after logging the match.
bool parentIsHidGeneric(const InputDevice& dev) {
  std::string myFileLocation =
      "/sys/class/input/event" + std::to_string(dev.number) + "/device/device/uevent";
  TextFileRead uevent = readTextFile(rootPath(myFileLocation), myFileLocation);
  if (uevent.error) {
    logText("error in Open() " + uevent.error->message + "\n");
    return false;
  }
  std::string_view text = uevent.text;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> parts = splitAll(text.substr(pos, end - pos), '=');
    if (parts.size() >= 2 && parts[0] == "DRIVER" && parts[1] == "hid-generic") {
      logLine("first: ", parts[0], "second: ", parts[1], "\n");
      logLine("Id->", dev.number, "Device->", dev.name);
      return true;
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace

void scannerDiscovery() {
  StationState& s = state();
  s.devs = listInputDevices().devices;  // a listing error leaves the list empty

  bool searching;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    searching = !s.devs.empty() && !s.scanDetected;
    if (s.devs.empty()) s.scanDetected = false;
  }
  if (!searching) return;

  for (const InputDevice& dev : s.devs) {
    if (!parentIsHidGeneric(dev)) continue;
    std::lock_guard<std::mutex> lk(stateLock());
    s.rdscan = dev;  // several matches: the last one listed wins
    s.barcodeScannerInstalled = true;
  }

  std::optional<InputDevice> bound;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    if (!s.barcodeScannerInstalled) return;
    bound = s.rdscan;
    s.scanDetected = true;
  }
  if (bound) {
    logLine("Scanner key reader on", "/dev/input/event" + std::to_string(bound->number),
            bound->name);
  }
  startScannerThread();
}

void joinScannerThreadsForTest() {
  std::vector<ScannerThread> toJoin;
  {
    std::lock_guard<std::mutex> lk(threadsMutex());
    toJoin.swap(threads());
  }
  for (auto& t : toJoin) t.thread.join();
}

}  // namespace qx
