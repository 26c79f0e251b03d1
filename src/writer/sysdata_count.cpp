// getSysdataRecordCount: how many system records of one box are stored.
#include <limits>
#include <string>

#include "common/log.h"
#include "mongo/cycle.h"
#include "record/bson_ptr.h"
#include "record/utf8_repair.h"
#include "writer/writers.h"

namespace qx {

int32_t getSysdataRecordCount(const std::string& macval) {
  int64_t count = 0;
  runCycle(
      kSysdataCountCycle,
      [&](Cycle& cycle) {
        // {"macaddress": {"$eq": macval}}, the value as the records store it.
        std::string mac = toValidUtf8(macval);
        BsonPtr filter;
        bson_t eq;
        BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "macaddress", &eq);
        bson_append_utf8(&eq, "$eq", -1, mac.data(), static_cast<int>(mac.size()));
        bson_append_document_end(filter.get(), &eq);
        const CountResult n = cycle.count(filter.get());
        count = n.count;
        logLine("count of documents containing macval: ", macval, ":  ", count);
        if (n.error) logLine(n.error->message);
      },
      macval);
  return count > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                     : static_cast<int32_t>(count);
}

}  // namespace qx
