// The library's own version: in the version text and in every file it writes.
#pragma once

constexpr const char* kLibraryVersion = "1.0.0";
// How the library names itself in what it writes.
constexpr const char* kEngineName = "tindrel-morvane";
