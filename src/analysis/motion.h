// Block-matching motion estimator between two working pictures.
#pragma once

#include <cstdint>
#include <vector>

#include "common/plane.h"
#include "common/status.h"
#include "io/camera_pose.h"  // MotionState
#include "kernels/motion.h"

struct MotionEstimate {
  double dx = 0;          // working pixels; positive when the content moved left
  double dy = 0;          // working pixels; positive when the content moved up
  double rotation = 0;    // radians
  double peak_shift = 0;  // working pixels, longest whole offset of an agreeing block
  // 0 to 1: the share of the textured blocks that agree, less when only a
  // few do. 0 whenever the pair is not measured.
  double confidence = 0;
  // Anything but kMeasured reports zero motion.
  MotionState state = MotionState::kUnmeasured;
};

// Where the 32x32 blocks lie: nx x ny of them side by side from (x0, y0),
// centred; x0 and y0 are multiples of 4, so that blocks fall on whole
// samples of every level.
struct BlockGrid {
  int nx = 0, ny = 0, x0 = 0, y0 = 0;
};
BlockGrid block_grid(int width, int height);

// A working picture as the estimator uses it, prepared once whether it is
// the earlier or the later picture of a pair: its levels at full, half and
// quarter size and, at full size, the texture of each block. Each level
// stands in an apron of its edge samples repeated (kApron[level] wide), so
// that a block on the edge can still be compared a step beyond it and its
// best offset refined below a pixel.
struct MotionFrame {
  static constexpr int kLevels = 3;
  static constexpr int kApron[kLevels] = {4, 2, 1};
  int width[kLevels] = {};
  int height[kLevels] = {};
  int stride[kLevels] = {};
  std::vector<uint8_t> level[kLevels];
  BlockGrid grid;
  std::vector<BlockTexture> texture;  // block rows top to bottom, each left to right
  double mean = 0, spread = 0;        // brightness and its standard deviation
  // How many times the picture was enlarged from its frame (1 when it was
  // made smaller), for the caller to set: enlarging spreads every edge, and
  // so lowers the texture a block needs to count.
  double enlargement = 1;

  Plane plane(int l);
  ConstPlane plane(int l) const;
};

// Sizes `frame` for width x height pictures and gives its full-size level
// for the caller to fill; no data when memory runs out or the size holds no
// block (smaller than 32 either way).
Plane frame_picture(MotionFrame& frame, int width, int height);

// Derives everything else once the full-size level holds the picture.
void prepare_frame(MotionFrame& frame);

// Per-call work space; a pass keeps one and hands it to every call so the
// hot loop allocates nothing. Results do not depend on its previous use.
struct MotionScratch {
  // What the search found for one block of the later picture.
  struct Block {
    bool textured = false;  // enough texture in both directions to be matched
    bool matched = false;   // its best difference is small against its own contrast
    bool unique = false;    // no other offset a few pixels away matches nearly as well
    bool edge = false;      // matched partly against the repeated edge around the picture
    int ox = 0, oy = 0;     // best whole offset, working pixels
    uint64_t sad = 0;       // the difference there
    double x = 0, y = 0;    // the offset refined below a pixel
    double ex = 0, ey = 0;  // centre, from the picture's centre
  };
  std::vector<Block> blocks;
  MotionFrame adjusted;          // the earlier picture matched to the later one's brightness
  MotionFrame pair[2];           // the pictures of the packed-picture form
  std::vector<int32_t> surface;  // one window's differences
  // The consensus's lists of blocks, by index.
  struct Agreement {
    std::vector<int> reliable, agreeing, inner, others;
    std::vector<double> residuals;
    struct Points {
      std::vector<double> x, y, ex, ey;
    } points;  // the blocks a consensus weighs, side by side
  } agreement;
};

// Makes room in `scratch` for pictures of width x height once, before the
// first call, so that no call allocates: "oom" when memory runs out. A call
// with a scratch too small makes the room itself, and when that fails it
// throws std::bad_alloc rather than give an estimate it did not measure.
Status reserve_motion_scratch(MotionScratch& scratch, int width, int height);

// The motion from `previous` to `current` (both prepared, of one size):
// `previous` is searched, blocks come from `current`. Only textured blocks
// that find one clear match take part; the motion is the one most of them
// agree on, zero when that is nearly as well supported as any other.
MotionEstimate detect_frame_motion(const MotionFrame& previous, const MotionFrame& current,
                                   MotionScratch& scratch);

// The same for two packed width x height pictures. Pictures smaller than 32
// in either direction give kUnmeasured.
MotionEstimate detect_frame_motion(const uint8_t* previous, const uint8_t* current, int width,
                                   int height, MotionScratch& scratch);

// Where between whole offsets a block's difference is least along one axis,
// from the differences one offset before, at, and one after its best whole
// offset: the bottom of a V of equal and opposite slopes through the three.
// The difference of two smooth pictures grows with the distance from the
// match, not with its square, so a V fits it better than a parabola. In
// -0.5 .. 0.5; 0 when the three are equal, and never so far that the V's
// bottom would lie below zero (an exact match stays where it is).
double subpixel_offset(uint64_t before, uint64_t at, uint64_t after);

// Median of count >= 1 values; the input keeps its order.
double med_d(const double* values, int count);
