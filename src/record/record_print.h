// The record print form, written before a document is stored.
#pragma once

#include <string>

#include "record/records.h"

namespace qx {

// "{" + every field's value in field order, joined by single blanks + "}".
// Texts as they are (an empty one leaves two blanks in a row), integers in
// decimal, the time stamp as "2020-12-14 13:30:00 +0000 UTC".
std::string printForm(const FieldList& fields);

// Prints "itemWrite = <print form>\n".
void printRecord(const FieldList& fields);

}  // namespace qx
