// The pixel work of one frame (warp, then sharpen of the luma), band by band
// on the job's thread and a few helper threads of the job's own, so that the
// render loop waits for the slowest band instead of the whole frame. Each
// band sharpens its rows a few at a time, right after warping them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/plane.h"
#include "common/status.h"
#include "kernels/warp.h"
#include "kernels/warp16.h"

// How many bands share a frame of `height` rows when the process may use
// `cpus` CPUs: libx264 keeps most of them, and a band is never so short that
// handing it over costs more than it saves.
int frame_bands_for(int cpus, int height);

// The CPUs this process may run on (its affinity mask), at least 1.
int usable_cpus();

class FrameRenderer {
 public:
  FrameRenderer() = default;
  FrameRenderer(const FrameRenderer&) = delete;
  FrameRenderer& operator=(const FrameRenderer&) = delete;
  // Joins the helpers: none outlives the job.
  ~FrameRenderer();

  // For frames of width x height in up to `bands` bands, of `depth` bits
  // per sample (8, or 9 to 16 for the 16-bit frames); the work plane for
  // the sharpen is sized here. Fails only when memory runs out; a helper
  // that cannot be started leaves its band to the others.
  [[nodiscard]] Status start(int width, int height, int bands, bool sharpen, int depth = 8);

  // dst from src through t and zoom, sharpened when started so: the bytes of
  // warp_yuv420 and then unsharp_y over the whole frame. Returns once every
  // band is done.
  void render(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t, double zoom);

  // The same for a frame of more than 8 bits per sample, of the depth given
  // to start: the samples of warp_yuv16 and then unsharp_y16.
  void render(const ConstYuv16& src, const Yuv16& dst, const Yuv16Format& format,
              const WarpTransform& t, double zoom);

  int bands() const { return static_cast<int>(spans_.size()); }

 private:
  bool sharpens() const;
  void warp(RowSpan rows);
  void sharpen(RowSpan rows);
  void run();
  void band(int index);
  void sharpen_edges();
  void helper(int index);

  std::vector<RowSpan> spans_;
  bool sharpen_ = false;
  std::vector<uint8_t> work_;  // the warped luma the sharpen reads
  Plane work_plane_{};
  std::vector<uint16_t> work16_;  // the same for 16-bit frames
  Plane16 work16_plane_{};

  // The frame in hand, written before a phase is handed out under the mutex.
  ConstYuv420 src_{};
  Yuv420 dst_{};
  WarpTransform transform_{};
  double zoom_ = 1.0;
  bool wide_ = false;  // the frame in hand is a 16-bit one
  ConstYuv16 src16_{};
  Yuv16 dst16_{};
  Yuv16Format format_{};

  std::mutex mutex_;
  std::condition_variable wake_;  // a new frame or the stop
  std::condition_variable done_;  // the last helper finished its band
  uint64_t generation_ = 0;
  int pending_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};
