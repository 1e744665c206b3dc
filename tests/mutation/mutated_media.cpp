// Mutated media through both passes. The generated clips are cut short,
// have bits flipped, runs of bytes overwritten and their containers' size
// and count fields set to extremes; each result goes through an analysis and
// a stabilisation. Every failure must come with a message of its own, and
// every output a job calls done must decode whole with `ffmpeg -map 0` and
// hold the sound its document names. Built with the sanitizers, the same run
// also finds crashes, leaks and reads out of bounds; a watchdog turns a hang
// into a failure. Inputs that break a rule are kept in DIR/problems/.
//
//   mutated_media DIR [--files N] [--seed S] [--threads T]
#include <morvane.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/clip_writer.h"
#include "support/ffprobe.h"
#include "support/render_job.h"
#include "support/temp_dir.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultFiles = 240;
constexpr auto kLongestFile = std::chrono::seconds(120);

struct BaseClip {
  const char* name;
  MediaSpec media;
  std::string path{};
  std::string transforms{};  // the unmutated clip's, for renders whose analysis failed
  std::string settings{};
  std::string bytes{};
};

std::vector<BaseClip> base_clips() {
  const auto shake = shaky_camera(3.0, 0.01);
  return {
      {"clip.mp4", {.frames = 24, .camera = shake, .audio_rate = 48000, .audio_channels = 2}},
      {"clip.ts", {.frames = 24, .camera = shake, .audio_rate = 44100, .audio_channels = 2}},
      {"clip.mkv",
       {.frames = 24,
        .camera = shake,
        .audio_rate = 44100,
        .audio_channels = 1,
        .audio_codec = "libmp3lame"}},
      {"clip.mov",
       {.frames = 24,
        .camera = shake,
        .audio_rate = 48000,
        .audio_channels = 2,
        .audio_first = true}},
      {"clip.avi",
       {.frames = 24,
        .video_codec = "mpeg4",
        .camera = shake,
        .audio_rate = 22050,
        .audio_channels = 2,
        .audio_codec = "pcm_s16le"}},
      {"clip.nut", {.frames = 24, .video_codec = "ffv1", .camera = shake}},
  };
}

// The value of a flat document's string member, as the library writes it
// (the paths here hold no byte that needs escaping).
std::string member(const std::string& doc, const std::string& key) {
  const std::string start = "\"" + key + "\":\"";
  const size_t at = doc.find(start);
  if (at == std::string::npos) return "";
  const size_t from = at + start.size();
  return doc.substr(from, doc.find('"', from) - from);
}

// Mutations. Each changes a copy of the clip's bytes in one way.
using Rng = std::mt19937_64;

size_t pick(Rng& rng, size_t below) {
  return below == 0 ? 0 : std::uniform_int_distribution<size_t>(0, below - 1)(rng);
}

void truncate(std::string& b, Rng& rng) {
  // Cuts inside the headers are the interesting ones: half of them fall
  // in the first tenth.
  const size_t span = pick(rng, 2) == 0 ? std::max<size_t>(b.size() / 10, 1) : b.size();
  b.resize(pick(rng, span));
}

void flip_bits(std::string& b, Rng& rng) {
  const size_t flips = 1 + pick(rng, 16);
  for (size_t i = 0; i < flips && !b.empty(); ++i)
    b[pick(rng, b.size())] ^= static_cast<char>(1u << pick(rng, 8));
}

void overwrite_run(std::string& b, Rng& rng) {
  if (b.empty()) return;
  const size_t at = pick(rng, b.size());
  const size_t length = std::min(b.size() - at, 1 + pick(rng, 256));
  const int kind = static_cast<int>(pick(rng, 3));
  for (size_t i = at; i < at + length; ++i)
    b[i] = kind == 0 ? '\0' : kind == 1 ? '\xff' : static_cast<char>(pick(rng, 256));
}

// The values a crafted size or count field gets.
uint32_t extreme(Rng& rng) {
  static constexpr uint32_t kValues[] = {0,          1,          7,          8,      0x7fffffff,
                                         0x80000000, 0xffffffff, 0x00ffffff, 0x10000};
  return kValues[pick(rng, std::size(kValues))];
}

void put_be32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

void put_le32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Every place where `tag` occurs.
std::vector<size_t> places(const std::string& b, const std::string& tag) {
  std::vector<size_t> at;
  for (size_t p = b.find(tag); p != std::string::npos; p = b.find(tag, p + 1)) at.push_back(p);
  return at;
}

