/*
 * Draws synthetic pictures and sound and encodes them into a media file with FFmpeg. A picture is
 * a window on one large texture: a pose maps pixels to scene coordinates, the tiles under them are
 * filled, and then luma and chroma are sampled there. The texture depends only on fixed hashes and
 * is shared by the whole process, so equal poses give equal pictures. The writer sets up the
 * streams, hands over frames by time, drains the encoders and finishes the container; a failed run
 * removes the file it began.
 */
#include "support/media_gen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "common/av_owners.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace {

// ---------------------------------------------------------------------------
// The scene: one periodic texture of kPeriod x kPeriod texels (1 texel = 1
// scene pixel), filled lazily tile by tile so a small clip pays only for the
// part it looks at. The period is far larger than any picture the tests use,
// so nothing repeats within a frame or a search window.

constexpr int kPeriod = 4096;  // power of two: wrap by masking
// Masking wraps in both directions: 4096 & 4095 is 0, and -1 & 4095 is 4095.
constexpr int kMask = kPeriod - 1;
constexpr int kTile = 128;
constexpr int kTiles = kPeriod / kTile;
constexpr uint32_t kSceneSeed = 0x6d6f7276u;

// Each step can be undone (a shift-xor or a product with an odd number), so different inputs keep
// different outputs. Zero maps to zero, which is one reason hash3 adds a seed.
uint32_t mix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// The calls are nested so that swapping two arguments changes the result. The third argument
// separates the uses: 0 for octave offsets, 100 and up for the lattices, 200 to 205 for the
// properties of a shape. Changing any of these numbers changes the scene.
uint32_t hash3(uint32_t a, uint32_t b, uint32_t c) {
  return mix32(a * 0x9e3779b1u ^ mix32(b * 0x85ebca77u ^ mix32(c + kSceneSeed)));
}

// Takes the top 24 bits over 2^24, so the largest result is 16777215 / 16777216 and 1 is not
// reached.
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

// One blob or box. `size` is the radius of a round shape or half the width of a box; `aspect`
// scales the height of boxes only. `strength` is in luma steps and may be negative, which gives a
// dark shape.
struct Shape {
  bool present = false, round = false;
  double x = 0, y = 0;  // centre, texels from the cell grid's origin
  double size = 0, aspect = 1, strength = 0;
};

