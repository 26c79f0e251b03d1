#include "record/record_bson.h"

#include <cctype>

#include "record/utf8_repair.h"

namespace qx {
namespace {

std::string lowerCase(const char* name) {
  std::string s = name;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

EncodedRecord encodeRecord(const FieldList& fields) {
  EncodedRecord out;
  bson_oid_init(&out.id, nullptr);
  bson_t* d = out.doc.get();
  BSON_APPEND_OID(d, "_id", &out.id);
  for (const auto& f : fields) {
    std::string key = lowerCase(f.name);
    if (auto* s = std::get_if<std::string>(&f.value)) {
      std::string text = toValidUtf8(*s);
      bson_append_utf8(d, key.c_str(), -1, text.data(), static_cast<int>(text.size()));
    } else if (auto* i = std::get_if<int32_t>(&f.value)) {
      bson_append_int32(d, key.c_str(), -1, *i);
    } else {
      bson_append_date_time(d, key.c_str(), -1, toBsonMillis(std::get<RecordTime>(f.value)));
    }
  }
  return out;
}

std::string objectIdText(const bson_oid_t& id) {
  char hex[25];
  bson_oid_to_string(&id, hex);
  return std::string("ObjectID(\"") + hex + "\")";
}

}  // namespace qx
