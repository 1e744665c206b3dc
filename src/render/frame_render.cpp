#include "render/frame_render.h"

#include <sched.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "kernels/sharpen.h"
#include "kernels/sharpen16.h"

namespace {

// Of every this many CPUs one warps; the rest are libx264's and the
// decoder's.
constexpr int kCpusPerBand = 4;
constexpr int kMaxBands = 4;
// Fewer rows than this and a hand-over costs about what the band saves.
constexpr int kFewestBandRows = 64;
// Rows a band warps before its sharpen follows them, while the warped rows
// are still in the cache (a whole frame's work plane is not).
constexpr int kChunkRows = 16;

}  // namespace

int frame_bands_for(int cpus, int height) {
  const int by_cpus = std::clamp(cpus / kCpusPerBand, 1, kMaxBands);
  return std::clamp(height / kFewestBandRows, 1, by_cpus);
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

FrameRenderer::~FrameRenderer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& h : helpers_) h.join();
}

Status FrameRenderer::start(int width, int height, int bands, bool sharpen, int depth) {
  sharpen_ = sharpen;
  try {
    const size_t samples = static_cast<size_t>(width) * height;
    if (sharpen && depth > 8) work16_.assign(samples, 0);
    if (sharpen && depth <= 8) work_.assign(samples, 0);
    // Even first rows, so each band's chroma rows are those of its pairs.
    const int n = std::max(bands, 1);
    for (int i = 0; i < n; ++i) {
      const int first = height / 2 * i / n * 2;
      const int end = i + 1 == n ? height : height / 2 * (i + 1) / n * 2;
      if (end > first) spans_.push_back({first, end});
    }
    if (spans_.empty()) spans_.push_back({0, height});
  } catch (const std::bad_alloc&) {
    return Status::out_of_memory();
  }
  work_plane_ = Plane{work_.data(), width, width, height};
  work16_plane_ = Plane16{work16_.data(), width, width, height};
  for (int i = 1; i < static_cast<int>(spans_.size()); ++i) {
    try {
      helpers_.emplace_back(&FrameRenderer::helper, this, i);
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  // The bands of helpers that did not start go to the job's thread.
  spans_.resize(helpers_.size() + 1);
  spans_.back().end = height;
  return Status();
}

void FrameRenderer::render(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t,
                           double zoom) {
  src_ = src;
  dst_ = dst;
  transform_ = t;
  zoom_ = zoom;
  wide_ = false;
  run();
}

void FrameRenderer::render(const ConstYuv16& src, const Yuv16& dst, const Yuv16Format& format,
                           const WarpTransform& t, double zoom) {
  src16_ = src;
  dst16_ = dst;
  format_ = format;
  transform_ = t;
  zoom_ = zoom;
  wide_ = true;
  run();
}

bool FrameRenderer::sharpens() const {
  // A frame of the other depth than start was told has no work plane: it
  // is warped straight into dst and not sharpened, never written through a
  // null plane.
  return sharpen_ && (wide_ ? !work16_.empty() : !work_.empty());
}

void FrameRenderer::warp(RowSpan rows) {
  if (wide_) {
    const Yuv16 to{sharpens() ? work16_plane_ : dst16_.y, dst16_.u, dst16_.v};
    warp_yuv16(src16_, to, format_, transform_, zoom_, rows);
  } else {
    // Luma that is sharpened afterwards goes to the work plane first, so
    // the sharpen writes the output once, with no copy back.
    const Yuv420 to{sharpens() ? work_plane_ : dst_.y, dst_.u, dst_.v};
    warp_yuv420(src_, to, transform_, zoom_, rows);
  }
}

void FrameRenderer::sharpen(RowSpan rows) {
  if (wide_) {
    unsharp_y16(work16_plane_, dst16_.y, format_.depth, rows);
  } else {
    unsharp_y(work_plane_, dst_.y, rows);
  }
}

// A sharpened row reads the warped rows above and below it: a band
// sharpens each chunk's rows once the next chunk's first row is warped,
// and leaves a row beside another band's rows to sharpen_edges.
void FrameRenderer::band(int index) {
  const RowSpan rows = spans_[static_cast<size_t>(index)];
  if (!sharpens()) {
    warp(rows);
    return;
  }
  const int height = wide_ ? dst16_.y.height : dst_.y.height;
  const bool last = index + 1 == bands();
  const int bottom = last ? rows.end : rows.end - 1;
  int sharpened = index == 0 ? rows.first : rows.first + 1;
  for (int y = rows.first; y < rows.end; y += kChunkRows) {
    const int end = std::min(y + kChunkRows, rows.end);
    warp({y, end});
    const int ready = std::min(end >= height ? end : end - 1, bottom);
    if (ready > sharpened) {
      sharpen({sharpened, ready});
      sharpened = ready;
    }
  }
}

void FrameRenderer::sharpen_edges() {
  if (!sharpens()) return;
  for (size_t i = 1; i < spans_.size(); ++i) {
    const int first = spans_[i].first;
    sharpen({first - 1, first + 1});
  }
}

void FrameRenderer::run() {
  if (helpers_.empty()) {
    band(0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = static_cast<int>(helpers_.size());
    ++generation_;
  }
  wake_.notify_all();
  band(0);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
  }
  sharpen_edges();
}

void FrameRenderer::helper(int index) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    lock.unlock();
    band(index);
    lock.lock();
    if (--pending_ == 0) done_.notify_one();
  }
}