// The shared texture. The constructor builds the lattices and the shapes, which are only read
// afterwards; texels are computed from them when a tile is first needed. `sample` does no check of
// its own, so `ensure` must have covered the same area before it.
class SceneTexture {
 public:
  // The array is left uninitialized: zeroing its 4096 x 4096 x 2 bytes (32 MiB) would touch all of
  // its pages and undo the lazy filling.
  SceneTexture() : texels_(new uint16_t[static_cast<size_t>(kPeriod) * kPeriod]) {
    for (size_t o = 0; o < kOctaves.size(); ++o) {
      const int cells = kPeriod / kOctaves[o].spacing;
      offset_x_[o] = static_cast<int>(hash3(o, 11, 0) % kPeriod);
      offset_y_[o] = static_cast<int>(hash3(o, 12, 0) % kPeriod);
      // The lattice grows as the spacing shrinks: 32 x 32 values for a spacing of 128, but 1024 x
      // 1024 for a spacing of 4.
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
        // Presence and roundness use different bits of one hash, so neither decides the other.
        s.present = (h & 3) != 0;  // a quarter of the cells stay empty
        s.round = (h & 4) != 0;
        s.x = gx * kShapeCell + unit(hash3(gx, gy, 201)) * kShapeCell;
        s.y = gy * kShapeCell + unit(hash3(gx, gy, 202)) * kShapeCell;
        // Sizes run from 5 to just under 27 texels, strengths from -55 to just under 55 and
        // aspects from 0.4 to just under 1.2. The search in `shapes` relies on the upper size.
        s.size = 5 + unit(hash3(gx, gy, 203)) * 22;
        s.strength = (unit(hash3(gx, gy, 204)) - 0.5) * 110;
        s.aspect = 0.4 + unit(hash3(gx, gy, 205)) * 0.8;
      }
    }
  }

  // Makes sure every texel with scene coordinates in the box (any values,
  // wrapped) is filled.
  void ensure(double x0, double y0, double x1, double y1) {
    // A bilinear sample at x reads floor(x) and the texel after it, so the box is widened by that
    // and one more on each side. With x0 = -3.2 the first texel is -5, which lies in tile -1; the
    // loop below wraps that to tile 31.
    const int first_x = floor_div(static_cast<int>(std::floor(x0)) - 1, kTile);
    const int last_x = floor_div(static_cast<int>(std::floor(x1)) + 2, kTile);
    const int first_y = floor_div(static_cast<int>(std::floor(y0)) - 1, kTile);
    const int last_y = floor_div(static_cast<int>(std::floor(y1)) + 2, kTile);
    // A box wider than the period would come round to the same tiles again, so 32 per axis are
    // enough.
    const int nx = std::min(last_x - first_x + 1, kTiles),
              ny = std::min(last_y - first_y + 1, kTiles);
    for (int j = 0; j < ny; ++j) {
      for (int i = 0; i < nx; ++i) {
        const int tx = ((first_x + i) % kTiles + kTiles) % kTiles;
        const int ty = ((first_y + j) % kTiles + kTiles) % kTiles;
        // Threads that want the same tile wait until the one filling it has finished, and then see
        // its texels. Later calls find the flag set and return at once.
        std::call_once(filled_[ty * kTiles + tx], [&] { fill_tile(tx, ty); });
      }
    }
  }

  // Bilinear sample in luma units; the texels around (x, y) must be ensured.
  double sample(double x, double y) const {
    // Shifted by whole periods so truncation is floor for any scene position
    // the tests can reach.
    constexpr double kShift = 1024.0 * kPeriod;
    // For x = -0.25 the shifted value is 4194303.75: the fraction is 0.75 and the masked texel
    // 4095, whose right neighbour wraps to 0. The shift is a multiple of the period, so masking
    // removes it again.
    const double px = x + kShift, py = y + kShift;
    const int64_t ix = static_cast<int64_t>(px), iy = static_cast<int64_t>(py);
    const double fx = px - static_cast<double>(ix), fy = py - static_cast<double>(iy);
    const int x0 = static_cast<int>(ix & kMask), y0 = static_cast<int>(iy & kMask);
    const int x1 = (x0 + 1) & kMask, y1 = (y0 + 1) & kMask;
    const uint16_t* r0 = texels_.get() + static_cast<size_t>(y0) * kPeriod;
    const uint16_t* r1 = texels_.get() + static_cast<size_t>(y1) * kPeriod;
    const double top = r0[x0] + (r0[x1] - r0[x0]) * fx;
    const double bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
    // Texels hold luma times 256, so the steps between 8-bit levels survive until the final
    // rounding.
    return (top + (bottom - top) * fy) * (1.0 / 256.0);
  }

 private:
  // Plain division rounds towards zero and would put texel -1 into tile 0; here -1 / 128 gives -1,
  // and so does -128 / 128.
  static int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

  // Smoothly interpolates one octave between its four surrounding lattice values; the result stays
  // in [0, 1).
  double value_noise(int x, int y, size_t o) const {
    const int s = kOctaves[o].spacing;
    const int cells = kPeriod / s;
    const int px = (x + offset_x_[o]) & kMask, py = (y + offset_y_[o]) & kMask;
    const int ix = px / s, iy = py / s;
    const double fx = smooth((px - ix * s) / static_cast<double>(s));
    const double fy = smooth((py - iy * s) / static_cast<double>(s));
    // The last cell blends back into the first, which keeps the octave periodic and the texture
    // free of a seam.
    const int ix1 = (ix + 1) % cells, iy1 = (iy + 1) % cells;
    const double* l = lattice_[o].data();
    const double v00 = l[iy * cells + ix], v10 = l[iy * cells + ix1];
    const double v01 = l[iy1 * cells + ix], v11 = l[iy1 * cells + ix1];
    const double top = v00 + (v10 - v00) * fx;
    const double bottom = v01 + (v11 - v01) * fx;
    return top + (bottom - top) * fy;
  }

  // Sums what the shapes near a texel add to its luma; where shapes overlap, their strengths add
  // up.
  double shapes(int x, int y) const {
    const int cx = x / kShapeCell, cy = y / kShapeCell;
    double delta = 0;
    // Looking one cell around is enough. A centre lies inside its own cell and a shape reaches
    // less than 28 texels, while a shape two cells away has its centre at least 64 texels off.
    for (int j = -1; j <= 1; ++j) {
      for (int i = -1; i <= 1; ++i) {
        // For cx = 0 and i = -1 the cell is 63. The term cx + i - gx below is then -64, which
        // times 64 texels moves the shape by -4096.
        const int gx = (cx + i + kShapeCells) % kShapeCells;
        const int gy = (cy + j + kShapeCells) % kShapeCells;
        const Shape& s = shapes_[gy * kShapeCells + gx];
        if (!s.present) continue;
        // The neighbour across the wrap sits one period away.
        const double dx = x - (s.x + (cx + i - gx) * static_cast<double>(kShapeCell));
        const double dy = y - (s.y + (cy + j - gy) * static_cast<double>(kShapeCell));
        if (std::fabs(dx) > s.size + 1 || std::fabs(dy) > s.size + 1) continue;
        // Distance to the outline, negative inside. The clamp below turns it into coverage: full
        // from -0.5 inwards, half on the outline, none from 0.5 outwards.
        const double distance =
            s.round ? std::sqrt(dx * dx + dy * dy) - s.size
                    : std::max(std::fabs(dx) - s.size, std::fabs(dy) - s.size * s.aspect);
        delta += s.strength * std::clamp(0.5 - distance, 0.0, 1.0);
      }
    }
    return delta;
  }

  // Mid-grey plus the octaves plus the shapes. An octave contributes at most its amplitude either
  // way, and the amplitudes sum to 131, so without the clamp the extremes would leave the 8-bit
  // range.
  uint16_t texel_value(int x, int y) const {
    double v = 128;
    for (size_t o = 0; o < kOctaves.size(); ++o)
      v += kOctaves[o].amplitude * (value_noise(x, y, o) - 0.5) * 2.0;
    v += shapes(x, y);
    // Stay inside the video range, so conversions to RGB and back do not clip.
    v = std::clamp(v, 20.0, 232.0);
    // The largest stored value is 232 * 256 = 59392, which fits 16 bits.
    return static_cast<uint16_t>(std::lround(v * 256.0));
  }

  // Writes only the texels of its own tile and reads only the lattices and shapes, so tiles may be
  // filled in any order and by several threads at once.
  void fill_tile(int tx, int ty) {
    for (int y = ty * kTile; y < (ty + 1) * kTile; ++y) {
      uint16_t* row = texels_.get() + static_cast<size_t>(y) * kPeriod;
      for (int x = tx * kTile; x < (tx + 1) * kTile; ++x) row[x] = texel_value(x, y);
    }
  }

  std::unique_ptr<uint16_t[]> texels_;  // untouched tiles cost no memory
  // One flag per tile. A once_flag can be neither copied nor moved, and so neither can the
  // texture.
  std::array<std::once_flag, kTiles * kTiles> filled_;
  std::array<int, kOctaves.size()> offset_x_{}, offset_y_{};
  std::array<std::vector<double>, kOctaves.size()> lattice_;
  std::vector<Shape> shapes_;
};

