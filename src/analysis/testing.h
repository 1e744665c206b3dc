// What only the tests and benchmarks of the analysis reach.
#pragma once

struct Session;

// The analysis pass with a fixed FFmpeg thread count for its decoder and
// its scaler (0 automatic, as analyze_thread uses; 1 single-threaded). The
// result does not depend on it; benchmarks compare the counts.
void analyze_with_threads(Session* session, int threads);
