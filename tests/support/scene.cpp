// The synthetic scene: a periodic textured plane rendered for any camera pose.
#include "support/scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// The scene is one periodic texture of kPeriod x kPeriod texels (1 texel =
// 1 scene pixel), filled lazily tile by tile so a small clip pays only for
// the part it looks at. The period is far larger than any picture the tests use,
// so nothing repeats within a frame or a search window.

constexpr int kPeriod = 4096;  // power of two: wrap by masking
constexpr int kMask = kPeriod - 1;
constexpr int kTile = 128;
constexpr int kTiles = kPeriod / kTile;
constexpr uint32_t kSceneSeed = 0x6d6f7276u;

uint32_t mix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

uint32_t hash3(uint32_t a, uint32_t b, uint32_t c) {
  return mix32(a * 0x9e3779b1u ^ mix32(b * 0x85ebca77u ^ mix32(c + kSceneSeed)));
}

double unit(uint32_t h) { return (h >> 8) * (1.0 / 16777216.0); }  // [0, 1)

double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

// Value-noise octaves: spacing in texels (divides the period, so the texture
// tiles seamlessly) and amplitude in luma steps. Each octave is shifted by
// its own offset so the lattices do not share grid lines.
struct Octave {
  int spacing;
  double amplitude;
};
constexpr std::array<Octave, 6> kOctaves{
    {{128, 38}, {64, 30}, {32, 24}, {16, 18}, {8, 13}, {4, 8}}};

// Blobs and boxes with a one-texel soft edge, at most one per 64-texel cell,
// so the scene has corners and edges, not only noise.
constexpr int kShapeCell = 64;
constexpr int kShapeCells = kPeriod / kShapeCell;

struct Shape {
  bool present = false, round = false;
  double x = 0, y = 0;  // centre, texels from the cell grid's origin
  double size = 0, aspect = 1, strength = 0;
};

class SceneTexture {
 public:
  SceneTexture() : texels_(new uint16_t[static_cast<size_t>(kPeriod) * kPeriod]) {
    for (size_t o = 0; o < kOctaves.size(); ++o) {
      const int cells = kPeriod / kOctaves[o].spacing;
      offset_x_[o] = static_cast<int>(hash3(o, 11, 0) % kPeriod);
      offset_y_[o] = static_cast<int>(hash3(o, 12, 0) % kPeriod);
      lattice_[o].resize(static_cast<size_t>(cells) * cells);
      for (int iy = 0; iy < cells; ++iy)
        for (int ix = 0; ix < cells; ++ix)
          lattice_[o][static_cast<size_t>(iy) * cells + ix] = unit(hash3(ix, iy, o + 100));
    }
    shapes_.resize(kShapeCells * kShapeCells);
    for (int gy = 0; gy < kShapeCells; ++gy) {
      for (int gx = 0; gx < kShapeCells; ++gx) {
        Shape& s = shapes_[gy * kShapeCells + gx];
        const uint32_t h = hash3(gx, gy, 200);
        s.present = (h & 3) != 0;  // a quarter of the cells stay empty
        s.round = (h & 4) != 0;
        s.x = gx * kShapeCell + unit(hash3(gx, gy, 201)) * kShapeCell;
        s.y = gy * kShapeCell + unit(hash3(gx, gy, 202)) * kShapeCell;
        s.size = 5 + unit(hash3(gx, gy, 203)) * 22;
        s.strength = (unit(hash3(gx, gy, 204)) - 0.5) * 110;
        s.aspect = 0.4 + unit(hash3(gx, gy, 205)) * 0.8;
      }
    }
  }

