/*
 * Makes room at the front before appending, so the newest samples are the ones kept.
 */
#include "decoding/sample_lists.h"

#include "decoding/decoding_bounds.h"

namespace qx {

void appendSample(SampleList& samples, std::string sample) {
  while (samples.size() >= kMaxJointSamples) samples.pop_front();
  samples.push_back(std::move(sample));
}

}  // namespace qx
