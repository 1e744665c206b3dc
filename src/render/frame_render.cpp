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
  run(Phase::kWarp);
  // Each band's sharpen reads one warped row of each neighbour band.
  if (sharpens()) run(Phase::kSharpen);
}

void FrameRenderer::render(const ConstYuv16& src, const Yuv16& dst, const Yuv16Format& format,
                           const WarpTransform& t, double zoom) {
  src16_ = src;
  dst16_ = dst;
  format_ = format;
  transform_ = t;
  zoom_ = zoom;
  wide_ = true;
  run(Phase::kWarp);
  if (sharpens()) run(Phase::kSharpen);
}

bool FrameRenderer::sharpens() const {
  // A frame of the other depth than start was told has no work plane: it
  // is warped straight into dst and not sharpened, never written through a
  // null plane.
  return sharpen_ && (wide_ ? !work16_.empty() : !work_.empty());
}

void FrameRenderer::band(Phase phase, int index) {
  const RowSpan rows = spans_[static_cast<size_t>(index)];
  if (wide_ && phase == Phase::kWarp) {
    const Yuv16 to{sharpens() ? work16_plane_ : dst16_.y, dst16_.u, dst16_.v};
    warp_yuv16(src16_, to, format_, transform_, zoom_, rows);
  } else if (wide_) {
    unsharp_y16(work16_plane_, dst16_.y, format_.depth, rows);
  } else if (phase == Phase::kWarp) {
    // Luma that is sharpened afterwards goes to the work plane first, so
    // the sharpen writes the output once, with no copy back.
    const Yuv420 to{sharpens() ? work_plane_ : dst_.y, dst_.u, dst_.v};
    warp_yuv420(src_, to, transform_, zoom_, rows);
  } else {
    unsharp_y(work_plane_, dst_.y, rows);
  }
}

void FrameRenderer::run(Phase phase) {
  if (helpers_.empty()) {
    band(phase, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = phase;
    pending_ = static_cast<int>(helpers_.size());
    ++generation_;
  }
  wake_.notify_all();
  band(phase, 0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
}

void FrameRenderer::helper(int index) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const Phase phase = phase_;
    lock.unlock();
    band(phase, index);
    lock.lock();
    if (--pending_ == 0) done_.notify_one();
  }
}
