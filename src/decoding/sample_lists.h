// The joint's sample lists (tip temperatures per port, power).
#pragma once

#include <string>

#include "common/line_path.h"
#include "state/sample_list.h"

namespace qx {

// Appends `sample`; past kMaxJointSamples the oldest entry is dropped.
// REQUIRES: the state lock is held.
QX_LINE_PATH void appendSample(SampleList& samples, std::string sample);

}  // namespace qx
