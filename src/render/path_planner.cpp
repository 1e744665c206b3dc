#include "render/path_planner.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>

#include "render/camera_path.h"
#include "render/framing.h"
#include "render/l1_path.h"

namespace {

// Cost of the first, second and third differences. Motion itself costs
// most per unit against a change of speed, so the path stands still
// wherever the margin allows; a change of acceleration costs the most, so
// speed changes are spread over several frames (an ease) instead of a kink.
constexpr double kWeights[3] = {10.0, 1.0, 100.0};
// Long segments are planned as independent chains of at least kChunk
// poses, one per thread, and the solver's iterations stay few; each chain
// also plans the kLeadIn poses before its own and is faded in over them,
// where the previous chain still holds.
constexpr int kChunk = 1000;
constexpr int kLeadIn = 90;
// The path is planned kEnds poses beyond each end, along the straight line
// that fits its last kEnds poses: with a free end the plan would save motion
// by slowing a pan down over its last frames. (A mirror about the end pose
// would carry that pose's shake into the whole extension.)
constexpr int kEnds = 45;
// Poses beyond this (pixels, or scaled radians) are no camera path.
constexpr double kLargestPose = 1e9;
// The least room an axis that has room is planned in (pixels): the solver
// needs some everywhere.
constexpr double kLeastRoom = 1e-3;

// The CPUs this process may run on.
int usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Runs work(0 .. count) on up to `threads` threads; false when any fails.
template <typename Work>
bool run_all(int count, int threads, const Work& work) {
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  auto worker = [&] {
    for (int i; ok.load() && (i = next.fetch_add(1)) < count;) {
      try {
        if (!work(i)) ok = false;
      } catch (...) {  // the solver's own errors and a failed allocation alike
        ok = false;
      }
    }
  };
  std::vector<std::thread> pool;
  try {
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
  } catch (const std::exception&) {
    // Fewer threads than asked: the others take the work.
  }
  worker();
  for (std::thread& t : pool) t.join();
  return ok.load();
}

// The least-squares line through v[0 .. count), as a function of the index.
struct StraightLine {
  double at_zero, slope;
  double at(double i) const { return at_zero + slope * i; }
};

StraightLine fit_line(const double* v, int count) {
  const double mean_i = 0.5 * (count - 1);
  double mean_v = 0;
  for (int i = 0; i < count; ++i) mean_v += v[i] / count;
  double covariance = 0, variance = 0;
  for (int i = 0; i < count; ++i) {
    covariance += (i - mean_i) * (v[i] - mean_v);
    variance += (i - mean_i) * (i - mean_i);
  }
  const double slope = variance > 0 ? covariance / variance : 0.0;
  return {mean_v - slope * mean_i, slope};
}

// A smooth step from 0 to 1 for t in (0, 1).
double fade(double t) { return t * t * (3.0 - 2.0 * t); }

}  // namespace

double angle_scale_of(int width, int height) { return 0.5 * std::hypot(width, height); }

