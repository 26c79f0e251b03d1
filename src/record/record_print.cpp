/*
 * Builds the one-line text of a record from its values alone, without names or keys, and logs it.
 */
#include "record/record_print.h"

#include "common/log.h"

namespace qx {
namespace {

std::string valueText(const FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int32_t>(&v)) return std::to_string(*i);
  return formatRecordTime(std::get<RecordTime>(v));
}

}  // namespace

std::string printForm(const FieldList& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    // The blank goes before each value but the first, so 5 and 7 print as {5 7}.
    if (i > 0) out += ' ';
    out += valueText(fields[i].value);
  }
  out += '}';
  return out;
}

void printRecord(const FieldList& fields) { logText("itemWrite = " + printForm(fields) + "\n"); }

}  // namespace qx
