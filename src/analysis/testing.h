// What only the tests and benchmarks of the analysis reach.
#pragma once

struct MediaSource;
struct Session;

// The analysis pass with a fixed FFmpeg thread count for its decoder and
// its scaler (0 automatic, as analyze_thread uses; 1 single-threaded). The
// result does not depend on it; benchmarks compare the counts.
void analyze_with_threads(Session* session, int threads);

// The analysis pass on the calling thread, reading `source` instead of the
// job's input file (the media fuzz target feeds it bytes in memory).
void analyze_from(Session* session, const MediaSource& source, int threads);
