// Thread count for FFmpeg's own decoder and scaler threads: 0 lets FFmpeg
// choose (the frames are the same for any count, only faster). Their
// hand-offs go through atomics in code the thread sanitizer does not
// instrument, so under it every one reads as a race: such builds keep
// FFmpeg on the job's thread.
#pragma once

#if defined(__SANITIZE_THREAD__)
constexpr int kFfmpegThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kFfmpegThreads = 1;
#else
constexpr int kFfmpegThreads = 0;
#endif
#else
constexpr int kFfmpegThreads = 0;
#endif