// The first caller builds the texture while others wait. As it is not deleted, no destructor can
// pull it away from a thread still drawing at exit.
SceneTexture& scene() {
  static SceneTexture* texture = new SceneTexture;  // lives for the process
  return *texture;
}

// Chroma reads the texture at a quarter of the scale (large soft patches of
// colour) plus a share of the local brightness: a smooth function of the
// scene point that looks like something a camera could see.
constexpr double kChromaScale = 0.25;
// U and V read places far apart in the texture, so the two colour patterns do not follow each
// other. At a quarter of the scale, a picture 640 pixels wide covers 160 texels there.
constexpr double kUOffsetX = 1000, kUOffsetY = 2000, kVOffsetX = 2600, kVOffsetY = 300;

// Maps picture coordinates of a frame with a given pose to scene coordinates.
struct PoseMap {
  // A pose turns the picture about its own centre and then shifts it. With no angle and p.x = 3,
  // column 0 of a 64-pixel row maps to -32 + 32 + 3 = 3, so a positive shift shows the scene
  // further to the right and its content moves left.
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
    // A rotated rectangle has its extremes at its corners, so mapping the four corners, one pixel
    // outside the picture, bounds each position the renderers sample.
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
    // Luma-only pictures skip the two chroma areas and the cost of filling them.
    if (!colour) return;
    const double k = kChromaScale;
    tex.ensure(x0 * k + kUOffsetX, y0 * k + kUOffsetY, x1 * k + kUOffsetX, y1 * k + kUOffsetY);
    tex.ensure(x0 * k + kVOffsetX, y0 * k + kVOffsetY, x1 * k + kVOffsetX, y1 * k + kVOffsetY);
  }
};

uint8_t to_byte(double v) {  // v within [0, 255] by construction of the texture
  // Adding a half before the cast rounds to nearest, as the input is not negative.
  return static_cast<uint8_t>(std::clamp(static_cast<int>(v + 0.5), 0, 255));
}

// Texture values lie between 20 and 232, so U stays within 47 to 206 and V within 52 to 202:
// neither clips.
void chroma_at(const SceneTexture& tex, double sx, double sy, uint8_t* u, uint8_t* v) {
  const double luma = tex.sample(sx, sy) - 128.0;
  const double k = kChromaScale;
  const double a = tex.sample(sx * k + kUOffsetX, sy * k + kUOffsetY) - 128.0;
  const double b = tex.sample(sx * k + kVOffsetX, sy * k + kVOffsetY) - 128.0;
  *u = to_byte(128.0 + 0.6 * a + 0.15 * luma);
  *v = to_byte(128.0 + 0.6 * b - 0.1 * luma);
}

// Draws the brightness for all the scene renderers, so the same pose and size give the same luma
// in each format. The caller must have ensured the area.
void render_luma(const PoseMap& m, int width, int height, uint8_t* out, int stride) {
  const SceneTexture& tex = scene();
  for (int row = 0; row < height; ++row) {
    // The offset is computed in ptrdiff_t, since row times stride in int could overflow for very
    // large pictures.
    uint8_t* line = out + static_cast<ptrdiff_t>(row) * stride;
    for (int col = 0; col < width; ++col) {
      double sx, sy;
      m.map(col, row, &sx, &sy);
      line[col] = to_byte(tex.sample(sx, sy));
    }
  }
}

}  // namespace

