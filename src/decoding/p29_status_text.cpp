/*
 * Builds the text by appending each name with its own comma and cutting the last one, so
 * "0100001000" gives "ON,OPEN,TEMP". The length check comes first because the indexing after it is
 * unchecked.
 */
#include "decoding/p29_status_text.h"

namespace qx {

std::string getP29tatus(std::string_view stval) {
  if (stval.size() < 9) return "";
  auto raised = [&](size_t pos) { return stval[pos] == '1'; };
  std::string text = stval[0] == '1' ? "SLEEP," : stval[0] == '0' ? "ON," : "";
  if (raised(1)) text += "OPEN,";
  if (raised(2)) text += "ESD,";
  if (raised(3) || raised(6)) text += "TEMP,";
  if (raised(4)) text += "CAL,";
  if (raised(5) || raised(7)) text += "LOAD,";
  if (raised(8)) text += "NCC,";
  if (!text.empty() && text.back() == ',') text.pop_back();
  return text;
}

}  // namespace qx
