#include "decoding/message_assembly.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "decoding/byte_text.h"
#include "state/station_state.h"

namespace qx {

namespace {

// True when the general rule below would give just the elements joined by
// commas in brackets: no element is empty or holds white space (ASCII, or
// any byte that may begin a Unicode space) or a bracket.
bool isPlainList(const SampleList& samples) {
  for (const std::string& e : samples) {
    if (e.empty()) return false;
    for (char ch : e) {
      auto c = static_cast<unsigned char>(ch);
      if (c == ' ' || (c >= '\t' && c <= '\r') || c == '[' || c == ']' || c >= 0x80) return false;
    }
  }
  return true;
}

}  // namespace

std::string listText(const SampleList& samples) {
  if (isPlainList(samples)) {
    std::string out = "[";
    for (const std::string& e : samples) {
      if (out.size() > 1) out += ',';
      out += e;
    }
    out += ']';
    return out;
  }

  std::string joined = "[";
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += samples[i];
  }
  joined += ']';

  // The words between runs of white space, joined by commas.
  std::string words;
  std::string_view rest = joined;
  while (true) {
    while (size_t n = whiteSpaceLengthAtFast(rest, 0)) rest.remove_prefix(n);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size() && whiteSpaceLengthAtFast(rest, end) == 0) ++end;
    if (!words.empty()) words += ',';
    words.append(rest.substr(0, end));
    rest.remove_prefix(end);
  }

  std::string_view inner = words;
  while (!inner.empty() && (inner.front() == '[' || inner.front() == ']')) inner.remove_prefix(1);
  while (!inner.empty() && (inner.back() == '[' || inner.back() == ']')) inner.remove_suffix(1);
  return "[" + std::string(inner) + "]";
}

namespace {

// The port's value by TipInUse: `a` for "A", `b` for "B", else none.
template <class T>
const T* portValue(const QXMessage& m, const T& a, const T& b) {
  if (m.TipInUse == "A") return &a;
  if (m.TipInUse == "B") return &b;
  return nullptr;
}

std::string_view textOrNone(const std::string* v) { return v ? std::string_view(*v) : kNone; }

std::string listTextOrNone(const SampleList* v) { return v ? listText(*v) : std::string(kNone); }

// The source "current": the field's own value in rcvdQXmessage.
struct Current {};
std::string_view sourced(const std::string& current, Current) { return current; }
std::string_view sourced(const std::string&, std::string_view value) { return value; }

// The message text: compact JSON in field order. Invalid UTF-8 is scrubbed
// byte by byte first (the JSON library's own replacement would merge a broken
// sequence into one character); the library's replace mode stays as a
// guarantee that dump() never throws.
std::string assembleMessage() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto& fields = j.get_ref<nlohmann::ordered_json::object_t&>();
  {
    std::lock_guard<std::mutex> lk(stateLock());
    const StationState& s = state();
    const QXMessage& m = s.rcvdQXmessage;
    // The sources of QX_MESSAGE_FIELDS (record/fields.h).
#define QX_SOURCE_current Current{}
#define QX_SOURCE_text(v) s.v
#define QX_SOURCE_list(v) listText(s.v)
#define QX_SOURCE_port(v) textOrNone(portValue(m, s.v##A, s.v##B))
#define QX_SOURCE_portList(v) listTextOrNone(portValue(m, s.v##A, s.v##B))
#define QX_PUT(F, start, source) put(#F, sourced(m.F, QX_SOURCE_##source));
#define QX_COUNT(F, start, source) +1
    fields.reserve(0 QX_MESSAGE_FIELDS(QX_COUNT));
    auto put = [&fields](const char* key, std::string_view value) {
      // The keys are distinct: append without the map's lookup.
      fields.emplace_back(key, replaceInvalidUtf8(value));
    };
    QX_MESSAGE_FIELDS(QX_PUT)
#undef QX_COUNT
#undef QX_PUT
#undef QX_SOURCE_portList
#undef QX_SOURCE_port
#undef QX_SOURCE_list
#undef QX_SOURCE_text
#undef QX_SOURCE_current
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void createMessageJSON() {
  sendMessageQueue(assembleMessage(), runtime().messagePad, runtime().block);
}

void sendMessageQueue(const std::string& msg, TextQueue& messagePad, Semaphore& block) {
  logLine("Writing message");
  block.take();
  messagePad.push(msg);
  if (messagePad.size() >= 1) {
    std::string head = messagePad.pop();
    std::lock_guard<std::mutex> lk(stateLock());
    std::string& slot = state().sendDataToServer;
    if (slot == kEmpty) slot = std::move(head);
  }
  block.give();
}

}  // namespace qx
