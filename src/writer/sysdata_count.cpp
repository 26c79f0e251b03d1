// getSysdataRecordCount: how many system records of one box are stored.
#include <limits>
#include <mutex>
#include <string>

#include "common/log.h"
#include "mongo/clock_check.h"
#include "mongo/cycle.h"
#include "mongo/status_notes.h"
#include "record/utf8_repair.h"
#include "writer/writers.h"
#include "state/station_state.h"

namespace qx {

int32_t getSysdataRecordCount(const std::string& macval) {
  clockCheck();
  logLine("getSysdataRecordCount() with macaddress: ", macval);
  std::string addr;
  {
    std::lock_guard<std::mutex> lk(stateLock());
    addr = state().mongoServerAddr;
  }
  ClientOrError c = createClient(addr, systemCycleDeadlines());
  logLine("New Client created");
  if (c.error) logLine("error connecting in getSysdataRecordCount(): ", c.error->message);
  logLine("Opened database collection");

  int64_t count = 0;
  MaybeError error;
  if (c.client) {
    CollectionPtr coll = openCollection(c.client.get(), kDatabase, kSystemCollection);
    // {"macaddress": {"$eq": macval}}, the value as the records store it.
    std::string mac = toValidUtf8(macval);
    BsonPtr filter;
    bson_t eq;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "macaddress", &eq);
    bson_append_utf8(&eq, "$eq", -1, mac.data(), static_cast<int>(mac.size()));
    bson_append_document_end(filter.get(), &eq);
    bson_error_t err{};
    int64_t n =
        mongoc_collection_count_documents(coll.get(), filter.get(), nullptr, nullptr, nullptr, &err);
    if (n < 0) {
      error = clientError(c.client.get(), err);
    } else {
      count = n;
    }
  }
  noteCountOutcome(c, error);
  logLine("count of documents containing macval: ", macval, ":  ", count);
  if (error) logLine(error->message);
  c.client.reset();  // disconnect
  return count > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                     : static_cast<int32_t>(count);
}

}  // namespace qx
