// Program entry: the start-up sequence, then the acquisition loop for ever.
#pragma once

namespace qx {

void runGateway();

}  // namespace qx