void render_scene_yuv444(const ScenePose& pose, int width, int height, uint8_t* y, int y_stride,
                         uint8_t* u, int u_stride, uint8_t* v, int v_stride) {
  if (width <= 0 || height <= 0 || !y || !u || !v) return;
  const PoseMap m(pose, width, height);
  // Must come before any sampling: unfilled tiles hold indeterminate values.
  m.ensure(width, height, true);
  render_luma(m, width, height, y, y_stride);
  const SceneTexture& tex = scene();
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      double sx, sy;
      m.map(col, row, &sx, &sy);
      chroma_at(tex, sx, sy, u + static_cast<ptrdiff_t>(row) * u_stride + col,
                v + static_cast<ptrdiff_t>(row) * v_stride + col);
    }
  }
}

void render_scene_gray(const ScenePose& pose, int width, int height, uint8_t* out, int stride) {
  if (width <= 0 || height <= 0 || !out) return;
  const PoseMap m(pose, width, height);
  m.ensure(width, height, false);
  render_luma(m, width, height, out, stride);
}

void render_scene_yuv420(const ScenePose& pose, int width, int height, uint8_t* y, int y_stride,
                         uint8_t* u, int u_stride, uint8_t* v, int v_stride) {
  if (width <= 0 || height <= 0 || !y || !u || !v) return;
  const PoseMap m(pose, width, height);
  m.ensure(width, height, true);
  render_luma(m, width, height, y, y_stride);
  const SceneTexture& tex = scene();
  // Odd sizes round up: a width of 5 gives 3 chroma columns, the last sampled at 4.5, still inside
  // the margin that `ensure` covers.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  for (int row = 0; row < ch; ++row) {
    for (int col = 0; col < cw; ++col) {
      // A chroma sample stands for the centre of its 2x2 luma block.
      double sx, sy;
      m.map(2 * col + 0.5, 2 * row + 0.5, &sx, &sy);
      chroma_at(tex, sx, sy, u + static_cast<ptrdiff_t>(row) * u_stride + col,
                v + static_cast<ptrdiff_t>(row) * v_stride + col);
    }
  }
}

// Each pose depends only on the seed and k, so frames can be asked for in any order, and again,
// with the same answer. k * 3 + axis gives the three axes of a frame their own hashes, and each
// value lies in [-1, 1) before it is scaled.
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

