// The database endpoint: MongoS.dat, read into mongoServerAddr.
#pragma once

namespace qx {

// Loads the endpoint file into mongoServerAddr (see endpoint.cpp).
void initWrite();

}  // namespace qx
