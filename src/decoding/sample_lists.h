// The joint's sample lists (tip temperatures per port, power).
#pragma once

#include <deque>
#include <string>

namespace qx {

// Appends `sample`; past kMaxJointSamples the oldest entry is dropped.
// REQUIRES: the state lock is held.
void appendSample(std::deque<std::string>& samples, std::string sample);

}  // namespace qx
