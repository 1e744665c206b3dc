#include "analysis/motion_consensus.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

using Block = MotionScratch::Block;

namespace {

// ---------------------------------------------------------------- agreement

// Blocks agree with a motion when their offsets lie this close to what it
// gives them; no motion turns by more than kMostTurn between two frames.
// The fit then keeps the blocks within kResidualShare times the median
// distance from the fitted motion, between kLeastTolerance and
// kFitTolerance: slow movers in a still scene sit a few tenths of a pixel
// off, where precise blocks sit a few hundredths.
constexpr double kAgreement = 1.0;  // working pixels
constexpr double kMostTurn = 0.1;   // radians
constexpr double kFitTolerance = 1.0;
constexpr double kLeastTolerance = 0.15;
constexpr double kResidualShare = 3.0;
constexpr int kFitRounds = 4;
// Zero motion wins when this share of the best supported shift's blocks
// agree with it: a still camera is the likelier story.
constexpr double kStillShare = 0.6;
// A fitted shift shorter than this times the agreeing blocks' RMS distance
// from the fit, and a turn within this many standard errors of zero, are
// taken to be zero.
constexpr double kSignificance = 1.0;
constexpr double kTurnSignificance = 3.0;
// Fewer agreeing blocks than this, or than this share of the reliable
// ones, measure nothing: a few blocks on one of several things that move
// their own ways are no camera. A motion other than zero needs more: a
// majority of the reliable blocks, or at least kMinMoving of them spread
// across the picture (as far as a turn needs).
constexpr double kMinShare = 0.3;
constexpr double kMajority = 0.6;
constexpr int kMinMoving = 8;
// Nor does a motion that another one, of other reliable blocks, nearly
// matches in support: several things moving their own ways, none of them
// known to be the background.
constexpr double kRivalShare = 0.7;
// Fewer agreeing blocks than this measure nothing.
constexpr int kMinAgreeing = 5;
// From this many agreeing blocks on, the confidence is their share alone.
constexpr int kConfidentCount = 16;
// The turn is fitted only when the agreeing blocks spread this far (RMS
// distance from their centroid, as a share of the shorter side): a cluster
// of neighbours tells a shift, not a turn.
constexpr double kTurnSpread = 0.2;
// A pair with at least this many textured blocks, of which fewer than this
// share found a match, is a cut.
constexpr int kCutTextured = 8;
constexpr double kCutShare = 0.3;

// ---------------------------------------------------------------- agreement

struct Motion {
  double x = 0, y = 0, turn = 0;
};

// The squared distance of a block's offset from the one that motion m
// gives a block centred where it is.
double residual_sq(const Block& b, const Motion& m) {
  const double rx = b.x - (m.x - m.turn * b.ey);
  const double ry = b.y - (m.y + m.turn * b.ex);
  return rx * rx + ry * ry;
}

// Least squares over the agreeing blocks: a shift and, when they spread
// across the picture, a turn about the centre. Blocks compared with the
// apron (a repeated edge in place of what lies beyond it) sit a little off
// and are left out whenever enough others agree.
Motion fit(const std::vector<Block>& blocks, const std::vector<int>& all, std::vector<int>& inner,
           double turn_spread) {
  inner.clear();
  for (int i : all)
    if (!blocks[i].edge) inner.push_back(i);
  const std::vector<int>& agreeing = static_cast<int>(inner.size()) >= kMinAgreeing ? inner : all;
  const double n = static_cast<double>(agreeing.size());
  double mx = 0, my = 0, mex = 0, mey = 0;
  for (int i : agreeing) {
    mx += blocks[i].x;
    my += blocks[i].y;
    mex += blocks[i].ex;
    mey += blocks[i].ey;
  }
  mx /= n, my /= n, mex /= n, mey /= n;
  double spread = 0, along = 0;
  for (int i : agreeing) {
    const Block& b = blocks[i];
    // The turn moves a block by theta times its perpendicular (-ey, ex).
    const double px = -(b.ey - mey), py = b.ex - mex;
    spread += px * px + py * py;
    along += (b.x - mx) * px + (b.y - my) * py;
  }
  Motion m;
  // A turn also needs as many blocks as a motion of their own does: from a
  // handful, in a dim or noisy picture, their scatter reads as one.
  if (n >= kMinMoving && spread / n >= turn_spread * turn_spread) m.turn = along / spread;
  m.x = mx + m.turn * mey;
  m.y = my - m.turn * mex;
  // A still camera is the likelier story for a turn within kTurnSignificance
  // standard errors of zero, and for a shift that moves the blocks less
  // than they scatter about it: that could as well be the scene's own motion
  // (leaves in the wind, people walking).
  double scatter = 0;
  for (int i : agreeing) scatter += residual_sq(blocks[i], m);
  const double variance = scatter / std::max(1.0, 2.0 * n - 3.0);
  if (m.turn != 0 && m.turn * m.turn * spread < kTurnSignificance * kTurnSignificance * variance) {
    m = Motion{mx, my, 0};
  }
  if (m.x * m.x + m.y * m.y < kSignificance * kSignificance * scatter / n) m.x = m.y = 0;
  return m;
}

// Whether the reliable blocks that stand still, and not with the fitted
// motion, outweigh those that move with it and not with zero, each within
// `tolerance` (no wider than the fit's own least tolerance, so that a
// camera that moves a tenth of a pixel is not taken for one that stands
// still): a thing drifting by a fraction of a pixel in front of a still
// camera (pucks on a table, a flat middle, texture only along the picture's
// edge) agrees with zero as well as the background does at kAgreement, and
// can win the fit when the background's blocks are edge blocks.
bool still_outweighs(const std::vector<Block>& blocks, const std::vector<int>& reliable,
                     const Motion& m, double tolerance) {
  const double limit = tolerance * tolerance;
  int only_still = 0, only_moving = 0;
  for (int i : reliable) {
    const bool still = residual_sq(blocks[i], Motion{}) <= limit;
    const bool moving = residual_sq(blocks[i], m) <= limit;
    only_still += still && !moving;
    only_moving += moving && !still;
  }
  return only_still >= kMinAgreeing && only_still >= kStillShare * only_moving;
}

// RMS distance of the blocks' centres from their centroid.
double spread_of(const std::vector<Block>& blocks, const std::vector<int>& set) {
  double mx = 0, my = 0;
  for (int i : set) {
    mx += blocks[i].ex;
    my += blocks[i].ey;
  }
  const double n = static_cast<double>(set.size());
  mx /= n, my /= n;
  double sum = 0;
  for (int i : set)
    sum += (blocks[i].ex - mx) * (blocks[i].ex - mx) + (blocks[i].ey - my) * (blocks[i].ey - my);
  return std::sqrt(sum / n);
}

double median_residual(const std::vector<Block>& blocks, const std::vector<int>& agreeing,
                       const Motion& m, std::vector<double>& residuals) {
  residuals.clear();
  for (int i : agreeing) residuals.push_back(residual_sq(blocks[i], m));
  const auto middle = residuals.begin() + static_cast<ptrdiff_t>(residuals.size() / 2);
  std::nth_element(residuals.begin(), middle, residuals.end());
  return std::sqrt(*middle);
}

void select_agreeing(const std::vector<Block>& blocks, const std::vector<int>& reliable,
                     const Motion& m, double tolerance, std::vector<int>& agreeing) {
  agreeing.clear();
  for (int i : reliable)
    if (residual_sq(blocks[i], m) <= tolerance * tolerance) agreeing.push_back(i);
}

// The motion that two blocks' offsets give: the turn of the line between
// their centres, and the shift that goes with it.
Motion through(const Block& a, const Block& b) {
  const double px = -(b.ey - a.ey), py = b.ex - a.ex;  // J (e_b - e_a)
  const double length = px * px + py * py;
  Motion m;
  if (length > 0) m.turn = ((b.x - a.x) * px + (b.y - a.y) * py) / length;
  m.x = 0.5 * (a.x + b.x) + m.turn * 0.5 * (a.ey + b.ey);
  m.y = 0.5 * (a.y + b.y) - m.turn * 0.5 * (a.ex + b.ex);
  return m;
}

// Offsets and centres of a set of blocks side by side, for the counts of
// agreeing blocks that the consensus makes for every candidate motion.
void gather(const std::vector<Block>& blocks, const std::vector<int>& set,
            MotionScratch::Agreement::Points& p) {
  p.x.clear(), p.y.clear(), p.ex.clear(), p.ey.clear();
  for (int i : set) {
    p.x.push_back(blocks[i].x);
    p.y.push_back(blocks[i].y);
    p.ex.push_back(blocks[i].ex);
    p.ey.push_back(blocks[i].ey);
  }
}

int support(const MotionScratch::Agreement::Points& p, const Motion& m) {
  const double limit = kAgreement * kAgreement;
  int n = 0;
  for (size_t i = 0; i < p.x.size(); ++i) {
    const double rx = p.x[i] - (m.x - m.turn * p.ey[i]);
    const double ry = p.y[i] - (m.y + m.turn * p.ex[i]);
    n += rx * rx + ry * ry <= limit;
  }
  return n;
}

// The motion most reliable blocks agree on, among zero and the motions of
// pairs of reliable blocks half the list apart (so, mostly, far apart in the
// picture, which pins the turn down), and a third apart too when no motion
// has a majority yet; zero when it does nearly as well.
Motion consensus(const std::vector<Block>& blocks, const std::vector<int>& reliable,
                 MotionScratch::Agreement::Points& points, bool prefer_still = true) {
  gather(blocks, reliable, points);
  const int still = support(points, Motion{});
  Motion best;
  int best_support = still;
  const size_t n = reliable.size();
  for (size_t step : {n / 2, n / 3}) {
    if (step == 0 || (step != n / 2 && best_support >= kMajority * static_cast<double>(n))) break;
    for (size_t a = 0; a < n; ++a) {
      const Motion m = through(blocks[reliable[a]], blocks[reliable[(a + step) % n]]);
      if (std::fabs(m.turn) > kMostTurn) continue;
      const int agree = support(points, m);
      if (agree > best_support ||
          (agree == best_support && m.x * m.x + m.y * m.y < best.x * best.x + best.y * best.y)) {
        best_support = agree;
        best = m;
      }
    }
  }
  if (prefer_still && still >= kStillShare * best_support) return Motion{};
  return best;
}

// The support of the best motion among the reliable blocks that do not
// agree with the one found.
int rival_support(const std::vector<Block>& blocks, const std::vector<int>& reliable,
                  const std::vector<int>& agreeing, std::vector<int>& others,
                  MotionScratch::Agreement::Points& points) {
  others.clear();
  size_t a = 0;
  for (int i : reliable) {  // both lists in block order
    while (a < agreeing.size() && agreeing[a] < i) ++a;
    if (a == agreeing.size() || agreeing[a] != i) others.push_back(i);
  }
  if (others.size() < 2) return static_cast<int>(others.size());
  const Motion rival = consensus(blocks, others, points, false);
  return support(points, rival);
}

}  // namespace

