// What only the tests and the fuzz targets of the stabilize pass reach.
#pragma once

struct MediaSource;
struct Session;

// The stabilize pass on the calling thread, reading `source` instead of
// the job's input file (the media fuzz target feeds it bytes in memory).
void stabilize_from(Session* session, const MediaSource& source);