// Sets a size or count field of a container structure to an extreme: the
// box sizes and table counts of MP4/MOV, the chunk sizes of AVI, the
// element sizes of Matroska, the section lengths of MPEG-TS.
bool craft_header(std::string& b, const std::string& ext, Rng& rng) {
  if (ext == ".mp4" || ext == ".mov") {
    static const char* const kBoxes[] = {"moov", "trak", "mdia", "minf", "stbl", "stsd", "stts",
                                         "stsc", "stsz", "stco", "co64", "ctts", "stss", "mdat",
                                         "mvhd", "tkhd", "mdhd", "hdlr", "esds", "avcC", "elst"};
    const std::vector<size_t> at = places(b, kBoxes[pick(rng, std::size(kBoxes))]);
    if (at.empty() || at.front() < 4) return false;
    const size_t box = at[pick(rng, at.size())];
    // The size before the type, or (tables) the entry count after the
    // version and flags.
    const bool count = pick(rng, 2) == 0 && box + 12 <= b.size();
    if (count)
      put_be32(b, box + 8, extreme(rng));
    else
      put_be32(b, box - 4, extreme(rng));
    return true;
  }
  if (ext == ".avi") {
    static const char* const kChunks[] = {"RIFF", "LIST", "strh", "strf",
                                          "idx1", "00dc", "01wb", "avih"};
    const std::vector<size_t> at = places(b, kChunks[pick(rng, std::size(kChunks))]);
    if (at.empty()) return false;
    const size_t chunk = at[pick(rng, at.size())];
    if (chunk + 8 > b.size()) return false;
    put_le32(b, chunk + 4, extreme(rng));
    return true;
  }
  if (ext == ".mkv") {
    // Segment, Cluster, Tracks, TrackEntry, CodecPrivate, SimpleBlock, BlockGroup.
    static const std::string kIds[] = {"\x18\x53\x80\x67",         "\x1f\x43\xb6\x75",
                                       "\x16\x54\xae\x6b",         std::string("\xae", 1),
                                       std::string("\x63\xa2", 2), std::string("\xa3", 1),
                                       std::string("\xa0", 1)};
    const std::string& id = kIds[pick(rng, std::size(kIds))];
    const std::vector<size_t> at = places(b, id);
    if (at.empty()) return false;
    const size_t size_at = at[pick(rng, at.size())] + id.size();
    if (size_at + 8 > b.size()) return false;
    // An unknown size, a one-byte size, or an eight-byte size far beyond the file.
    const int kind = static_cast<int>(pick(rng, 3));
    if (kind == 0) b[size_at] = '\xff';
    if (kind == 1) b[size_at] = static_cast<char>(0x80 | pick(rng, 128));
    if (kind == 2) {
      b[size_at] = '\x01';
      for (int i = 1; i < 8; ++i) b[size_at + i] = static_cast<char>(pick(rng, 256));
    }
    return true;
  }
  if (ext == ".ts") {
    // A packet's header bytes, or the section length of a table it starts.
    const size_t packets = b.size() / 188;
    if (packets == 0) return false;
    const size_t p = 188 * pick(rng, std::min<size_t>(packets, 64));
    if (pick(rng, 2) == 0) {
      b[p + 1 + pick(rng, 3)] = static_cast<char>(pick(rng, 256));
    } else if (p + 8 <= b.size()) {
      b[p + 6] = static_cast<char>(0xb0 | pick(rng, 16));
      b[p + 7] = static_cast<char>(pick(rng, 256));
    }
    return true;
  }
  return false;
}

std::string mutate(const BaseClip& clip, Rng& rng, std::string* how) {
  std::string b = clip.bytes;
  const std::string ext = fs::path(clip.name).extension().string();
  switch (pick(rng, 4)) {
    case 0:
      truncate(b, rng);
      *how = "truncated to " + std::to_string(b.size());
      break;
    case 1:
      flip_bits(b, rng);
      *how = "bits flipped";
      break;
    case 2:
      overwrite_run(b, rng);
      *how = "a run of bytes overwritten";
      break;
    default:
      *how = craft_header(b, ext, rng) ? "a crafted size or count" : "bits flipped";
      if (*how == "bits flipped") flip_bits(b, rng);
  }
  return b;
}

