// Which variant each kernel table holds at each CPU level, by name. A table
// wired to the wrong variant still passes every comparison with the
// references (the variants give the same bytes), while it runs slower than
// it should, or runs code the level's CPU lacks.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/cpu.h"
#include "kernels/motion.h"
#include "kernels/sharpen.h"
#include "kernels/sharpen16.h"
#include "kernels/warp.h"
#include "kernels/warp16.h"
#include "kernels/x86/motion_x86.h"
#include "kernels/x86/sharpen16_x86.h"
#include "kernels/x86/sharpen_x86.h"
#include "kernels/x86/warp16_x86.h"
#include "kernels/x86/warp_x86.h"
#include "support/cpu_levels.h"

namespace {

template <typename Fn>
using Variants = std::vector<std::pair<Fn, const char*>>;

// Every variant of each kernel, by the instruction set it is written for.
const Variants<BlockSadFn> kBlockSad = {
    {block_sad_scalar, "scalar"},
#if MORVANE_X86_SIMD
    {block_sad_sse2, "sse2"},
    {block_sad_avx2, "avx2"},
#endif
};
const Variants<BlockSad4Fn> kBlockSad4 = {
    {block_sad4_scalar, "scalar"},
#if MORVANE_X86_SIMD
    {block_sad4_sse2, "sse2"},
    {block_sad4_avx2, "avx2"},
#endif
};
const Variants<BlockSadFn> kHalfSad = {
    {half_sad_scalar, "scalar"},
#if MORVANE_X86_SIMD
    {half_sad_sse2, "sse2"},
    {half_sad_avx2, "avx2"},
#endif
};
const Variants<BlockSad4Fn> kHalfSad4 = {
    {half_sad4_scalar, "scalar"},
#if MORVANE_X86_SIMD
    {half_sad4_sse2, "sse2"},
    {half_sad4_avx2, "avx2"},
#endif
};
const Variants<BlockSadFn> kQuarterSad = {
    {quarter_sad_scalar, "scalar"},
#if MORVANE_X86_SIMD
    {quarter_sad_sse2, "sse2"},
#endif
};
const Variants<BlockSad4Fn> kQuarterSad4 = {
    {quarter_sad4_scalar, "scalar"},
#if MORVANE_X86_SIMD
    {quarter_sad4_sse2, "sse2"},
#endif
};
const Variants<HalveFn> kHalve = {
    {halve_scalar, "scalar"},
#if MORVANE_X86_SIMD
    {halve_sse2, "sse2"},
    {halve_avx2, "avx2"},
#endif
};
const Variants<BlockTextureFn> kTexture = {
    {block_texture_scalar, "scalar"},
#if MORVANE_X86_SIMD
    {block_texture_sse2, "sse2"},
    {block_texture_avx2, "avx2"},
#endif
};
const Variants<BoxBlurFn> kBoxBlur = {
    {boxblur3_scalar, "scalar"},
#if MORVANE_X86_SIMD
    {boxblur3_sse2, "sse2"},
    {boxblur3_avx2, "avx2"},
#endif
};
const Variants<WarpFn> kWarp = {
    {warp_yuv420_scalar, "scalar"},
#if MORVANE_X86_SIMD
    {warp_yuv420_sse41, "sse41"},
    {warp_yuv420_avx2, "avx2"},
    {warp_yuv420_avx512, "avx512"},
#endif
};
const Variants<UnsharpFn> kUnsharp = {
    {unsharp_y_scalar, "scalar"},
#if MORVANE_X86_SIMD
    {unsharp_y_sse2, "sse2"},
    {unsharp_y_avx2, "avx2"},
#endif
};
const Variants<Warp16Fn> kWarp16 = {
    {warp_yuv16_scalar, "scalar"},
#if MORVANE_X86_SIMD
    {warp_yuv16_sse41, "sse41"},
    {warp_yuv16_avx2, "avx2"},
#endif
};
const Variants<Unsharp16Fn> kUnsharp16 = {
    {unsharp_y16_scalar, "scalar"},
#if MORVANE_X86_SIMD
    {unsharp_y16_sse41, "sse41"},
    {unsharp_y16_avx2, "avx2"},
#endif
};

template <typename Fn>
std::string name_of(Fn fn, const Variants<Fn>& variants) {
  for (const auto& [variant, name] : variants)
    if (variant == fn) return name;
  return fn ? "an unknown function" : "null";
}

// What each table holds at each level: the fastest variant the level's
// instruction sets allow. A build without the x86 variants holds the
// references at every level. The motion table's differences (32x32 and
// 16x16 alike; the 8x8 ones have no AVX2 variant), then its halving and
// texture, which follow the 16x16.
struct Wiring {
  const char* level;
  const char *block_sad, *quarter_sad, *boxblur3, *warp, *unsharp;
};
constexpr Wiring kWiring[] = {
    {"scalar", "scalar", "scalar", "scalar", "scalar", "scalar"},
    {"sse2", "sse2", "sse2", "sse2", "scalar", "sse2"},
    {"sse4.1", "sse2", "sse2", "sse2", "sse41", "sse2"},
    {"avx2", "avx2", "sse2", "avx2", "avx2", "avx2"},
    {"avx512", "avx2", "sse2", "avx2", "avx512", "avx2"},
};
std::string in_this_build(const char* variant) { return MORVANE_X86_SIMD ? variant : "scalar"; }
static_assert(std::size(kWiring) == std::size(kCpuLevels), "a wiring for every level");

// The same for the kernels of 16-bit samples.
struct Wiring16 {
  const char* level;
  const char *warp, *unsharp;
};
constexpr Wiring16 kWiring16[] = {
    {"scalar", "scalar", "scalar"}, {"sse2", "scalar", "scalar"}, {"sse4.1", "sse41", "sse41"},
    {"avx2", "avx2", "avx2"},       {"avx512", "avx2", "avx2"},
};
static_assert(std::size(kWiring16) == std::size(kCpuLevels), "a 16-bit wiring for every level");

void expect_wiring16(const Wiring16& want, const Warp16Kernels& warp,
                     const Sharpen16Kernels& sharpen) {
  EXPECT_EQ(name_of(warp.warp, kWarp16), in_this_build(want.warp)) << "warp16.warp";
  EXPECT_EQ(name_of(sharpen.unsharp, kUnsharp16), in_this_build(want.unsharp))
      << "sharpen16.unsharp";
}

void expect_wiring(const Wiring& want, const MotionKernels& motion, const WarpKernels& warp,
                   const SharpenKernels& sharpen) {
  EXPECT_EQ(name_of(motion.block_sad, kBlockSad), in_this_build(want.block_sad))
      << "motion.block_sad";
  EXPECT_EQ(name_of(motion.block_sad4, kBlockSad4), in_this_build(want.block_sad))
      << "motion.block_sad4";
  EXPECT_EQ(name_of(motion.half_sad, kHalfSad), in_this_build(want.block_sad)) << "motion.half_sad";
  EXPECT_EQ(name_of(motion.half_sad4, kHalfSad4), in_this_build(want.block_sad))
      << "motion.half_sad4";
  EXPECT_EQ(name_of(motion.quarter_sad, kQuarterSad), in_this_build(want.quarter_sad))
      << "motion.quarter_sad";
  EXPECT_EQ(name_of(motion.quarter_sad4, kQuarterSad4), in_this_build(want.quarter_sad))
      << "motion.quarter_sad4";
  EXPECT_EQ(name_of(motion.halve, kHalve), in_this_build(want.block_sad)) << "motion.halve";
  EXPECT_EQ(name_of(motion.block_texture, kTexture), in_this_build(want.block_sad))
      << "motion.block_texture";
  EXPECT_EQ(name_of(motion.boxblur3, kBoxBlur), in_this_build(want.boxblur3)) << "motion.boxblur3";
  EXPECT_EQ(name_of(warp.warp, kWarp), in_this_build(want.warp)) << "warp.warp";
  EXPECT_EQ(name_of(sharpen.unsharp, kUnsharp), in_this_build(want.unsharp)) << "sharpen.unsharp";
}

// Every level's tables, whatever this machine can run.
TEST(KernelDispatch, EachLevelHoldsItsVariants) {
  for (int i = 0; i < kCpuLevelCount; ++i) {
    const CpuLevel& level = kCpuLevels[i];
    ASSERT_STREQ(kWiring[i].level, level.name);
    SCOPED_TRACE(level.name);
    expect_wiring(kWiring[i], motion_kernels_for(level.mask), warp_kernels_for(level.mask),
                  sharpen_kernels_for(level.mask));
    ASSERT_STREQ(kWiring16[i].level, level.name);
    expect_wiring16(kWiring16[i], warp16_kernels_for(level.mask),
                    sharpen16_kernels_for(level.mask));
  }
}

// The tables the library calls through follow the level that is in force:
// forced levels this machine runs, and all its features again afterwards.
TEST(KernelDispatch, TheTablesInUseFollowTheForcedLevel) {
  for (int i = 0; i < kCpuLevelCount; ++i) {
    if (!runnable(kCpuLevels[i])) continue;
    SCOPED_TRACE(kCpuLevels[i].name);
    ScopedCpuLevel forced(kCpuLevels[i]);
    expect_wiring(kWiring[i], motion_kernels(), warp_kernels(), sharpen_kernels());
    expect_wiring16(kWiring16[i], warp16_kernels(), sharpen16_kernels());
  }
  EXPECT_EQ(&motion_kernels(), &motion_kernels_for(cpu_detected_features()));
  EXPECT_EQ(&warp_kernels(), &warp_kernels_for(cpu_detected_features()));
  EXPECT_EQ(&sharpen_kernels(), &sharpen_kernels_for(cpu_detected_features()));
  EXPECT_EQ(&warp16_kernels(), &warp16_kernels_for(cpu_detected_features()));
  EXPECT_EQ(&sharpen16_kernels(), &sharpen16_kernels_for(cpu_detected_features()));
}

}  // namespace