  // Makes sure every texel with scene coordinates in the box (any values,
  // wrapped) is filled.
  void ensure(double x0, double y0, double x1, double y1) {
    const int first_x = floor_div(static_cast<int>(std::floor(x0)) - 1, kTile);
    const int last_x = floor_div(static_cast<int>(std::floor(x1)) + 2, kTile);
    const int first_y = floor_div(static_cast<int>(std::floor(y0)) - 1, kTile);
    const int last_y = floor_div(static_cast<int>(std::floor(y1)) + 2, kTile);
    const int nx = std::min(last_x - first_x + 1, kTiles),
              ny = std::min(last_y - first_y + 1, kTiles);
    for (int j = 0; j < ny; ++j) {
      for (int i = 0; i < nx; ++i) {
        const int tx = ((first_x + i) % kTiles + kTiles) % kTiles;
        const int ty = ((first_y + j) % kTiles + kTiles) % kTiles;
        std::call_once(filled_[ty * kTiles + tx], [&] { fill_tile(tx, ty); });
      }
    }
  }

  // Bilinear sample in luma units; the texels around (x, y) must be ensured.
  double sample(double x, double y) const {
    // Shifted by whole periods so truncation is floor for any scene position
    // the tests can reach.
    constexpr double kShift = 1024.0 * kPeriod;
    const double px = x + kShift, py = y + kShift;
    const int64_t ix = static_cast<int64_t>(px), iy = static_cast<int64_t>(py);
    const double fx = px - static_cast<double>(ix), fy = py - static_cast<double>(iy);
    const int x0 = static_cast<int>(ix & kMask), y0 = static_cast<int>(iy & kMask);
    const int x1 = (x0 + 1) & kMask, y1 = (y0 + 1) & kMask;
    const uint16_t* r0 = texels_.get() + static_cast<size_t>(y0) * kPeriod;
    const uint16_t* r1 = texels_.get() + static_cast<size_t>(y1) * kPeriod;
    const double top = r0[x0] + (r0[x1] - r0[x0]) * fx;
    const double bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
    return (top + (bottom - top) * fy) * (1.0 / 256.0);
  }

 private:
  static int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

  double value_noise(int x, int y, size_t o) const {
    const int s = kOctaves[o].spacing;
    const int cells = kPeriod / s;
    const int px = (x + offset_x_[o]) & kMask, py = (y + offset_y_[o]) & kMask;
    const int ix = px / s, iy = py / s;
    const double fx = smooth((px - ix * s) / static_cast<double>(s));
    const double fy = smooth((py - iy * s) / static_cast<double>(s));
    const int ix1 = (ix + 1) % cells, iy1 = (iy + 1) % cells;
    const double* l = lattice_[o].data();
    const double v00 = l[iy * cells + ix], v10 = l[iy * cells + ix1];
    const double v01 = l[iy1 * cells + ix], v11 = l[iy1 * cells + ix1];
    const double top = v00 + (v10 - v00) * fx;
    const double bottom = v01 + (v11 - v01) * fx;
    return top + (bottom - top) * fy;
  }

  double shapes(int x, int y) const {
    const int cx = x / kShapeCell, cy = y / kShapeCell;
    double delta = 0;
    for (int j = -1; j <= 1; ++j) {
      for (int i = -1; i <= 1; ++i) {
        const int gx = (cx + i + kShapeCells) % kShapeCells;
        const int gy = (cy + j + kShapeCells) % kShapeCells;
        const Shape& s = shapes_[gy * kShapeCells + gx];
        if (!s.present) continue;
        // The neighbour across the wrap sits one period away.
        const double dx = x - (s.x + (cx + i - gx) * static_cast<double>(kShapeCell));
        const double dy = y - (s.y + (cy + j - gy) * static_cast<double>(kShapeCell));
        if (std::fabs(dx) > s.size + 1 || std::fabs(dy) > s.size + 1) continue;
        const double distance =
            s.round ? std::sqrt(dx * dx + dy * dy) - s.size
                    : std::max(std::fabs(dx) - s.size, std::fabs(dy) - s.size * s.aspect);
        delta += s.strength * std::clamp(0.5 - distance, 0.0, 1.0);
      }
    }
    return delta;
  }