// What one mutated file did, and what it broke.
struct Tally {
  std::mutex lock;
  int files = 0;
  int analysed = 0;
  int rendered = 0;
  int failures = 0;  // calls that failed, each with its own message or not
  std::vector<std::string> problems;
};

// The rules for one finished stabilisation; "" when it keeps them all.
// "audio" names how each audio stream was made ("aac", "copy,aac"...) or is
// "none".
std::string check_output(const std::string& out, const std::string& doc) {
  // A copied packet keeps the input's damage, which the decoder may report:
  // what counts is that ffmpeg gets through every stream.
  int status = 0;
  const std::string errors = command_output(
      "ffmpeg -nostdin -v error -i '" + out + "' -map 0 -c:s copy -c:d copy -f null - 2>&1",
      &status);
  if (status != 0) return "the output does not decode with ffmpeg -map 0: " + errors.substr(0, 300);
  const std::string audio = member(doc, "audio");
  const size_t named = audio == "none" ? 0 : std::count(audio.begin(), audio.end(), ',') + 1;
  const Probed probed = ffprobe(out, true);
  if (!probed.ok) return "ffprobe fails on the output: " + probed.error.substr(0, 300);
  std::string counts;
  bool empty = false;
  for (const ProbedStream* a : probed.of_type("audio")) {
    counts += (counts.empty() ? "" : ",") + std::to_string(a->packets);
    empty = empty || a->packets <= 0;
  }
  if (probed.of_type("audio").size() != named || empty)
    return "\"audio\":\"" + audio + "\" but the file's audio streams hold " +
           (counts.empty() ? std::string("nothing") : counts + " packets");
  return "";
}

bool has_own_message(const char* fallback) {
  const char* error = morvane_last_error();
  return error && *error && strcmp(error, fallback) != 0;
}

class Runner {
 public:
  Runner(std::vector<BaseClip>& clips, const fs::path& dir, uint64_t seed)
      : clips_(clips), dir_(dir), seed_(seed) {}

  void run_file(int index, int worker) {
    Rng rng(seed_ * 1000003u + static_cast<uint64_t>(index));
    const BaseClip& clip = clips_[static_cast<size_t>(index) % clips_.size()];
    std::string how;
    const std::string bytes = mutate(clip, rng, &how);
    const fs::path work = dir_ / ("worker" + std::to_string(worker));
    const std::string input = (work / ("in" + std::to_string(index) + clip.name)).string();
    write_file(input, bytes);
    static const char* const kOutputs[] = {".mp4", ".mkv", ".ts", ".mov", ".avi"};
    const std::string out = (work / ("out" + std::to_string(index))).string() +
                            kOutputs[pick(rng, std::size(kOutputs))];
    const char* audio = pick(rng, 4) == 0 ? "copy" : "aac";
    const std::string label = "file " + std::to_string(index) + " (" + clip.name + ", " + how + ")";

    std::vector<std::string> problems;
    std::vector<std::string> leftovers;
    bool analysed = false, rendered = false;
    int failures = 0;
    const char* doc = nullptr;
    if (morvane_analyze(input.c_str(), nullptr, &doc)) {
      analysed = true;
      leftovers.push_back(member(doc, "transforms_path"));
      leftovers.push_back(member(doc, "settings_path"));
    } else {
      ++failures;
      if (!has_own_message("analyze failed"))
        problems.push_back("an analysis failed without a message");
    }
    // Without an analysis of its own the render reads the clean clip's path.
    const std::string options = std::string("{\"audio\":\"") + audio + "\"" +
                                (analysed ? "" : ",\"transforms\":\"" + clip.transforms + "\"") +
                                "}";
    if (morvane_stabilize(input.c_str(), out.c_str(), options.c_str(), &doc)) {
      rendered = true;
      if (std::string broken = check_output(out, doc); !broken.empty())
        problems.push_back(broken + " (audio " + audio + ", " + doc + ")");
    } else {
      ++failures;
      if (!has_own_message("stabilize failed"))
        problems.push_back("a stabilisation failed without a message");
    }
    for (const std::string& f : leftovers) fs::remove(f);
    fs::remove(out);
    if (!problems.empty()) {
      const fs::path kept = dir_ / "problems" / fs::path(input).filename();
      fs::copy_file(input, kept, fs::copy_options::overwrite_existing);
      for (std::string& p : problems) p = label + ": " + p + " [kept as " + kept.string() + "]";
    }
    fs::remove(input);

    std::lock_guard<std::mutex> hold(tally_.lock);
    tally_.files += 1;
    tally_.analysed += analysed;
    tally_.rendered += rendered;
    tally_.failures += failures;
    for (std::string& p : problems) tally_.problems.push_back(std::move(p));
  }

