// The USB barcode scanner: found among the input devices by its parent's
// "hid-generic" driver, read by a thread of its own that turns key releases
// into board numbers (unitArrivedId).
#pragma once

#include <linux/input.h>

#include <string>

namespace qx {

// Step 1 of every acquisition pass, main thread only. Lists the input devices
// into devs; while scanDetected is false and devices are present, binds
// rdscan to the last device whose parent's driver is "hid-generic" and, once
// any scanner has been found since start-up (barcodeScannerInstalled), sets
// scanDetected and starts the scanner thread. An empty device list clears
// scanDetected, so the search starts again when devices come back.
void scannerDiscovery();

// Body of the scanner thread. Ends at once unless scanDetected is set; else
// reads the events of rdscan until its device fails or goes, and never
// changes scanDetected.
void InitBarcodeScanner();

// One event of the scanner thread. Only key releases count: "ENTER" completes
// the code collected in `inputString` (unitArrivedId takes it without
// "L_SHIFT", unless it is empty), any other key appends its name.
void handleScannerEvent(const input_event& ev, std::string& inputString);

// Tests only: joins every scanner thread started so far. REQUIRES: each of
// their devices has ended (e.g. the FIFO's writer has closed), or the call
// waits until it does.
void joinScannerThreadsForTest();

}  // namespace qx
