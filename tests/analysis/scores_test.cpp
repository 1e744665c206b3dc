#include "analysis/scores.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Scores, SuggestedStrength) {
  const struct {
    double shakiness;
    int strength;
  } cases[] = {{0.0, 2},  {0.04, 2},      {0.24, 2},      {0.25, 3},  {0.5, 5},
               {0.55, 6}, {0.9499, 9},    {1.0, 10},      {7.0, 10},  {-3.0, 2},
               {NAN, 2},  {INFINITY, 10}, {-INFINITY, 2}, {1e300, 10}};
  for (const auto& c : cases) EXPECT_EQ(suggested_strength(c.shakiness), c.strength) << c.shakiness;
}

}  // namespace