  uint16_t texel_value(int x, int y) const {
    double v = 128;
    for (size_t o = 0; o < kOctaves.size(); ++o)
      v += kOctaves[o].amplitude * (value_noise(x, y, o) - 0.5) * 2.0;
    v += shapes(x, y);
    // Stay inside the video range, so conversions to RGB and back do not clip.
    v = std::clamp(v, 20.0, 232.0);
    return static_cast<uint16_t>(std::lround(v * 256.0));
  }

  void fill_tile(int tx, int ty) {
    for (int y = ty * kTile; y < (ty + 1) * kTile; ++y) {
      uint16_t* row = texels_.get() + static_cast<size_t>(y) * kPeriod;
      for (int x = tx * kTile; x < (tx + 1) * kTile; ++x) row[x] = texel_value(x, y);
    }
  }

  std::unique_ptr<uint16_t[]> texels_;  // untouched tiles cost no memory
  std::array<std::once_flag, kTiles * kTiles> filled_;
  std::array<int, kOctaves.size()> offset_x_{}, offset_y_{};
  std::array<std::vector<double>, kOctaves.size()> lattice_;
  std::vector<Shape> shapes_;
};

SceneTexture& scene() {
  static SceneTexture* texture = new SceneTexture;  // lives for the process
  return *texture;
}

// Chroma reads the texture at a quarter of the scale (large soft patches of
// colour) plus a share of the local brightness: a smooth function of the
// scene point that looks like something a camera could see.
constexpr double kChromaScale = 0.25;
constexpr double kUOffsetX = 1000, kUOffsetY = 2000, kVOffsetX = 2600, kVOffsetY = 300;

// Maps picture coordinates of a frame with a given pose to scene coordinates.
struct PoseMap {
  double c, s, half_w, half_h, cx, cy;
  PoseMap(const ScenePose& p, int width, int height)
      : c(std::cos(p.angle)),
        s(std::sin(p.angle)),
        half_w(width / 2.0),
        half_h(height / 2.0),
        cx(half_w + p.x),
        cy(half_h + p.y) {}
  void map(double u, double v, double* sx, double* sy) const {
    const double du = u - half_w, dv = v - half_h;
    *sx = c * du - s * dv + cx;
    *sy = s * du + c * dv + cy;
  }
  // Ensures the texture under the whole picture, and under its colour.
  void ensure(int width, int height, bool colour) const {
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (double u : {-1.0, width + 1.0}) {
      for (double v : {-1.0, height + 1.0}) {
        double sx, sy;
        map(u, v, &sx, &sy);
        x0 = std::min(x0, sx), x1 = std::max(x1, sx);
        y0 = std::min(y0, sy), y1 = std::max(y1, sy);
      }
    }
    SceneTexture& tex = scene();
    tex.ensure(x0, y0, x1, y1);
    if (!colour) return;
    const double k = kChromaScale;
    tex.ensure(x0 * k + kUOffsetX, y0 * k + kUOffsetY, x1 * k + kUOffsetX, y1 * k + kUOffsetY);
    tex.ensure(x0 * k + kVOffsetX, y0 * k + kVOffsetY, x1 * k + kVOffsetX, y1 * k + kVOffsetY);
  }
};

uint8_t to_byte(double v) {  // v within [0, 255] by construction of the texture
  return static_cast<uint8_t>(std::clamp(static_cast<int>(v + 0.5), 0, 255));
}

void chroma_at(const SceneTexture& tex, double sx, double sy, uint8_t* u, uint8_t* v) {
  const double luma = tex.sample(sx, sy) - 128.0;
  const double k = kChromaScale;
  const double a = tex.sample(sx * k + kUOffsetX, sy * k + kUOffsetY) - 128.0;
  const double b = tex.sample(sx * k + kVOffsetX, sy * k + kVOffsetY) - 128.0;
  *u = to_byte(128.0 + 0.6 * a + 0.15 * luma);
  *v = to_byte(128.0 + 0.6 * b - 0.1 * luma);
}

