// The whole analysis pass on a 1920 x 1080 H.264 clip beside decoding
// alone of the same clip with the same decoder settings, each with one
// FFmpeg thread and with automatic threading (argument 0; the pass also
// threads its scaler). The ratio of the two medians is what analysis costs
// over a plain decode.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "analysis/testing.h"
#include "common/av_owners.h"
#include "common/text.h"
#include "io/input.h"
#include "jobs/session.h"
#include "support/clip_writer.h"
#include "support/job_harness.h"
#include "support/temp_dir.h"

namespace {

constexpr int kClipFrames = 60;

struct Clip {
  TempDir dir;
  std::string path;
  bool ok = false;
};

// Made once per run; its directory goes when the program ends.
const Clip& hd_clip() {
  static Clip clip;
  static const bool made = [] {
    clip.path = clip.dir.file("hd.mp4");
    const MediaSpec media{
        .width = 1920, .height = 1080, .frames = kClipFrames, .camera = shaky_camera(6, 0.004)};
    std::string error;
    clip.ok = make_test_media(clip.path, media, &error);
    if (!clip.ok) fprintf(stderr, "clip: %s\n", error.c_str());
    return true;
  }();
  (void)made;
  return clip;
}

void BM_AnalysisPass(benchmark::State& state) {
  const Clip& clip = hd_clip();
  if (!clip.ok) {
    state.SkipWithError("no clip");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  std::string transforms = clip.dir.file("bench.trf");
  std::string settings = clip.dir.file("bench_settings.json");
  for (auto _ : state) {
    int slot = claim_job("analyze", {.input = clip.path});
    if (slot < 0) {
      state.SkipWithError("no slot");
      return;
    }
    Session* s = session_of(slot);
    // The files go to the clip's directory, not to generated names in /tmp/.
    copy_text(s->transforms_path, transforms.c_str());
    copy_text(s->tmp_settings_path, settings.c_str());
    analyze_with_threads(s, threads);  // runs on this thread, no worker
    bool done = session_state(s) == JOB_DONE;
    session_release(slot);
    // The pass creates both files exclusively, as it does its generated
    // names: the next round needs them gone.
    remove(transforms.c_str());
    remove(settings.c_str());
    if (!done) {
      state.SkipWithError("analysis failed");
      return;
    }
  }
  state.counters["frames"] = kClipFrames;
}

void BM_DecodeOnly(benchmark::State& state) {
  const Clip& clip = hd_clip();
  if (!clip.ok) {
    state.SkipWithError("no clip");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    MediaIo io;
    InputPtr input;
    int video = -1, audio = -1;
    if (!open_input({.path = clip.path.c_str()}, nullptr, &io, &input, &video, &audio).ok()) {
      state.SkipWithError("open failed");
      return;
    }
    const AVCodecParameters* par = input->streams[video]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    CodecContextPtr decoder(avcodec_alloc_context3(codec));
    (void)avcodec_parameters_to_context(decoder.get(), par);
    decoder->thread_count = threads;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
      state.SkipWithError("decoder open failed");
      return;
    }
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    int frames = 0;
    auto receive = [&] {
      while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
        ++frames;
        av_frame_unref(frame.get());
      }
    };
    while (av_read_frame(input.get(), packet.get()) >= 0) {
      if (packet->stream_index == video) {
        avcodec_send_packet(decoder.get(), packet.get());
        receive();
      }
      av_packet_unref(packet.get());
    }
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
    benchmark::DoNotOptimize(frames);
  }
  state.counters["frames"] = kClipFrames;
}

// Real time: with decoder threads the calling thread's CPU time says little.
BENCHMARK(BM_AnalysisPass)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeOnly)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
