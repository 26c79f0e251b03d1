// Parameter dispatch: each candidate message of a batch is split into its
// code and value and routed to the handler of that code, in batch order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/line_path.h"

namespace qx {

// Handles every message of `splitrev` in order, then applies the
// tip-temperature sanity rule once. A message is "code:value[:ignored]";
// messages without a colon and codes outside the table are skipped without
// output. Prints "Value of P39 is <value>" before each P39. Runs on the main
// thread; the record writers that handlers call run inside this call.
QX_LINE_PATH void processPvalues(const std::vector<std::string>& splitrev);

// Routes one message (no tip-temperature rule). Exposed for the benchmark
// and tests of single messages.
QX_LINE_PATH void dispatchMessage(std::string_view message);

// After a batch: a TipTemperature outside -1..2000 (as a number) becomes "-1".
QX_LINE_PATH void applyTipTemperatureRule();

}  // namespace qx