namespace {

// Each axis's room about the raw path at every pose, the angle's in pixels
// at the frame's corners.
using Tubes = std::array<std::vector<double>, 3>;

constexpr unsigned kAllAxes = 7, kAngle = 4;

// The raw path as three axes, the angle in pixels at the corners; false
// when a pose is no camera path.
bool axes_of(const CameraPose* raw, int n, double angle_scale, Tubes* axes) {
  for (auto& axis : *axes) axis.resize(n);
  for (int k = 0; k < n; ++k) {
    (*axes)[0][k] = raw[k].x;
    (*axes)[1][k] = raw[k].y;
    (*axes)[2][k] = raw[k].angle * angle_scale;
    for (const auto& axis : *axes) {
      if (!(std::fabs(axis[k]) < kLargestPose)) return false;
    }
  }
  return true;
}

// Plans the axes in `which` (bits: x, y, angle) of the n raw poses within
// `tubes`; the other axes of `planned` stay as they are.
Status plan_in_tubes(const CameraPose* raw, int n, Tubes tubes, double angle_scale, unsigned which,
                     std::vector<CameraPose>* planned) {
  Tubes axes;
  if (!axes_of(raw, n, angle_scale, &axes)) return Status::failure("a pose out of range");
  if (n < 4) {  // too short for the differences: the path as it is
    planned->assign(raw, raw + n);
    return Status();
  }
  if (which != kAllAxes && planned->size() != static_cast<size_t>(n))
    return Status::failure("no plan to keep axes of");
  // An axis without room anywhere stays as it is.
  bool no_room[3];
  for (int axis = 0; axis < 3; ++axis) {
    no_room[axis] =
        std::all_of(tubes[axis].begin(), tubes[axis].end(), [](double t) { return t <= 0.0; });
    if (!no_room[axis]) {
      for (double& t : tubes[axis]) t = std::max(t, kLeastRoom);
    }
  }
  const int ends = std::min(kEnds, n);
  for (int axis = 0; axis < 3; ++axis) {
    std::vector<double> c(n + 2 * ends), tube(n + 2 * ends);
    const StraightLine head = fit_line(axes[axis].data(), ends);
    const StraightLine tail = fit_line(axes[axis].data() + n - ends, ends);
    for (int i = -ends; i < n + ends; ++i) {
      if (i < 0) {
        c[i + ends] = head.at(i);
        tube[i + ends] = tubes[axis][0];
      } else if (i >= n) {
        c[i + ends] = tail.at(i - (n - ends));
        tube[i + ends] = tubes[axis][n - 1];
      } else {
        c[i + ends] = axes[axis][i];
        tube[i + ends] = tubes[axis][i];
      }
    }
    axes[axis] = std::move(c);
    tubes[axis] = std::move(tube);
  }
  const int planned_n = n;
  n += 2 * ends;
  // Each chain's kept poses begin at chain_start[i]; it plans from kLeadIn before.
  const int chains = std::max(1, n / kChunk);
  std::vector<int> chain_start(chains + 1);
  for (int i = 0; i <= chains; ++i)
    chain_start[i] = static_cast<int>(static_cast<int64_t>(n) * i / chains);
  auto lead_in = [&](int i) { return i == 0 ? 0 : std::max(0, chain_start[i] - kLeadIn); };
  // Every chain writes its own poses, lead-in included, into a copy per axis.
  std::vector<double> plans[3][2];
  for (auto& axis : plans)
    for (auto& copy : axis) copy.assign(n, 0.0);
  const int tasks = 3 * chains;
  const int threads = std::min(tasks, usable_cpus());
  const bool solved = run_all(tasks, threads, [&](int task) {
    const int axis = task % 3, chain = task / 3;
    const int from = lead_in(chain), to = chain_start[chain + 1];
    double* out = plans[axis][chain % 2].data();
    if (!(which >> axis & 1u)) return true;
    if (no_room[axis]) {
      std::copy(axes[axis].data() + from, axes[axis].data() + to, out + from);
      return true;
    }
    return solve_l1_path(axes[axis].data() + from, tubes[axis].data() + from, to - from, kWeights,
                         out + from);
  });
  if (!solved) return Status::failure("the path planner found no optimum");

  std::vector<CameraPose> out(planned_n);
  if (which != kAllAxes) out = *planned;
  for (int axis = 0; axis < 3; ++axis) {
    if (!(which >> axis & 1u)) continue;
    for (int chain = 0; chain < chains; ++chain) {
      const double* own = plans[axis][chain % 2].data();
      const double* before = plans[axis][(chain + 1) % 2].data();
      const int from = lead_in(chain), begin = chain_start[chain], end = chain_start[chain + 1];
      for (int k = from; k < end; ++k) {
        double v = own[k];
        if (k < begin) {  // fade in over the previous chain's last poses
          const double w = fade(static_cast<double>(k - from + 1) / (begin - from + 1));
          v = (1.0 - w) * before[k] + w * own[k];
        }
        if (k < ends || k >= ends + planned_n) continue;
        CameraPose& pose = out[k - ends];
        double* field = axis == 0 ? &pose.x : axis == 1 ? &pose.y : &pose.angle;
        *field = axis == 2 ? v / angle_scale : v;
      }
    }
  }
  *planned = std::move(out);
  return Status();
}

}  // namespace

Status plan_path(const CameraPose* raw, int n, const PathMargin& margin, double angle_scale,
                 std::vector<CameraPose>* planned) {
  const double margins[3] = {margin.x, margin.y, margin.angle * angle_scale};
  for (double m : margins) {
    if (!(m >= 0.0 && m < kLargestPose)) return Status::failure("margin out of range");
  }
  Tubes tubes;
  for (auto& tube : tubes) tube.resize(std::max(n, 0));
  for (int k = 0; k < n; ++k) {
    // The margin holds the warp's translation, which is the path's own
    // turned by the camera's angle: a turned camera mixes x into y, so both
    // shrink alike until the turned box fits the margin.
    const double c = std::fabs(std::cos(raw[k].angle)), s = std::fabs(std::sin(raw[k].angle));
    const double fit_x = margins[0] * c + margins[1] * s, fit_y = margins[0] * s + margins[1] * c;
    double turned = 1.0;
    if (fit_x > margins[0]) turned = std::min(turned, margins[0] / fit_x);
    if (fit_y > margins[1]) turned = std::min(turned, margins[1] / fit_y);
    if (!std::isfinite(turned)) turned = 0.0;
    tubes[0][k] = margins[0] * turned;
    tubes[1][k] = margins[1] * turned;
    tubes[2][k] = margins[2];
  }
  return plan_in_tubes(raw, n, std::move(tubes), angle_scale, kAllAxes, planned);
}