void render_luma(const PoseMap& m, int width, int height, uint8_t* out, int stride) {
  const SceneTexture& tex = scene();
  for (int row = 0; row < height; ++row) {
    uint8_t* line = out + static_cast<ptrdiff_t>(row) * stride;
    for (int col = 0; col < width; ++col) {
      double sx, sy;
      m.map(col, row, &sx, &sy);
      line[col] = to_byte(tex.sample(sx, sy));
    }
  }
}

// Colour pictures with one chroma sample per `step` x `step` luma block
// (1 for 4:4:4, 2 for 4:2:0); a chroma sample stands for the centre of its
// block.
void render_yuv(const ScenePose& pose, int width, int height, int step, uint8_t* y, int y_stride,
                uint8_t* u, int u_stride, uint8_t* v, int v_stride) {
  if (width <= 0 || height <= 0 || !y || !u || !v) return;
  const PoseMap m(pose, width, height);
  m.ensure(width, height, true);
  render_luma(m, width, height, y, y_stride);
  const SceneTexture& tex = scene();
  const double centre = (step - 1) / 2.0;
  const int cw = (width + step - 1) / step, ch = (height + step - 1) / step;
  for (int row = 0; row < ch; ++row) {
    for (int col = 0; col < cw; ++col) {
      double sx, sy;
      m.map(step * col + centre, step * row + centre, &sx, &sy);
      chroma_at(tex, sx, sy, u + static_cast<ptrdiff_t>(row) * u_stride + col,
                v + static_cast<ptrdiff_t>(row) * v_stride + col);
    }
  }
}

}  // namespace

void render_scene_yuv420(const ScenePose& pose, int width, int height, uint8_t* y, int y_stride,
                         uint8_t* u, int u_stride, uint8_t* v, int v_stride) {
  render_yuv(pose, width, height, 2, y, y_stride, u, u_stride, v, v_stride);
}

void render_scene_yuv444(const ScenePose& pose, int width, int height, uint8_t* y, int y_stride,
                         uint8_t* u, int u_stride, uint8_t* v, int v_stride) {
  render_yuv(pose, width, height, 1, y, y_stride, u, u_stride, v, v_stride);
}

void render_scene_gray(const ScenePose& pose, int width, int height, uint8_t* out, int stride) {
  if (width <= 0 || height <= 0 || !out) return;
  const PoseMap m(pose, width, height);
  m.ensure(width, height, false);
  render_luma(m, width, height, out, stride);
}

std::function<ScenePose(int)> shaky_camera(double pixels, double angle, uint32_t seed) {
  return [pixels, angle, seed](int k) {
    const auto r = [&](uint32_t axis) {
      return unit(mix32(seed * 0x27d4eb2fu ^ mix32(static_cast<uint32_t>(k) * 3u + axis))) * 2.0 -
             1.0;
    };
    ScenePose p;
    p.x = pixels * r(0);
    p.y = pixels * r(1);
    p.angle = angle * r(2);
    return p;
  };
}

std::function<ScenePose(int)> panning_camera(double dx, double dy, double dangle) {
  return [dx, dy, dangle](int k) {
    ScenePose p;
    p.x = dx * k;
    p.y = dy * k;
    p.angle = dangle * k;
    return p;
  };
}

