// The stored records: `Item` (a solder event, collection "qxdata") and
// `SysStat` (a system record, collection "sysdata"), made from their field
// lists in record/fields.h. Field order is the stored order; fieldsOf() gives
// each record's fields with their declared names, stored keys and values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "record/fields.h"
#include "record/record_time.h"
#include "record/text_to_int.h"

namespace qx {

enum class FieldKind { Text, Int32, Time };

template <FieldKind K>
struct FieldTypeOf;
template <>
struct FieldTypeOf<FieldKind::Text> {
  using type = std::string;
};
template <>
struct FieldTypeOf<FieldKind::Int32> {
  using type = int32_t;
};
template <>
struct FieldTypeOf<FieldKind::Time> {
  using type = RecordTime;
};
template <FieldKind K>
using FieldType = typename FieldTypeOf<K>::type;

// A field's value from its source: a text as it is, an integer from a text
// by the text-to-integer rule, the time stamp as it is.
template <FieldKind K, class Source>
FieldType<K> fieldValue(Source&& source) {
  if constexpr (K == FieldKind::Int32) {
    return textToInt32(std::string_view(source));
  } else {
    return FieldType<K>(std::forward<Source>(source));
  }
}

// In an expansion of a field list: `yes` for a field of kind Time (the
// record time stamp, which a writer takes after its reading of the station
// state), `no` for the others.
#define QX_IF_TIME(kind, yes, no) QX_IF_TIME_##kind(yes, no)
#define QX_IF_TIME_Time(yes, no) yes
#define QX_IF_TIME_Text(yes, no) no
#define QX_IF_TIME_Int32(yes, no) no

#define QX_DECLARE_FIELD(F, key, kind, ...) FieldType<FieldKind::kind> F{};

struct Item {
  QX_ITEM_FIELDS(QX_DECLARE_FIELD)
};

struct SysStat {
  QX_SYSSTAT_FIELDS(QX_DECLARE_FIELD)
};

#undef QX_DECLARE_FIELD

using FieldValue = std::variant<std::string, int32_t, RecordTime>;

struct Field {
  const char* name;  // the declared field name, e.g. "PCBNo"
  const char* key;   // the stored key, e.g. "pcbno"
  FieldValue value;
};

using FieldList = std::vector<Field>;

// The record's fields in declared order.
FieldList fieldsOf(const Item& item);
FieldList fieldsOf(const SysStat& stat);

}  // namespace qx
