// Fuzz target over the decode path: the input is the station's byte stream,
// cut into reads at points the fuzzer chooses; each read is zero-filled to the
// loop's 2048-byte buffer and goes, with where that fill begins, through the
// stage-1 hand-off, stream clean-up, dispatch, the handlers and message
// assembly. The record writers are bound to checks: every joint message is
// compact JSON with the thirteen fields in order, and what decoding holds
// stays within its bounds.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/log.h"
#include "decoding/decoding_bounds.h"
#include "decoding/p29_status_text.h"
#include "decoding/record_writers.h"
#include "decoding/stream_cleanup.h"
#include "state/station_state.h"
#include "supervisor/acquisition_loop.h"

namespace {

constexpr const char* kFields[] = {
    "Cartridge",       "TipInUse",        "Power",      "IdlePower",    "IdleTemp",
    "TipTemperature",  "TemperatureUnit", "JointCount", "SerialNumber", "LotCode",
    "SolderingStatus", "SolderEvent",     "SystemError"};

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "decode_fuzz: %s: %.300s\n", what, detail.c_str());
  std::abort();
}

// The event writer's stand-in: takes the message out of the slot as writeDB
// does, and checks it.
void checkJointMessage() {
  std::string text;
  {
    std::lock_guard<std::mutex> lk(qx::stateLock());
    text = std::exchange(qx::state().sendDataToServer, qx::kEmpty);
  }
  if (text == qx::kEmpty) fail("a joint end left no message in the slot", text);
  auto j = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) fail("message is not valid JSON", text);
  if (!j.is_object() || j.size() != std::size(kFields)) fail("message is not 13 fields", text);
  size_t i = 0;
  for (const auto& [key, value] : j.items()) {
    if (key != kFields[i++]) fail("field out of order", key);
    if (!value.is_string()) fail("field is not a text", key);
  }
  if (j.dump() != text) fail("message is not compact JSON", text);
}

void checkStatusChange() {
  std::string raw;
  {
    std::lock_guard<std::mutex> lk(qx::stateLock());
    raw = qx::state().rawP29Value;
  }
  if (raw.size() != 10) fail("status value of another width", raw);
  (void)qx::getP29tatus(raw);
}

void freeSlot() {
  std::lock_guard<std::mutex> lk(qx::stateLock());
  qx::state().sendDataToServer = qx::kEmpty;
}

void checkBounds() {
  const qx::StationState& s = qx::state();
  if (s.consolString.size() > qx::kMaxCarriedTextBytes + qx::kReadBufferSize) {
    fail("carried text past its bound", std::to_string(s.consolString.size()));
  }
  for (const auto* list : {&s.tempSliceA, &s.tempSliceB, &s.powerSlice}) {
    if (list->size() > qx::kMaxJointSamples) fail("sample list past its bound", "");
    for (const std::string& sample : *list) {
      if (sample.size() > qx::kMaxStationValueBytes) fail("sample past its bound", sample);
    }
  }
  for (const std::string* t : {&s.rcvdQXmessage.TipTemperature, &s.rcvdQXmessage.JointCount,
                               &s.jointCountA, &s.jointCountB, &s.tipTempA, &s.tipTempB}) {
    if (t->size() > qx::kMaxStationValueBytes) fail("value past its bound", *t);
  }
}

// As the station loop hands a read over: the buffer filled with NUL bytes,
// and where that fill begins.
void handRead(std::string read) {
  const size_t fillFrom = std::min(read.size(), qx::kReadBufferSize);
  read.resize(qx::kReadBufferSize, '\0');
  qx::handOffToStage1(std::move(read), fillFrom);
  qx::processvalues();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx::setLogSink([](std::string_view) {});
  qx::recordWriters().writeDB = checkJointMessage;
  qx::recordWriters().writeP29 = checkStatusChange;
  qx::recordWriters().writeDualPacket = freeSlot;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::resetStationStateForTest();
  FuzzedDataProvider input(data, size);
  while (input.remaining_bytes() > 0) {
    // Cut lengths come from the end of the input, the bytes read from its start.
    size_t n = input.ConsumeIntegralInRange<size_t>(1, qx::kReadBufferSize);
    handRead(input.ConsumeBytesAsString(n));
  }
  handRead("P");  // a last message start dispatches what is carried
  checkBounds();
  return 0;
}