namespace {

// Shots lie this far apart on the plane (scene pixels): nothing in common.
constexpr double kShotStepX = 1537, kShotStepY = 911;
constexpr double kBlack = 16, kNeutral = 128;

// Where the foreground's texture comes from, far from anything the
// background shows.
constexpr double kForegroundX = 2100, kForegroundY = 3100;

// ---------------------------------------------------------------- sprites

constexpr int kSprites = 9;

struct Sprite {
  double x, y;  // centre, picture pixels at pose zero
  double radius;
};

// Each disc circles a point of its own at its own pace, clockwise or not,
// so no two move alike.
Sprite sprite_at(int i, int frame, int width, int height) {
  const double side = std::min(width, height);
  const auto r = [&](uint32_t what) { return unit(hash3(i, what, 300)); };
  const double orbit = (0.08 + 0.12 * r(1)) * side;
  const double speed = (0.05 + 0.1 * r(2)) * (r(3) < 0.5 ? -1 : 1);
  const double phase = 2 * M_PI * r(4) + speed * frame;
  return {(0.15 + 0.7 * r(5)) * width + orbit * std::cos(phase),
          (0.15 + 0.7 * r(6)) * height + orbit * std::sin(phase), (0.015 + 0.025 * r(7)) * side};
}

// ---------------------------------------------------------------- text

constexpr double kInk = 210, kPaper = 30;

// The page's value at a whole page position: rows of glyphs of 3 x 5 dots
// of `dot` pixels, in cells of 4 x 8 dots, lines 10 dots apart, each line
// of its own length, a space now and then.
double page_texel(int px, int py, int dot) {
  const int line = static_cast<int>(std::floor(py / (10.0 * dot)));
  const int column = static_cast<int>(std::floor(px / (4.0 * dot))) - 2;
  const uint32_t line_key = static_cast<uint32_t>(line) + 0x10000u;
  const int length = 10 + static_cast<int>(hash3(line_key, 0, 400) % 60);
  if (column < 0 || column >= length || hash3(line_key, column, 401) % 7 == 0) return kPaper;
  const int gx = (px - (column + 2) * 4 * dot) / dot;
  const int gy = (py - line * 10 * dot) / dot - 1;
  if (gx < 0 || gx > 2 || gy < 0 || gy > 4) return kPaper;
  return (hash3(line_key, column, 402 + gx * 5 + gy) & 1) ? kInk : kPaper;
}

double page_value(double x, double y, int dot) {
  const double fx = std::floor(x), fy = std::floor(y);
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  const double ax = x - fx, ay = y - fy;
  const double top = page_texel(ix, iy, dot) * (1 - ax) + page_texel(ix + 1, iy, dot) * ax;
  const double bottom =
      page_texel(ix, iy + 1, dot) * (1 - ax) + page_texel(ix + 1, iy + 1, dot) * ax;
  return top * (1 - ay) + bottom * ay;
}

// ---------------------------------------------------------------- one sample

struct Sample {
  double luma = kBlack;
  bool textured = false;  // luma and chroma from the plane at (sx, sy)
  double sx = 0, sy = 0;
};

struct LookMap {
  const FrameLook& look;
  int frame, width, height, dot;
  PoseMap map;
  Sprite sprites[kSprites];

  LookMap(const FrameLook& l, int k, const ScenePose& pose, int w, int h)
      : look(l),
        frame(k),
        width(w),
        height(h),
        dot(std::max(1, h / 360)),
        map(ScenePose{pose.x + l.shot * kShotStepX, pose.y + l.shot * kShotStepY, pose.angle}, w,
            h),
        sprites{} {
    for (int i = 0; i < kSprites; ++i) sprites[i] = sprite_at(i, k, w, h);
  }

  bool in_foreground(double u) const {
    return u >= look.foreground_x && u < look.foreground_x + look.foreground_share * width;
  }

  Sample at(double u, double v) const {
    Sample s;
    if (in_foreground(u)) {
      s.textured = true;
      s.sx = u - look.foreground_x + kForegroundX;
      s.sy = v + kForegroundY;
      return s;
    }
    double sx, sy;
    map.map(u, v, &sx, &sy);
    switch (look.kind) {
      case SceneKind::kText:
        s.luma = page_value(sx, sy, dot);
        return s;
      case SceneKind::kSprites:
        for (int i = 0; i < kSprites; ++i) {
          const Sprite& d = sprites[i];
          if (std::hypot(sx - d.x, sy - d.y) < d.radius) {
            s.textured = true;
            s.sx = sx - d.x + 600.0 * (i + 1);
            s.sy = sy - d.y + 400.0 * (i + 1);
            return s;
          }
        }
        return s;
      default:
        s.textured = true;
        s.sx = sx;
        s.sy = sy;
        return s;
    }
  }

