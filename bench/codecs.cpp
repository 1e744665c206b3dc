// The codecs side by side: one clip stabilised along an identity path (no
// motion, no zoom, no sharpening, so the output differs from the input by
// its encoding alone) with each codec at its defaults, through the public
// calls as a host does. For each: the frames per second of the whole pass,
// the output's size, and its PSNR and SSIM against the input by FFmpeg's
// psnr and ssim filters.
//
// usage: morvane_codecs [CLIP] [--frames N] [--keep DIR]
//   CLIP     any video (default: the test scene under a hand-held camera,
//            1280x720, 30 fps, encoded losslessly)
//   --frames the identity path's length (default 150; a longer clip keeps
//            its last frames on the last pose, which is the same)
//   --keep   write the outputs into DIR instead of a temporary directory
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "morvane.h"
#include "support/clip_writer.h"
#include "support/render_job.h"
#include "support/temp_dir.h"

namespace {

const char* const kCodecs[] = {"h264", "h265", "av1", "vp9"};

// A number after `key` in ffmpeg's log, or -1.
double number_after(const std::string& log, const std::string& key) {
  const size_t at = log.rfind(key);
  if (at == std::string::npos) return -1.0;
  return strtod(log.c_str() + at + key.size(), nullptr);
}

// A member of a flat JSON document, as text.
std::string member(const std::string& doc, const char* key) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = doc.find(k);
  if (at == std::string::npos) return "";
  size_t start = at + k.size();
  if (doc[start] == '"') ++start;
  return doc.substr(start, doc.find_first_of("\",}", start) - start);
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

int main(int argc, char** argv) {
  std::string clip;
  std::string keep;
  int frames = 150;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
      keep = argv[++i];
    } else if (argv[i][0] != '-') {
      clip = argv[i];
    } else {
      fprintf(stderr, "usage: morvane_codecs [CLIP] [--frames N] [--keep DIR]\n");
      return 2;
    }
  }
  TempDir dir;
  const std::string place = keep.empty() ? dir.file("") : keep + "/";
  if (clip.empty()) {
    clip = place + "scene.mkv";
    const MediaSpec media{.width = 1280,
                          .height = 720,
                          .frames = frames,
                          .video_codec = "ffv1",
                          .camera = shaky_camera(3.0, 0.004)};
    std::string error;
    if (!make_test_media(clip, media, &error)) {
      fprintf(stderr, "cannot write the clip: %s\n", error.c_str());
      return 1;
    }
  }
  // Every pose at rest: the warp copies each sample.
  std::string transforms = place + "identity.trf";
  {
    FILE* f = fopen(transforms.c_str(), "w");
    if (!f) return 1;
    fprintf(f, "VID.STAB 1\n");
    for (int k = 1; k <= frames; ++k) fprintf(f, "F %d 0 0 0\n", k);
    if (fclose(f) != 0) return 1;
  }

  printf("| codec | pixel format | fps | size (MB) | PSNR (dB) | SSIM |\n");
  printf("|---|---|---|---|---|---|\n");
  for (const char* codec : kCodecs) {
    const std::string out = place + "out-" + codec + ".mkv";
    const std::string options = std::string("{\"transforms\":\"") + transforms +
                                "\",\"crop\":\"max\",\"sharpen\":false,\"keep_audio\":false," +
                                "\"codec\":\"" + codec + "\"}";
    const char* doc = nullptr;
    if (!morvane_stabilize(clip.c_str(), out.c_str(), options.c_str(), &doc)) {
      printf("| %s | failed: %s | | | | |\n", codec, morvane_last_error());
      continue;
    }
    const std::string result = doc;
    const double rendered = atof(member(result, "frames").c_str());
    const double ms = atof(member(result, "elapsed_ms").c_str());
    // Both filters read the two files in step; their summaries go to the
    // log. At zoom 1 the warp leaves the last column and row to the fill
    // (their bilinear neighbourhood leaves the picture): both files are
    // compared without the last two, which keeps 4:2:0 whole.
    const std::string log = command_output(
        "ffmpeg -nostdin -hide_banner -i " + quoted(out) + " -i " + quoted(clip) +
        " -lavfi '[0:v]crop=iw-2:ih-2:0:0,split[a][b];[1:v]crop=iw-2:ih-2:0:0,split[c][d];"
        "[a][c]psnr;[b][d]ssim' -f null - 2>&1");
    printf("| %s | %s | %.1f | %s | %.2f | %.4f |\n", codec, member(result, "pixel_format").c_str(),
           ms > 0 ? rendered * 1000.0 / ms : 0.0, member(result, "size_mb").c_str(),
           number_after(log, "average:"), number_after(log, "All:"));
    fflush(stdout);
  }
  return 0;
}