// Multiplies instead of adding up step by step, so frame 0 has the zero pose and rounding errors
// do not build up over a long clip.
std::function<ScenePose(int)> panning_camera(double dx, double dy, double dangle) {
  return [dx, dy, dangle](int k) {
    ScenePose p;
    p.x = dx * k;
    p.y = dy * k;
    p.angle = dangle * k;
    return p;
  };
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// Returns false so that callers can report and leave in one statement; a null `error` drops the
// message.
bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

// One output stream: its encoder, the stream, the frame handed to the encoder.
struct OutStream {
  // Owned by the container context, not by this struct; the encoder and the frame are owned here.
  AVStream* stream = nullptr;
  CodecContextPtr codec;
  FramePtr frame;
  int64_t next_pts = 0;  // in the encoder's time base
  // Starting as done lets the write loop pass over a stream the clip does not have.
  bool done = true;      // until the stream is set up
};

// Writes one clip: call `run` once, and `discard` if it fails or throws.
class Writer {
 public:
  Writer(const std::string& path, const MediaSpec& clip) : path_(path), clip_(clip) {}

  bool run(std::string* error) {
    if (!check_spec(error)) return false;
    AVFormatContext* raw = nullptr;
    // With no format given, FFmpeg picks the container from the file name.
    int rc = avformat_alloc_output_context2(&raw, nullptr, nullptr, path_.c_str());
    if (rc < 0 || !raw) return fail(error, "no container for " + path_ + ": " + av_error_text(rc));
    out_.reset(raw);

    const bool audio = clip_.audio_rate > 0 && clip_.audio_channels > 0;
    // The order of these calls sets the stream indices. Audio can be set up before video because
    // its length comes from the spec, not from the video encoder.
    if (clip_.audio_first && audio && !add_audio(error)) return false;
    if (clip_.video && !add_video(error)) return false;
    if (!clip_.audio_first && audio && !add_audio(error)) return false;

    if (!(out_->oformat->flags & AVFMT_NOFILE)) {
      rc = avio_open(&out_->pb, path_.c_str(), AVIO_FLAG_WRITE);
      if (rc < 0) return fail(error, "cannot open " + path_ + ": " + av_error_text(rc));
      // Set only once the file is open, so `discard` does not delete a path this run did not
      // manage to open.
      created_ = true;
    }
    // The streams must be complete by now. The muxer may replace their time bases here, which is
    // why packets are rescaled later.
    rc = avformat_write_header(out_.get(), nullptr);
    if (rc < 0) return fail(error, "cannot write header of " + path_ + ": " + av_error_text(rc));
    packet_.reset(av_packet_alloc());
    if (!packet_) return fail(error, "oom");

    // Hand frames to the encoders in presentation order across streams, so
    // the muxer gets well-interleaved packets.
    while (!video_.done || !audio_.done) {
      bool take_video = !video_.done;
      if (!video_.done && !audio_.done) {
        // At 25 fps and 48000 Hz, after one frame each, video is due at 40 ms and a 1024-sample
        // audio chunk at about 21 ms, so audio goes next. A tie goes to video.
        take_video = av_compare_ts(video_.next_pts, video_.codec->time_base, audio_.next_pts,
                                   audio_.codec->time_base) <= 0;
      }
      if (take_video ? !write_video_frame(error) : !write_audio_frame(error)) return false;
    }
    rc = av_write_trailer(out_.get());
    if (rc < 0) return fail(error, "cannot finish " + path_ + ": " + av_error_text(rc));
    if (out_->pb && !(out_->oformat->flags & AVFMT_NOFILE)) {
      // Closing flushes the bytes still buffered, so a write error such as a full disk may only
      // show here.
      rc = avio_closep(&out_->pb);
      if (rc < 0) return fail(error, "cannot close " + path_ + ": " + av_error_text(rc));
    }
    return true;
  }

  // After a failure: closes the output and removes the file it began, so no
  // half-written clip is left to be mistaken for a fixture.
  void discard() {
    out_.reset();
    if (created_) std::remove(path_.c_str());
  }

 private:
  // Frame times in the video encoder's time base. With irregular timestamps
  // the base is fine enough that rounding keeps them distinct.
  static constexpr int kIrregularTimeBase = 10000;
  // Encoder chatter (statistics at the end) would bury test output: shift
  // the encoders' messages two levels down; failures come back as errors.
  static constexpr int kQuieter = AV_LOG_DEBUG - AV_LOG_INFO;

  bool check_spec(std::string* error) const {
    const bool audio = clip_.audio_rate > 0 && clip_.audio_channels > 0;
    if (!clip_.video && !audio) return fail(error, "nothing to write: no video and no audio");
    if (clip_.video) {
      if (clip_.width <= 0 || clip_.height <= 0) return fail(error, "bad picture size");
      // Zero frames are accepted: the stream is then set up and counts as done at once.
      if (clip_.frames < 0) return fail(error, "bad frame count");
      if (clip_.fps_num <= 0 || clip_.fps_den <= 0) return fail(error, "bad frame rate");
    }
    return true;
  }

  // Presentation time of frame k in the video encoder's time base.
  int64_t frame_pts(int k) const {
    // Without `frame_time` one tick is one frame. With it, seconds become ticks of 1/10000: a
    // frame at 1/30 s gets 333.
    return clip_.frame_time ? std::llround(clip_.frame_time(k) * kIrregularTimeBase) : k;
  }

  // Length of the picture in seconds, used for the sound when the spec gives none; a clip without
  // video gets one second. With irregular times the last frame adds one nominal period, so a last
  // frame at 2.0 s at 25 fps gives 2.04.
  double video_duration() const {
    if (!clip_.video) return 1.0;
    if (clip_.frame_time && clip_.frames > 0)
      return clip_.frame_time(clip_.frames - 1) +
             static_cast<double>(clip_.fps_den) / clip_.fps_num;
    return static_cast<double>(clip_.frames) * clip_.fps_den / clip_.fps_num;
  }

  bool add_video(std::string* error) {
    const std::string name = clip_.video_codec.empty() ? "libx264" : clip_.video_codec;
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) return fail(error, "no video encoder " + name);
    const AVPixelFormat format = av_get_pix_fmt(clip_.pix_fmt.c_str());
    if (format == AV_PIX_FMT_NONE) return fail(error, "unknown pixel format " + clip_.pix_fmt);
    // An encoder without a format list is not checked here; opening it decides.
    if (codec->pix_fmts) {
      bool found = false;
      for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
        found |= *f == format;
      if (!found) return fail(error, name + " does not take " + clip_.pix_fmt);
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    // Subsampled chroma needs an even size along the halved axis: 4:2:0 on both, 4:2:2 on the
    // width only, 4:4:4 on neither.
    const bool odd =
        (desc->log2_chroma_w && clip_.width % 2) || (desc->log2_chroma_h && clip_.height % 2);
    if (odd && name.rfind("libx264", 0) == 0)  // x264 only says "generic error"
      return fail(error, name + " needs even sizes for " + clip_.pix_fmt + "; ffv1 takes odd ones");
    video_.stream = avformat_new_stream(out_.get(), nullptr);
    video_.codec.reset(avcodec_alloc_context3(codec));
    if (!video_.stream || !video_.codec) return fail(error, "oom");
    AVCodecContext* c = video_.codec.get();
    c->log_level_offset = kQuieter;
    c->width = clip_.width;
    c->height = clip_.height;
    c->pix_fmt = format;
    c->gop_size = clip_.gop;
    // A negative value keeps the encoder's own default.
    if (clip_.max_b_frames >= 0) c->max_b_frames = clip_.max_b_frames;
    // The time base is the inverse of the rate: 30000/1001 fps gives ticks of 1001/30000 s.
    c->time_base = clip_.frame_time ? AVRational{1, kIrregularTimeBase}
                                    : AVRational{clip_.fps_den, clip_.fps_num};
    if (!clip_.unset_frame_rate) c->framerate = AVRational{clip_.fps_num, clip_.fps_den};
    if (name == "mjpeg") c->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;  // plain yuv420p
    if (name == "libx264" || name == "libx264rgb") {
      av_opt_set(c->priv_data, "preset", "ultrafast", 0);
      if (clip_.crf >= 0) av_opt_set_int(c->priv_data, "crf", clip_.crf, 0);
    }
    // Has to be set before the encoder is opened, so that its headers go into the extradata copied
    // to the stream below rather than into the packets.
    if (out_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) return fail(error, "cannot open " + name + ": " + av_error_text(rc));
    rc = avcodec_parameters_from_context(video_.stream->codecpar, c);
    if (rc < 0) return fail(error, "cannot set up the video stream: " + av_error_text(rc));
    video_.stream->time_base = c->time_base;
    if (!clip_.unset_frame_rate) video_.stream->avg_frame_rate = c->framerate;

    video_.frame.reset(av_frame_alloc());
    if (!video_.frame) return fail(error, "oom");
    // av_frame_get_buffer reads the format and size to decide how much to allocate, so they are
    // set first.
    video_.frame->format = format;
    video_.frame->width = clip_.width;
    video_.frame->height = clip_.height;
    if ((rc = av_frame_get_buffer(video_.frame.get(), 0)) < 0)
      return fail(error, "cannot allocate a video frame: " + av_error_text(rc));

    // Formats other than 8-bit 4:2:0, 4:4:4 and gray are rendered as 4:4:4
    // and converted.
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUV444P &&
        format != AV_PIX_FMT_GRAY8 && format != AV_PIX_FMT_YUVJ420P &&
        format != AV_PIX_FMT_YUVJ444P) {
      source_.reset(av_frame_alloc());
      if (!source_) return fail(error, "oom");
      source_->format = AV_PIX_FMT_YUV444P;
      source_->width = clip_.width;
      source_->height = clip_.height;
      if ((rc = av_frame_get_buffer(source_.get(), 0)) < 0)
        return fail(error, "cannot allocate a video frame: " + av_error_text(rc));
      scaler_.reset(sws_getContext(
          clip_.width, clip_.height, AV_PIX_FMT_YUV444P, clip_.width, clip_.height, format,
          SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
      if (!scaler_) return fail(error, "no conversion to " + clip_.pix_fmt);
    }
    video_.done = clip_.frames == 0;
    video_.next_pts = frame_pts(0);
    return true;
  }

  bool add_audio(std::string* error) {
    const AVCodec* codec = avcodec_find_encoder_by_name(clip_.audio_codec.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_AUDIO)
      return fail(error, "no audio encoder " + clip_.audio_codec);
    audio_.stream = avformat_new_stream(out_.get(), nullptr);
    audio_.codec.reset(avcodec_alloc_context3(codec));
    if (!audio_.stream || !audio_.codec) return fail(error, "oom");
    AVCodecContext* c = audio_.codec.get();
    c->log_level_offset = kQuieter;
    // Takes the first format the encoder lists, or planar float if it lists none; `fill_audio`
    // writes whichever it is.
    c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    c->sample_rate = clip_.audio_rate;
    if (clip_.audio_codec == "opus" || clip_.audio_codec == "vorbis")
      c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;  // FFmpeg's own encoders
    av_channel_layout_default(&c->ch_layout, clip_.audio_channels);
    c->time_base = AVRational{1, clip_.audio_rate};
    // 64 kbit/s per channel, capped at six: stereo gets 128000 and eight channels get 384000.
    c->bit_rate = 64000 * std::min(clip_.audio_channels, 6);
    if (out_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) {
      return fail(error, "cannot open " + clip_.audio_codec + " at " +
                             std::to_string(clip_.audio_rate) + " Hz, " +
                             std::to_string(clip_.audio_channels) +
                             " channels: " + av_error_text(rc));
    }
    rc = avcodec_parameters_from_context(audio_.stream->codecpar, c);
    if (rc < 0) return fail(error, "cannot set up the audio stream: " + av_error_text(rc));
    audio_.stream->time_base = c->time_base;

    const double seconds = clip_.audio_seconds > 0 ? clip_.audio_seconds : video_duration();
    audio_total_ = std::llround(seconds * clip_.audio_rate);
    const bool variable = codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
    // An encoder with a fixed frame size expects that many samples in a frame; the others get
    // 1024.
    chunk_ = (c->frame_size > 0 && !variable) ? c->frame_size : 1024;
    // Encoders without a short last frame get whole frames (a little longer).
    small_last_ =
        variable || (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) || c->frame_size == 0;
    // With chunks of 1024, 48000 samples become 47 chunks, or 48128 samples.
    if (!small_last_) audio_total_ = (audio_total_ + chunk_ - 1) / chunk_ * chunk_;

    audio_.frame.reset(av_frame_alloc());
    if (!audio_.frame) return fail(error, "oom");
    audio_.done = audio_total_ == 0;
    return true;
  }

  bool write_video_frame(std::string* error) {
    const int k = frame_index_;
    // The turn after the last frame drains the encoder and ends the stream.
    if (k >= clip_.frames) return flush(&video_, error);
    // The encoder may still hold a reference to the picture sent before; this gives the frame a
    // buffer of its own, so drawing does not change a picture in its queue.
    int rc = av_frame_make_writable(video_.frame.get());
    if (rc < 0) return fail(error, "cannot write a video frame: " + av_error_text(rc));
    const ScenePose pose = clip_.camera ? clip_.camera(k) : ScenePose{};
    AVFrame* f = video_.frame.get();
    const int format = f->format;
    if (format == AV_PIX_FMT_GRAY8) {
      render_scene_gray(pose, clip_.width, clip_.height, f->data[0], f->linesize[0]);
    } else if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
      render_scene_yuv420(pose, clip_.width, clip_.height, f->data[0], f->linesize[0], f->data[1],
                          f->linesize[1], f->data[2], f->linesize[2]);
    } else if (format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUVJ444P) {
      render_scene_yuv444(pose, clip_.width, clip_.height, f->data[0], f->linesize[0], f->data[1],
                          f->linesize[1], f->data[2], f->linesize[2]);
    } else {
      AVFrame* s = source_.get();
      render_scene_yuv444(pose, clip_.width, clip_.height, s->data[0], s->linesize[0], s->data[1],
                          s->linesize[1], s->data[2], s->linesize[2]);
      sws_scale(scaler_.get(), s->data, s->linesize, 0, clip_.height, f->data, f->linesize);
    }
    const int64_t pts = frame_pts(k);
    // Two times that round to the same tick also fail here: 0.00001 s and 0.00002 s both become 0.
    if (k > 0 && pts <= last_pts_) return fail(error, "frame times must increase");
    last_pts_ = pts;
    // Recorded before encoding, because the packet may come out of this very call and
    // `set_duration` looks its time up.
    sent_pts_.push_back(pts);
    f->pts = pts;
    ++frame_index_;
    // After the last frame the time still moves on by a tick, which places the drain in the
    // interleaving.
    video_.next_pts = frame_index_ < clip_.frames ? frame_pts(frame_index_) : pts + 1;
    return encode(&video_, f, error);
  }

  bool write_audio_frame(std::string* error) {
    if (audio_written_ >= audio_total_) return flush(&audio_, error);
    const AVCodecContext* c = audio_.codec.get();
    const int count = static_cast<int>(std::min<int64_t>(chunk_, audio_total_ - audio_written_));
    AVFrame* f = audio_.frame.get();
    // Drops the previous chunk, which the encoder may still reference, and clears the fields, so
    // format, rate and layout are set anew each time.
    av_frame_unref(f);
    f->format = c->sample_fmt;
    f->sample_rate = c->sample_rate;
    f->nb_samples = count;
    int rc = av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    if (rc < 0 || (rc = av_frame_get_buffer(f, 0)) < 0)
      return fail(error, "cannot allocate an audio frame: " + av_error_text(rc));
    // Reads `audio_written_` as the position of the chunk's first sample, so it must run before
    // the counter moves on.
    fill_audio(f, count);
    f->pts = audio_written_;
    audio_written_ += count;
    audio_.next_pts = audio_written_;
    return encode(&audio_, f, error);
  }

  // A slow sweep per channel, each channel on its own pitch, so channel mix-ups
  // and dropped chunks show in the samples.
  void fill_audio(AVFrame* f, int count) {
    const int channels = f->ch_layout.nb_channels;
    const AVSampleFormat format = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(format);
    const AVSampleFormat packed = av_get_packed_sample_fmt(format);
    for (int i = 0; i < count; ++i) {
      // Time counts from the start of the stream, not of the chunk, so the wave runs on across
      // chunk borders.
      const double t = static_cast<double>(audio_written_ + i) / clip_.audio_rate;
      for (int ch = 0; ch < channels; ++ch) {
        const double base = 220.0 * (1.0 + 0.5 * ch);
        // The phase term 40 t^2 raises the pitch by 80 Hz per second: channel 0 goes from 220 Hz
        // to 300 Hz in the first second, while channel 1 starts at 330 Hz.
        const double value = 0.3 * std::sin(2.0 * M_PI * (base * t + 40.0 * t * t));
        uint8_t* plane = planar ? f->data[ch] : f->data[0];
        // Interleaved stereo puts sample 5 of channel 1 at index 11; planar data puts it at index
        // 5 of that channel's plane.
        const int index = planar ? i : i * channels + ch;
        // Switching on the packed format lets planar and interleaved variants share a case.
        switch (packed) {
          case AV_SAMPLE_FMT_U8:
            plane[index] = static_cast<uint8_t>(std::lround(128 + value * 127));
            break;
          case AV_SAMPLE_FMT_S16:
            reinterpret_cast<int16_t*>(plane)[index] =
                static_cast<int16_t>(std::lround(value * 32767));
            break;
          case AV_SAMPLE_FMT_S32:
            reinterpret_cast<int32_t*>(plane)[index] =
                static_cast<int32_t>(std::llround(value * 2147483647.0));
            break;
          case AV_SAMPLE_FMT_S64:
            reinterpret_cast<int64_t*>(plane)[index] = std::llround(value * 9.2e18);
            break;
          case AV_SAMPLE_FMT_DBL:
            reinterpret_cast<double*>(plane)[index] = value;
            break;
          default:
            reinterpret_cast<float*>(plane)[index] = static_cast<float>(value);
            break;
        }
      }
    }
  }

  // Every video packet lasts until the next frame (the last one a nominal
  // frame period). Without durations some muxers cut the last frame away.
  void set_duration(AVPacket* p) const {
    if (p->pts == AV_NOPTS_VALUE) return;
    // With B-frames packets leave in decoding order, so the time is looked up rather than counted.
    // The binary search relies on the increasing times `write_video_frame` enforces.
    const auto at = std::lower_bound(sent_pts_.begin(), sent_pts_.end(), p->pts);
    if (at == sent_pts_.end() || *at != p->pts) return;
    if (at + 1 != sent_pts_.end()) {
      p->duration = *(at + 1) - *at;
    } else {
      // In ticks of 1/10000 s a 25 fps period is 400; without irregular times one tick is one
      // frame.
      p->duration =
          clip_.frame_time ? av_rescale(kIrregularTimeBase, clip_.fps_den, clip_.fps_num) : 1;
    }
  }

  bool flush(OutStream* s, std::string* error) {
    // A null frame tells the encoder that no more input follows; it then gives out what it still
    // holds. It takes no frames after that, so this runs once per stream.
    if (!encode(s, nullptr, error)) return false;
    s->done = true;
    return true;
  }

  bool encode(OutStream* s, const AVFrame* frame, std::string* error) {
    int rc = avcodec_send_frame(s->codec.get(), frame);
    if (rc < 0) return fail(error, "encoder refused a frame: " + av_error_text(rc));
    for (;;) {
      rc = avcodec_receive_packet(s->codec.get(), packet_.get());
      // One frame may yield no packet or several. EAGAIN means the encoder wants more input and
      // EOF that it is drained; both end this call normally.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return fail(error, "encoding failed: " + av_error_text(rc));
      // Must precede the rescaling: the recorded times are in the encoder's time base, and the
      // duration is converted along with the timestamps.
      if (s == &video_) set_duration(packet_.get());
      av_packet_rescale_ts(packet_.get(), s->codec->time_base, s->stream->time_base);
      packet_->stream_index = s->stream->index;
      // The muxer takes over the packet's data and leaves the packet blank, so the same one serves
      // for the next round.
      rc = av_interleaved_write_frame(out_.get(), packet_.get());
      if (rc < 0) return fail(error, "cannot write to " + path_ + ": " + av_error_text(rc));
    }
  }

  const std::string path_;
  // Held by reference: the spec must outlive the writer.
  const MediaSpec& clip_;
  OutputPtr out_;
  PacketPtr packet_;
  OutStream video_, audio_;
  FramePtr source_;
  ScalerPtr scaler_;
  int frame_index_ = 0;
  std::vector<int64_t> sent_pts_;  // increasing
  int64_t last_pts_ = 0;
  int64_t audio_total_ = 0, audio_written_ = 0;
  int chunk_ = 1024;
  bool small_last_ = true;
  bool created_ = false;
};

}  // namespace

bool make_test_media(const std::string& path, const MediaSpec& clip, std::string* error) {
  // Declared outside the try block, so the begun file can still be discarded after an exception.
  // It stays null if constructing the writer threw, and then there is nothing to remove.
  std::unique_ptr<Writer> writer;
  try {
    writer = std::make_unique<Writer>(path, clip);
    if (writer->run(error)) return true;
  } catch (const std::exception& e) {  // a camera function or allocation that threw
    fail(error, "cannot make " + path + ": " + e.what());
  } catch (...) {
    fail(error, "cannot make " + path + ": the camera function threw");
  }
  if (writer) writer->discard();
  return false;
}
