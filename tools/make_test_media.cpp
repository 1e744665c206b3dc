// Writes a synthetic clip of a textured scene under a known camera motion.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/clip_writer.h"
#include "support/scene.h"

namespace {

// Turns command line options into a MediaSpec and hands it to make_test_media, which writes the
// clip to the path given as the first argument. One loop in main reads the options from left to
// right, using two strict number parsers and a splitter for values such as WxH. The camera motion
// and the look of the picture then go into the spec as functions of the frame number. A bad
// command line exits with 2, a failed write with 1.
void usage() {
  std::fprintf(stderr,
               "usage: make_test_media OUT [--size WxH] [--frames N] [--fps N[/D]] [--pix-fmt F]\n"
               "       [--codec C] [--shake PIXELS] [--shake-angle RAD] [--pan PX_PER_FRAME]\n"
               "       [--scroll PX_PER_FRAME] [--scene textured|sprites|text] [--cut-every N]\n"
               "       [--fade FIRST:LAST] [--foreground SHARE:PX_PER_FRAME]\n"
               "       [--audio RATE:CHANNELS[:CODEC]] [--audio-only] [--seed N]\n");
}

// Accepts whole numbers from 0 to 1000000 and leaves *out alone on a refusal. Trailing text fails,
// as in "12px", and a number too large for long comes back from strtol as LONG_MAX, which the
// upper limit catches.
bool parse_int(const char* text, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end || v < 0 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

// Writes *out even when it returns false, so the caller must stop on a refusal, as main does when
// ok is false.
bool parse_double(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && !*end;
}

// "A<sep>B" into two parts.
bool split(const std::string& text, char sep, std::string* a, std::string* b) {
  // Only the first separator counts: "48000:2:aac" at ':' gives "48000" and "2:aac". Without a
  // separator both outputs keep what they held.
  const size_t at = text.find(sep);
  if (at == std::string::npos) return false;
  *a = text.substr(0, at);
  *b = text.substr(at + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    usage();
    return 2;
  }
  MediaSpec clip;
  double shake = 0, shake_angle = 0, pan = 0, scroll = 0;
  // What the frames show: --scene, --cut-every, --fade and --foreground.
  FrameLook look;
  // With fade_last below fade_first no frame falls inside the fade, so there is none unless --fade
  // sets a range.
  int cut_every = 0, fade_first = 0, fade_last = -1;
  double foreground_speed = 0;
  int seed = 1;
  bool audio_only = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    // This flag takes no value, so it is handled before the step that consumes the next argument.
    if (option == "--audio-only") {
      audio_only = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "make_test_media: %s needs a value\n", option.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    std::string a, b;
    bool ok = true;
    if (option == "--size") {
      ok = split(value, 'x', &a, &b) && parse_int(a.c_str(), &clip.width) &&
           parse_int(b.c_str(), &clip.height) && clip.width > 0 && clip.height > 0;
    } else if (option == "--frames") {
      ok = parse_int(value.c_str(), &clip.frames);
    } else if (option == "--fps") {
      if (split(value, '/', &a, &b)) {
        ok = parse_int(a.c_str(), &clip.fps_num) && parse_int(b.c_str(), &clip.fps_den);
      } else {
        ok = parse_int(value.c_str(), &clip.fps_num);
        // A plain rate is a whole number of frames per second; resetting the denominator also
        // drops one left by an earlier --fps such as 30000/1001.
        clip.fps_den = 1;
      }
      ok = ok && clip.fps_num > 0 && clip.fps_den > 0;
    } else if (option == "--pix-fmt") {
      clip.pix_fmt = value;
    } else if (option == "--codec") {
      clip.video_codec = value;
    } else if (option == "--shake") {
      ok = parse_double(value.c_str(), &shake);
    } else if (option == "--shake-angle") {
      ok = parse_double(value.c_str(), &shake_angle);
    } else if (option == "--pan") {
      ok = parse_double(value.c_str(), &pan);
    } else if (option == "--scroll") {
      ok = parse_double(value.c_str(), &scroll);
    } else if (option == "--scene") {
      ok = value == "textured" || value == "sprites" || value == "text";
      look.kind = value == "sprites" ? SceneKind::kSprites
                  : value == "text"  ? SceneKind::kText
                                     : SceneKind::kTextured;
    } else if (option == "--cut-every") {
      ok = parse_int(value.c_str(), &cut_every) && cut_every > 0;
    } else if (option == "--fade") {
      // The last frame must come after the first, or the brightness formula below would divide by
      // zero.
      ok = split(value, ':', &a, &b) && parse_int(a.c_str(), &fade_first) &&
           parse_int(b.c_str(), &fade_last) && fade_last > fade_first;
    } else if (option == "--foreground") {
      ok = split(value, ':', &a, &b) && parse_double(a.c_str(), &look.foreground_share) &&
           parse_double(b.c_str(), &foreground_speed) && look.foreground_share > 0 &&
           look.foreground_share <= 1;
    } else if (option == "--seed") {
      ok = parse_int(value.c_str(), &seed);
    } else if (option == "--audio") {
      std::string rest, channels, codec;
      ok = split(value, ':', &a, &rest);
      // The codec is optional. When the second split finds no ':' it leaves channels empty, and
      // the whole rest is the channel count.
      if (ok && split(rest, ':', &channels, &codec)) {
        clip.audio_codec = codec;
      } else {
        channels = rest;
      }
      ok = ok && parse_int(a.c_str(), &clip.audio_rate) &&
           parse_int(channels.c_str(), &clip.audio_channels) && clip.audio_rate > 0 &&
           clip.audio_channels > 0;
    } else {
      std::fprintf(stderr, "make_test_media: unknown option %s\n", option.c_str());
      usage();
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "make_test_media: bad value for %s: %s\n", option.c_str(),
                   value.c_str());
      return 2;
    }
  }
  if (audio_only) {
    clip.video = false;
    // --audio only accepts rates above zero, so a rate of 0 means none was given and the
    // sound-only clip gets stereo at 48000.
    if (clip.audio_rate == 0) {
      clip.audio_rate = 48000;
      clip.audio_channels = 2;
    }
  }
  if (shake != 0 || shake_angle != 0 || pan != 0 || scroll != 0) {
    const auto jitter = shaky_camera(shake, shake_angle, static_cast<uint32_t>(seed));
    // Pan and scroll add a steady drift to the jitter: with --pan 2, frame 10 sits 20 further
    // along x than the jitter alone puts it.
    clip.camera = [jitter, pan, scroll](int k) {
      ScenePose p = jitter(k);
      p.x += pan * k;
      p.y += scroll * k;
      return p;
    };
  }
  // The fade reaches black half way between its first and last frames.
  clip.look = [=](int k) {
    FrameLook l = look;
    // Integer division numbers the shots: with --cut-every 30, frames 0 to 29 are shot 0 and frame
    // 30 starts shot 1.
    if (cut_every > 0) l.shot = k / cut_every;
    if (k >= fade_first && k <= fade_last) {
      const double middle = 0.5 * (fade_first + fade_last);
      // Brightness falls linearly to 0 at the middle and rises again. For --fade 10:20 the middle
      // is 15, so frame 10 gives 5/5 = 1, frame 15 gives 0 and frame 20 gives 1.
      l.brightness = std::fabs(k - middle) / (middle - fade_first);
    }
    l.foreground_x = foreground_speed * k;
    return l;
  };
  std::string error;
  if (!make_test_media(argv[1], clip, &error)) {
    std::fprintf(stderr, "make_test_media: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
