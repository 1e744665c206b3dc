// From the blocks' matches to the motion of the pair: which blocks agree on
// a motion, the least-squares motion they give, and whether that measures
// the camera at all (or the pair is a cut).
#pragma once

#include <vector>

#include "analysis/motion.h"

// How many blocks have texture, and how many of those found their match.
struct BlockTally {
  int textured = 0, matched = 0;
};
BlockTally tally_of(const std::vector<MotionScratch::Block>& blocks);

// The motion that the textured, matched and uniquely matched blocks agree
// on, in working pixels, with its confidence and state: kCut when the
// textured blocks mostly found no match, kUnmeasured when too few agree or
// others agree as well on something else. `shorter_side` is the picture's.
MotionEstimate agree_on_motion(const std::vector<MotionScratch::Block>& blocks, double shorter_side,
                               MotionScratch::Agreement& scratch);
