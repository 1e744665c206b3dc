#include "render/output.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct FormatCase {
  const char* path;
  const char* name;
};

TEST(OutputFormatName, FollowsTheTextAfterTheLastDot) {
  const FormatCase cases[] = {
      {"clip.MKV", "matroska"},
      {"clip.Mov", "mov"},
      {"clip.ts", "mpegts"},
      {"clip.m4v", "mp4"},
      {"clip.webm", "webm"},
      {"clip.AVI", "avi"},
      {"clip", "mp4"},
      {"clip.mp4", "mp4"},
      {"clip.movie", "mp4"},
      {"clip.mov.part", "mp4"},
      {"/data/take.2/clip", "mp4"},
      {"/data/take.mkv/clip", "mp4"},
      {".ts", "mpegts"},
      {"", "mp4"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_STREQ(output_format_name(c.path), c.name) << c.path;
  }
}

struct BitRateCase {
  int64_t container;
  int width;
  int height;
  double fps;
  int64_t expected;
};

TEST(OutputBitRate, ContainerRateOrPictureRateWithinLimits) {
  const BitRateCase cases[] = {
      {4'000'000, 1920, 1080, 30.0, 4'000'000},
      {300'000, 1920, 1080, 30.0, 500'000},
      {50'000'000, 640, 360, 30.0, 10'000'000},
      {0, 1920, 1080, 29.97, 10'000'000},
      {0, 640, 360, 30.0, 6'912'000},
      {-1, 640, 360, 30.0, 6'912'000},
      {0, 64, 64, 30.0, 500'000},
      // Truncation toward zero of W x H x fps.
      {0, 1000, 1000, 2.9999995, 2'999'999},
      // A frame rate that makes the product vanish falls back to W x H x 4.
      {0, 1000, 1000, 1e-9, 4'000'000},
      // Huge products end at the limit instead of overflowing.
      {0, INT_MAX, INT_MAX, 120.0, 10'000'000},
  };
  for (const BitRateCase& c : cases) {
    EXPECT_EQ(output_bit_rate(c.container, c.width, c.height, c.fps), c.expected)
        << c.container << " " << c.width << "x" << c.height << " @" << c.fps;
  }
}

}  // namespace
