/*
 * Builds the stored BSON form of a record under a fresh ObjectId, and keeps that id beside the
 * document so that a caller can print it without reading the document back.
 */
#include "record/record_bson.h"

#include "record/utf8_repair.h"

namespace qx {

EncodedRecord encodeRecord(const FieldList& fields) {
  EncodedRecord out;
  bson_oid_init(&out.id, nullptr);
  bson_t* d = out.doc.get();
  BSON_APPEND_OID(d, "_id", &out.id);
  for (const auto& f : fields) {
    const char* key = f.key;
    if (auto* s = std::get_if<std::string>(&f.value)) {
      std::string text = toValidUtf8(*s);
      // The explicit length keeps a text with a NUL byte whole; -1 makes the key end at its NUL.
      bson_append_utf8(d, key, -1, text.data(), static_cast<int>(text.size()));
    } else if (auto* i = std::get_if<int32_t>(&f.value)) {
      bson_append_int32(d, key, -1, *i);
    } else {
      bson_append_date_time(d, key, -1, toBsonMillis(std::get<RecordTime>(f.value)));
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
