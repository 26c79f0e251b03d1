#include "state/sample_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>

namespace qx {
namespace {

using ::testing::ElementsAreArray;

// The list must read as a deque would through any mix of appends, drops of
// the oldest and clears: the drops close up the array in steps, and a slip in
// the offset shows as a wrong, lost or repeated sample.
TEST(SampleList, ReadsAsADequeThroughAppendsDropsAndClears) {
  std::mt19937 rng(7);
  SampleList list;
  std::deque<std::string> model;
  uint32_t next = 0;
  for (int step = 0; step < 20'000; ++step) {
    uint32_t roll = rng() % 100;
    if (roll < 60 || model.empty()) {
      // Every fifth sample is too long to live inside the string itself.
      std::string sample = std::to_string(next++);
      if (next % 5 == 0) sample += std::string(40, 'x');
      list.push_back(sample);
      model.push_back(sample);
    } else if (roll < 99) {
      list.pop_front();
      model.pop_front();
    } else {
      list.clear();
      model.clear();
    }
    ASSERT_EQ(list.size(), model.size()) << "step " << step;
    ASSERT_EQ(list.empty(), model.empty());
    if (!model.empty()) {
      ASSERT_EQ(list.front(), model.front());
      ASSERT_EQ(list.back(), model.back());
      ASSERT_EQ(list[model.size() / 2], model[model.size() / 2]);
    }
  }
  EXPECT_THAT(list, ElementsAreArray(model));
}

// A bounded list in steady overflow, as a joint that never ends keeps it:
// always the newest `bound` samples, in order, across several rounds of the
// dropped ones leaving the array.
TEST(SampleList, HoldsTheNewestSamplesWhenDroppingOnePerAppend) {
  constexpr size_t bound = 100;
  SampleList list;
  for (int i = 0; i < 1000; ++i) {
    while (list.size() >= bound) list.pop_front();
    list.push_back(std::to_string(i));
  }
  ASSERT_EQ(list.size(), bound);
  for (size_t k = 0; k < bound; ++k) EXPECT_EQ(list[k], std::to_string(900 + k));
  list.clear();
  EXPECT_TRUE(list.empty());
  list = {"1", "2"};
  EXPECT_THAT(list, ElementsAreArray({"1", "2"}));
}

}  // namespace
}  // namespace qx
