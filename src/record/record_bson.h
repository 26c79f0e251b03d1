// The document encoding shared by every stored record.
#pragma once

#include <bson/bson.h>

#include <string>

#include "record/bson_ptr.h"
#include "record/records.h"

namespace qx {

struct EncodedRecord {
  BsonPtr doc;
  bson_oid_t id;  // the "_id" placed first in doc
};

// One BSON document: "_id" (a new ObjectId made here) first, then each field
// in order under its stored key; texts as UTF-8 strings (ill-formed
// bytes become U+FFFD), integers as int32, the time stamp as a UTC datetime.
EncodedRecord encodeRecord(const FieldList& fields);

// The printed form of an inserted id: ObjectID("<24 lower-case hex digits>").
std::string objectIdText(const bson_oid_t& id);

}  // namespace qx
