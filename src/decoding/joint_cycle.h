// The joint cycle (P01): a start clears the joint's samples, an end sets the
// event code and hands the joint to the event record.
#pragma once

#include <string_view>

namespace qx {

// `msgByte`: 8 characters; the last five are the pattern 00001 (start),
// 00010, 00110, 01010 or 10010 (end: event code "3", "5", "51", "52"). Any
// other value of 8 characters only sets SolderingStatus "false"; another
// length does nothing. At an end calls createMessageJSON, then writeDB.
void processP01(std::string_view msgByte);

// The station's line broke: the samples are emptied, so that the next joint
// starts from none. When a joint was in progress (a start and no end since),
// prints "Station link lost: joint in progress dropped (<n> samples)", n the
// length of its longest sample list, and counts it on the status board.
// Main thread only; REQUIRES: the state lock is not held.
void dropJointAtLinkLoss();

}  // namespace qx
