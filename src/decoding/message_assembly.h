// Message assembly: a finished joint frozen into one JSON text in the
// hand-off slot sendDataToServer, for writeDB to store.
#pragma once

#include <string>

#include "common/text_queue.h"
#include "state/sample_list.h"

namespace qx {

// A sample list as one bracketed, comma-separated text without blanks:
// {"350","352","355"} -> "[350,352,355]", {} -> "[]". Elements are split at
// white space inside them too, and brackets at either end of the joined text
// are dropped before the outer pair is added.
std::string listText(const SampleList& samples);

// Builds the joint's message from rcvdQXmessage, the sample lists and the idle
// values (the port's by TipInUse "A"/"B", else "NONE"), as compact JSON with
// the thirteen fields in QXMessage order, every byte that is not valid UTF-8
// written as U+FFFD. Hands it over with sendMessageQueue(messagePad, block).
void createMessageJSON();

// Prints "Writing message"; then, holding `block`, appends `msg` to
// `messagePad`, takes the head back and stores it in the slot when the slot is
// "EMPTY" (otherwise the message is dropped). The queue is empty afterwards.
void sendMessageQueue(const std::string& msg, TextQueue& messagePad, Semaphore& block);

}  // namespace qx