MotionEstimate agree_on_motion(const std::vector<Block>& blocks, double shorter_side,
                               MotionScratch::Agreement& s) {
  std::vector<int>& reliable = s.reliable;
  std::vector<int>& agreeing = s.agreeing;
  MotionEstimate e;
  const BlockTally t = tally_of(blocks);
  if (t.textured >= kCutTextured && t.matched < kCutShare * t.textured) {
    e.state = MotionState::kCut;
    return e;
  }
  reliable.clear();
  for (size_t k = 0; k < blocks.size(); ++k) {
    const Block& b = blocks[k];
    if (b.textured && b.matched && b.unique) reliable.push_back(static_cast<int>(k));
  }
  if (static_cast<int>(reliable.size()) < kMinAgreeing) return e;
  Motion m = consensus(blocks, reliable, s.points);
  select_agreeing(blocks, reliable, m, kAgreement, agreeing);
  for (int round = 0; round < kFitRounds && static_cast<int>(agreeing.size()) >= kMinAgreeing;
       ++round) {
    m = fit(blocks, agreeing, s.inner, kTurnSpread * shorter_side);
    const double tolerance =
        std::clamp(kResidualShare * median_residual(blocks, agreeing, m, s.residuals),
                   kLeastTolerance, kFitTolerance);
    select_agreeing(blocks, reliable, m, tolerance, agreeing);
  }
  const int n = static_cast<int>(agreeing.size());
  const double share = static_cast<double>(n) / static_cast<double>(reliable.size());
  if (n < kMinAgreeing || share < kMinShare) return e;
  m = fit(blocks, agreeing, s.inner, kTurnSpread * shorter_side);
  bool still = m.x == 0 && m.y == 0 && m.turn == 0;
  if (!still && still_outweighs(
                    blocks, reliable, m,
                    std::min(kLeastTolerance,
                             kResidualShare * median_residual(blocks, agreeing, m, s.residuals)))) {
    m = Motion{};
    still = true;
    select_agreeing(blocks, reliable, m, kLeastTolerance, agreeing);
  }
  if (!still && rival_support(blocks, reliable, agreeing, s.others, s.points) >= kRivalShare * n)
    return e;
  if (!still && share < kMajority &&
      (n < kMinMoving || spread_of(blocks, agreeing) < kTurnSpread * shorter_side))
    return e;
  e.dx = m.x;
  e.dy = m.y;
  e.rotation = m.turn;
  long long longest = 0;
  for (int i : agreeing) {
    const Block& b = blocks[i];
    longest = std::max(longest,
                       static_cast<long long>(b.ox) * b.ox + static_cast<long long>(b.oy) * b.oy);
  }
  e.peak_shift = std::sqrt(static_cast<double>(longest));
  const double agree = static_cast<double>(agreeing.size());
  e.confidence =
      std::min(1.0, agree / std::max(t.textured, 1)) * std::min(1.0, agree / kConfidentCount);
  e.state = MotionState::kMeasured;
  return e;
}

BlockTally tally_of(const std::vector<Block>& blocks) {
  BlockTally t;
  for (const Block& b : blocks) {
    t.textured += b.textured;
    t.matched += b.textured && b.matched;
  }
  return t;
}
