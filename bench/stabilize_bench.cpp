// The whole stabilize pass beside what a user would do instead: a plain
// transcode of the same clip with the same decoder, encoder settings and
// container, without warp or sharpening. Each runs on 2, 4 and all the CPUs
// the process may use (the argument; 0 for all), since the encoder, the
// decoder and the renderer size their threads from that set.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "analysis/analysis_pass.h"
#include "common/av_owners.h"
#include "io/input.h"
#include "jobs/session.h"
#include "render/output.h"
#include "render/packet_writer.h"
#include "render/stabilize_pass.h"
#include "render/timing.h"
#include "support/clip_writer.h"
#include "support/job_harness.h"
#include "support/temp_dir.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 60;

// Files an analysis leaves in the shared temporary directory.
std::vector<std::string>& leftovers() {
  static std::vector<std::string> files;
  return files;
}

// Runs a job with the default options to its end and frees it; its state.
int run_job(const char* kind, WorkerFn worker, const std::string& in, const std::string& out) {
  int slot =
      start_job(kind, worker, {.input = in, .output = out, .options = default_stabilize_options()});
  if (slot < 0) return -1;
  const Session* s = session_of(slot);
  int state = wait_ended(slot);
  if (worker == analyze_thread) {
    leftovers().push_back(s->transforms_path);
    leftovers().push_back(s->tmp_settings_path);
  }
  if (state != JOB_DONE) fprintf(stderr, "%s failed: %s\n", kind, s->error);
  session_release(slot);
  return state;
}

// One clip, generated and analysed once for the whole run.
struct Clip {
  TempDir dir;
  std::string input;
  bool ready = false;
  ~Clip() {
    for (const std::string& f : leftovers()) remove(f.c_str());
  }
  Clip() {
    av_log_set_level(AV_LOG_ERROR);
    input = dir.file("shaky_1080p.mp4");
    const MediaSpec media{.width = kWidth,
                          .height = kHeight,
                          .frames = kFrames,
                          .camera = shaky_camera(6.0, 0.004, 3)};
    std::string error;
    if (!make_test_media(input, media, &error)) {
      fprintf(stderr, "clip: %s\n", error.c_str());
      return;
    }
    ready = run_job("analyze", analyze_thread, input, "") == JOB_DONE;
  }
};

Clip& clip() {
  static Clip c;
  return c;
}

// Narrows the calling thread, and so every thread it starts, to the first
// `cpus` CPUs it may use (all for 0) while it lives.
class CpuLimit {
 public:
  explicit CpuLimit(int cpus) {
    CPU_ZERO(&saved_);
    if (cpus <= 0 || sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &narrow);
      ++taken;
    }
    limited_ = sched_setaffinity(0, sizeof narrow, &narrow) == 0;
  }
  ~CpuLimit() {
    if (limited_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
  }
  CpuLimit(const CpuLimit&) = delete;
  CpuLimit& operator=(const CpuLimit&) = delete;

 private:
  cpu_set_t saved_;
  bool limited_ = false;
};

// Decode -> libx264 with the pass's own output set-up -> same container.
bool plain_transcode(const std::string& in, const std::string& out) {
  MediaIo io;
  InputPtr input;
  int video_index = -1, audio_index = -1;
  if (!open_input({.path = in.c_str()}, nullptr, &io, &input, &video_index, &audio_index).ok())
    return false;
  AVStream* st = input->streams[video_index];
  AVRational r = st->avg_frame_rate;
  double fps = r.den > 0 && r.num > 0 ? static_cast<double>(r.num) / r.den : 30.0;

  // Video only: the clip has no audio.
  OutputSide side;
  const OutputRequest request{.path = out.c_str(),
                              .input = input.get(),
                              .video_index = video_index,
                              .pictures = render_format(picture_format_of(st->codecpar)),
                              .fps = fps};
  if (!open_output(request, side).ok()) return false;
  // Stamped as the pass stamps its frames.
  FrameClock clock(st->time_base, st->start_time, side.timing);
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  (void)avcodec_parameters_to_context(decoder.get(), st->codecpar);
  decoder->thread_count = 0;  // as the pass's decoder
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
  FramePtr frame(av_frame_alloc());
  PacketPtr in_packet(av_packet_alloc());
  PacketPtr out_packet(av_packet_alloc());
  auto encode = [&](AVFrame* f) {
    if (f) f->pts = clock.stamp(f->best_effort_timestamp);
    if (avcodec_send_frame(side.video_encoder.get(), f) < 0) return false;
    return write_encoded(side.video_encoder.get(), side.output.get(), side.video_stream,
                         out_packet.get());
  };
  bool ok = true;
  while (ok && av_read_frame(input.get(), in_packet.get()) >= 0) {
    if (in_packet->stream_index == video_index) {
      (void)avcodec_send_packet(decoder.get(), in_packet.get());
      while (ok && avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        ok = encode(frame.get());
        av_frame_unref(frame.get());
      }
    }
    av_packet_unref(in_packet.get());
  }
  (void)avcodec_send_packet(decoder.get(), nullptr);
  while (ok && avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    ok = encode(frame.get());
    av_frame_unref(frame.get());
  }
  ok = ok && encode(nullptr);
  ok = av_write_trailer(side.output.get()) >= 0 && ok;
  // Finished as the pass finishes its output: synced, then moved into place.
  ok = side.file.finish() && ok;
  return ok && (side.file.part_path().empty() ||
                replace_with_part(side.file.part_path().c_str(), side.file.final_path(),
                                  out.c_str(), true)
                    .ok());
}

void BM_StabilizePass1080p(benchmark::State& state) {
  Clip& c = clip();
  if (!c.ready) {
    state.SkipWithError("no clip");
    return;
  }
  std::string out = c.dir.file("stabilized.mp4");
  const CpuLimit limit(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (run_job("stabilize", stabilize_thread, c.input, out) != JOB_DONE) {
      state.SkipWithError("stabilize failed");
      return;
    }
  }
  state.counters["fps"] =
      benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlainTranscode1080p(benchmark::State& state) {
  Clip& c = clip();
  if (!c.ready) {
    state.SkipWithError("no clip");
    return;
  }
  std::string out = c.dir.file("transcoded.mp4");
  const CpuLimit limit(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!plain_transcode(c.input, out)) {
      state.SkipWithError("transcode failed");
      return;
    }
  }
  state.counters["fps"] =
      benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
}

// The CPU counts the clip is run on.
void cpu_counts(benchmark::internal::Benchmark* b) { b->ArgName("cpus")->Arg(2)->Arg(4)->Arg(0); }

BENCHMARK(BM_PlainTranscode1080p)
    ->Apply(cpu_counts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StabilizePass1080p)
    ->Apply(cpu_counts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
