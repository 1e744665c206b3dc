// The worker of an analysis job.
#pragma once

struct Session;

void analyze_thread(Session* session);

// The same pass with a fixed decoder thread count (0 automatic, as
// analyze_thread uses); benchmarks compare the counts.
void analyze_with_decoder_threads(Session* session, int decoder_threads);