  Tally& tally() { return tally_; }

 private:
  std::vector<BaseClip>& clips_;
  fs::path dir_;
  uint64_t seed_;
  Tally tally_;
};

// Ends the run when one file takes far longer than any should: a hang.
class Watchdog {
 public:
  explicit Watchdog(int workers) : started_(static_cast<size_t>(workers)), files_(started_.size()) {
    for (auto& s : started_) s.store(0);
    thread_ = std::thread([this] { watch(); });
  }
  ~Watchdog() {
    done_.store(true);
    thread_.join();
  }
  void begin(int worker, int file) {
    files_[static_cast<size_t>(worker)].store(file);
    started_[static_cast<size_t>(worker)].store(now());
  }
  void end(int worker) { started_[static_cast<size_t>(worker)].store(0); }

 private:
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void watch() {
    while (!done_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (size_t w = 0; w < started_.size(); ++w) {
        const int64_t since = started_[w].load();
        if (since != 0 && now() - since > kLongestFile.count()) {
          fprintf(stderr, "mutated media: file %d has run for over %lld s: a hang\n",
                  files_[w].load(), static_cast<long long>(kLongestFile.count()));
          std::abort();
        }
      }
    }
  }

  std::vector<std::atomic<int64_t>> started_;
  std::vector<std::atomic<int>> files_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

bool prepare(std::vector<BaseClip>& clips, const fs::path& dir) {
  for (BaseClip& clip : clips) {
    clip.path = (dir / clip.name).string();
    std::string error;
    if (!make_test_media(clip.path, clip.media, &error)) {
      fprintf(stderr, "mutated media: cannot make %s: %s\n", clip.name, error.c_str());
      return false;
    }
    clip.bytes = read_file(clip.path);
    const char* doc = nullptr;
    if (!morvane_analyze(clip.path.c_str(), nullptr, &doc)) {
      fprintf(stderr, "mutated media: %s does not analyse: %s\n", clip.name, morvane_last_error());
      return false;
    }
    clip.transforms = member(doc, "transforms_path");
    clip.settings = member(doc, "settings_path");
  }
  return true;
}

int usage() {
  fprintf(stderr, "usage: mutated_media DIR [--files N] [--seed S] [--threads T]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return usage();
  const fs::path dir = argv[1];
  int files = kDefaultFiles;
  uint64_t seed = 1;
  int threads = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const long value = strtol(argv[i + 1], nullptr, 10);
    if (value <= 0) return usage();
    if (option == "--files") {
      files = static_cast<int>(value);
    } else if (option == "--seed") {
      seed = static_cast<uint64_t>(value);
    } else if (option == "--threads") {
      threads = static_cast<int>(std::min(value, 12L));
    } else {
      return usage();
    }
  }
  if ((argc - 2) % 2 != 0) return usage();
  // The decoders' complaints about the damage are expected by the thousand.
  av_log_set_level(AV_LOG_QUIET);
  fs::remove_all(dir);
  fs::create_directories(dir / "problems");
  for (int w = 0; w < threads; ++w) fs::create_directories(dir / ("worker" + std::to_string(w)));

  std::vector<BaseClip> clips = base_clips();
  if (!prepare(clips, dir)) return 1;
  Runner runner(clips, dir, seed);
  std::atomic<int> next{0};
  {
    Watchdog watchdog(threads);
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
      workers.emplace_back([&, w] {
        for (int i; (i = next.fetch_add(1)) < files;) {
          watchdog.begin(w, i);
          runner.run_file(i, w);
          watchdog.end(w);
        }
      });
    }
    for (std::thread& t : workers) t.join();
  }
  for (const BaseClip& clip : clips) {
    fs::remove(clip.transforms);
    fs::remove(clip.settings);
  }

  Tally& t = runner.tally();
  printf("mutated media: %d files (seed %llu): %d analysed, %d rendered, %d calls failed\n",
         t.files, static_cast<unsigned long long>(seed), t.analysed, t.rendered, t.failures);
  for (const std::string& p : t.problems) printf("  %s\n", p.c_str());
  if (!t.problems.empty()) {
    printf("mutated media: %zu problems\n", t.problems.size());
    return 1;
  }
  return 0;
}