namespace {

double zoom_of(const std::vector<WarpTransform>& warps, int width, int height) {
  return compute_zoom(warps.data(), static_cast<int>(warps.size()), width, height, 0).zoom;
}

// The zoom a box of excursions needs: its eight corners as warps.
double box_zoom(const PathMargin& box, int width, int height) {
  std::vector<WarpTransform> corners;
  for (double sx : {-1.0, 1.0})
    for (double sy : {-1.0, 1.0})
      for (double sa : {-1.0, 1.0}) corners.push_back({sx * box.x, sy * box.y, sa * box.angle});
  return zoom_of(corners, width, height);
}

PathMargin scaled(const PathMargin& m, double by) { return {m.x * by, m.y * by, m.angle * by}; }

// The box of this shape, shrunk until it needs no more than `budget`.
PathMargin fit_box(const PathMargin& shape, double budget, int width, int height) {
  double fits = 0.0, too_large = 1.0;
  if (box_zoom(shape, width, height) >= budget) return shape;
  for (int i = 0; i < 40; ++i) {
    const double mid = 0.5 * (fits + too_large);
    (box_zoom(scaled(shape, mid), width, height) >= budget ? fits : too_large) = mid;
  }
  return scaled(shape, fits);
}

// The crop that a zoom allows at a frame is shared by the warp's
// translation and its turn, which moves the corners by half the frame's
// other side per radian: |x| + |angle| H / 2 and |y| + |angle| W / 2 stay
// within the crop on each side. The box gives the turn the same room at
// every frame, so where the shake turns the camera further than that the
// plan must follow it, frame by frame, although the translation planned
// there seldom fills its own room. So the turn is planned again in what the
// planned translation leaves at each frame, up to kTurnRoom times the box's
// (more room lets the plan flatten the intended turn instead). That room
// holds the first plan, so the cost cannot grow; should the real warps need
// more crop than `budget`, the first plan stays.
constexpr double kTurnRoom = 1.25;
// Pixels off each side for what the straight sides leave out: the chroma's
// last samples, and the translation turned by the path's angle.
constexpr double kSideSlack = 2.5;

void share_turn_room(const CameraPose* raw, int n, double budget, double angle_scale, int width,
                     int height, CameraPlan* plan) {
  const double side[2] = {(1.0 - budget) * 0.5 * width - kSideSlack,
                          (1.0 - budget) * 0.5 * height - kSideSlack};
  // How far a corner moves per radian of turn, along x and along y.
  const double corner[2] = {budget * 0.5 * height, budget * 0.5 * width};
  if (!(side[0] > 0 && side[1] > 0)) return;
  std::vector<CameraPose> path = plan->path;
  Tubes tubes;
  for (auto& tube : tubes) tube.assign(n, 0.0);
  for (int k = 0; k < n; ++k) {
    const double ex = std::fabs(raw[k].x - path[k].x), ey = std::fabs(raw[k].y - path[k].y);
    const double room = std::min((side[0] - ex) / corner[0], (side[1] - ey) / corner[1]);
    const double turn = std::fabs(raw[k].angle - path[k].angle);
    tubes[2][k] = std::max(turn, std::min(room, kTurnRoom * plan->margin.angle)) * angle_scale;
  }
  const double widest = *std::max_element(tubes[2].begin(), tubes[2].end()) / angle_scale;
  if (!plan_in_tubes(raw, n, std::move(tubes), angle_scale, kAngle, &path).ok()) return;
  const std::vector<CameraPose> raw_path(raw, raw + n);
  if (zoom_of(warp_transforms(raw_path, path), width, height) < budget) return;
  plan->path = std::move(path);
  plan->margin.angle = std::max(plan->margin.angle, widest);
}

}  // namespace

PathMargin margin_within_average(const CameraPose* raw, const CameraPose* average, int n, int width,
                                 int height) {
  PathMargin shape;
  for (int k = 0; k < n; ++k) {
    shape.x = std::max(shape.x, std::fabs(raw[k].x - average[k].x));
    shape.y = std::max(shape.y, std::fabs(raw[k].y - average[k].y));
    shape.angle = std::max(shape.angle, std::fabs(raw[k].angle - average[k].angle));
  }
  if (!(std::isfinite(shape.x) && std::isfinite(shape.y) && std::isfinite(shape.angle)))
    return PathMargin{};
  const std::vector<CameraPose> raw_path(raw, raw + n), average_poses(average, average + n);
  const double budget = zoom_of(warp_transforms(raw_path, average_poses), width, height);
  // The average's excursions on the three axes rarely peak at one frame, so
  // the whole box usually needs more than the average's zoom: shrink it.
  return fit_box(shape, budget, width, height);
}

