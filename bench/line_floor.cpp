// The least a gateway on this port can cost: the reference that
// bench/line_rate.py measures beside qxgate (--floor).
//
// It does only what no gateway can leave out: it opens the station's port
// under $QXGATE_ROOT as qxgate does (the same line settings: a read returns
// once 4 bytes wait), stores one document with a fresh database client from
// MongoS.dat (so the database driver, its TLS and login libraries are loaded
// and used once), sends the wake command, and then reads the port into a
// 2048-byte buffer for ever, looking at nothing. Its CPU at line rate is one
// blocking read per station line; its peak RSS is the process, the C++
// runtime and the driver.
//
// Built with QX_FLOOR_WAIT (line_floor_wait), each read is the gateway's own
// bounded read (the port's readWithin() with the gateway's quiet-line limit;
// a read that ends quiet is simply made again). What it costs beyond
// line_floor is that way of waiting; what qxgate costs beyond it is qxgate's
// own work on each chunk.
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/sandbox.h"
#include "common/settings.h"
#include "serial/serial.h"
#include "supervisor/serial_link.h"

namespace {

bool storeOneDocument(const std::string& uri) {
  bson_error_t err;
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri.c_str(), &err);
  if (parsed == nullptr) return false;
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(parsed, &err);
  mongoc_uri_destroy(parsed);
  if (client == nullptr) return false;
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "logdata", "floor");
  bson_t* doc = BCON_NEW("solderevent", BCON_UTF8("PS"));
  bool ok = mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &err);
  bson_destroy(doc);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  return ok;
}

}  // namespace

int main() {
  std::string uri;
  std::getline(std::ifstream(qx::rootPath("/media/data/MongoS.dat")), uri);
  mongoc_init();
  if (!storeOneDocument(uri)) std::fprintf(stderr, "line_floor: the document was not stored\n");

  qx::serial::OpenOptions o = qx::portTable()[0];  // /dev/ttyUSB0, the gateway's own settings
  o.PortName = qx::rootPath(o.PortName);
  qx::serial::OpenResult port = qx::serial::Open(o);
  if (!port.stream) {
    std::fprintf(stderr, "line_floor: %s\n", port.error->message.c_str());
    return 1;
  }
  const uint8_t wake = qx::kWakeCommand;
  port.stream->write(&wake, 1);
  uint8_t buf[2048];
  for (;;) {
#ifdef QX_FLOOR_WAIT
    qx::ByteStream::ReadResult r =
        port.stream->readWithin(buf, sizeof buf, qx::settings().lineQuietInterval);
    if (r.count == 0 && !r.error) continue;
#else
    qx::ByteStream::ReadResult r = port.stream->read(buf, sizeof buf);
#endif
    if (r.count == 0) return 0;
  }
}
