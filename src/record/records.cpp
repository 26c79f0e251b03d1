/*
 * Expands each record's field list into Field entries, copying the member values in declared
 * order.
 */
#include "record/records.h"

namespace qx {

#define QX_FIELD_OF(F, key, kind, ...) {#F, key, r.F},

FieldList fieldsOf(const Item& r) { return {QX_ITEM_FIELDS(QX_FIELD_OF)}; }

FieldList fieldsOf(const SysStat& r) { return {QX_SYSSTAT_FIELDS(QX_FIELD_OF)}; }

#undef QX_FIELD_OF

}  // namespace qx