  // Everything the texture may be sampled at.
  void ensure() const {
    SceneTexture& tex = scene();
    map.ensure(width, height, true);
    const double k = kChromaScale;
    auto box = [&](double x0, double y0, double x1, double y1) {
      tex.ensure(x0, y0, x1, y1);
      tex.ensure(x0 * k + kUOffsetX, y0 * k + kUOffsetY, x1 * k + kUOffsetX, y1 * k + kUOffsetY);
      tex.ensure(x0 * k + kVOffsetX, y0 * k + kVOffsetY, x1 * k + kVOffsetX, y1 * k + kVOffsetY);
    };
    if (look.foreground_share > 0)
      box(kForegroundX - 1, kForegroundY - 1, kForegroundX + width + 1, kForegroundY + height + 1);
    if (look.kind == SceneKind::kSprites)
      for (int i = 0; i < kSprites; ++i) {
        const double r = sprites[i].radius + 2;
        box(600.0 * (i + 1) - r, 400.0 * (i + 1) - r, 600.0 * (i + 1) + r, 400.0 * (i + 1) + r);
      }
  }
};

double dimmed(double value, double centre, double brightness) {
  return brightness == 1.0 ? value : centre + (value - centre) * brightness;
}

}  // namespace

void render_frame(const FrameLook& look, int frame, const ScenePose& pose, int width, int height,
                  int chroma_step, uint8_t* y, int y_stride, uint8_t* u, int u_stride, uint8_t* v,
                  int v_stride) {
  if (width <= 0 || height <= 0 || !y) return;
  const bool colour = u && v;
  const bool plain = look.kind == SceneKind::kTextured && look.shot == 0 &&
                     look.brightness == 1.0 && look.foreground_share <= 0;
  if (plain) {  // the plane alone, as render_scene_* draw it
    if (colour)
      render_yuv(pose, width, height, chroma_step, y, y_stride, u, u_stride, v, v_stride);
    else
      render_scene_gray(pose, width, height, y, y_stride);
    return;
  }
  const LookMap m(look, frame, pose, width, height);
  m.ensure();
  const SceneTexture& tex = scene();
  const double b = std::clamp(look.brightness, 0.0, 1.0);
  for (int row = 0; row < height; ++row) {
    uint8_t* line = y + static_cast<ptrdiff_t>(row) * y_stride;
    for (int col = 0; col < width; ++col) {
      const Sample s = m.at(col, row);
      const double luma = s.textured ? tex.sample(s.sx, s.sy) : s.luma;
      line[col] = to_byte(dimmed(luma, kBlack, b));
    }
  }
  if (!colour) return;
  const int step = chroma_step;
  const double centre = (step - 1) / 2.0;
  const int cw = (width + step - 1) / step, ch = (height + step - 1) / step;
  for (int row = 0; row < ch; ++row) {
    for (int col = 0; col < cw; ++col) {
      const Sample s = m.at(step * col + centre, step * row + centre);
      uint8_t* pu = u + static_cast<ptrdiff_t>(row) * u_stride + col;
      uint8_t* pv = v + static_cast<ptrdiff_t>(row) * v_stride + col;
      if (s.textured) {
        chroma_at(tex, s.sx, s.sy, pu, pv);
      } else {
        *pu = *pv = static_cast<uint8_t>(kNeutral);
      }
      *pu = to_byte(dimmed(*pu, kNeutral, b));
      *pv = to_byte(dimmed(*pv, kNeutral, b));
    }
  }
}