CameraPlan plan_camera_path(const CameraPose* raw, int n, int strength, int32_t kind, int width,
                            int height) {
  CameraPlan plan;
  plan.path = average_path(raw, n, strength);
  if (kind != PATH_OPTIMAL || n < 2) return plan;
  const std::vector<CameraPose> raw_path(raw, raw + n);
  // The crop of the average at this strength, or at a lower one where
  // that took more (a wider window does not always crop more): so a higher
  // strength never holds the optimal path in a smaller margin.
  double budget = 1.0;
  PathMargin margin;
  for (int s = 0; s <= strength; ++s) {
    const std::vector<CameraPose> average = s == strength ? plan.path : average_path(raw, n, s);
    const double zoom = zoom_of(warp_transforms(raw_path, average), width, height);
    if (zoom <= budget) {
      budget = zoom;
      margin = margin_within_average(raw, average.data(), n, width, height);
    }
  }
  const double angle_scale = angle_scale_of(width, height);
  // The box is judged on its corners, the path on its real warps, whose
  // translation turns with the path's angle: should that cost more crop
  // than the average, plan again in a smaller box.
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<CameraPose> planned;
    if (!plan_path(raw, n, margin, angle_scale, &planned).ok()) return plan;
    const double zoom = zoom_of(warp_transforms(raw_path, planned), width, height);
    if (zoom >= budget) {
      plan.path = std::move(planned);
      plan.kind = PATH_OPTIMAL;
      plan.margin = margin;
      share_turn_room(raw, n, budget, angle_scale, width, height, &plan);
      return plan;
    }
    margin = scaled(margin, 0.99 * (1.0 - budget) / (1.0 - zoom));
  }
  return plan;
}

ShotPlan plan_shots(const std::vector<CameraPose>& raw, int strength, int32_t kind, int width,
                    int height) {
  ShotPlan out;
  out.raw = fill_unmeasured(raw);
  out.plan.path.reserve(raw.size());
  out.plan.kind = kind == PATH_OPTIMAL ? PATH_OPTIMAL : PATH_AVERAGE;
  for (const Shot& shot : shots_of(out.raw)) {
    const CameraPlan part = plan_camera_path(
        out.raw.data() + shot.first, static_cast<int>(shot.count), strength, kind, width, height);
    out.plan.path.insert(out.plan.path.end(), part.path.begin(), part.path.end());
    // A shot of a single pose has nothing to plan: it says nothing of the kind.
    if (part.kind != PATH_OPTIMAL && shot.count > 1) out.plan.kind = PATH_AVERAGE;
    out.plan.margin.x = std::max(out.plan.margin.x, part.margin.x);
    out.plan.margin.y = std::max(out.plan.margin.y, part.margin.y);
    out.plan.margin.angle = std::max(out.plan.margin.angle, part.margin.angle);
  }
  return out;
}

std::vector<PathPart> path_parts(const std::vector<CameraPose>& path, double angle_scale) {
  // Below what shows: a still camera drifts less than kStill pixels per
  // frame, a pan changes its speed by less than kSteady per frame.
  constexpr double kStill = 0.05;
  constexpr double kSteady = 0.01;
  const int n = static_cast<int>(path.size());
  std::vector<PathPart> parts(n, PathPart::kStill);
  auto step = [&](int k, int axis) {  // from pose k - 1 to pose k
    const CameraPose &a = path[k - 1], &b = path[k];
    return axis == 0 ? b.x - a.x : axis == 1 ? b.y - a.y : (b.angle - a.angle) * angle_scale;
  };
  for (int k = 0; k < n; ++k) {
    // The steps into and out of pose k; an end pose has one.
    const int in = std::max(1, k), out = std::min(k + 1, n - 1);
    if (n < 2) break;
    bool still = true, steady = true;
    for (int axis = 0; axis < 3; ++axis) {
      const double a = step(in, axis), b = step(out, axis);
      still = still && std::fabs(a) < kStill && std::fabs(b) < kStill;
      steady = steady && std::fabs(b - a) < kSteady;
    }
    parts[k] = still ? PathPart::kStill : steady ? PathPart::kPan : PathPart::kEase;
  }
  return parts;
}
