// Whole files: read, and written as the library writes its outputs (see
// io/file_place.h): complete or not at all, through the links the kernel's
// guard for shared directories would follow, and a pipe or a device in place.
#pragma once

#include <string>

// How a file is written.
struct WriteRules {
  bool replace = true;               // false: a file that stands at the path stays
  bool (*keep_waiting)() = nullptr;  // a pipe's reader is awaited while this says so
};

// Writes `text` to a partial file beside the file `path` leads to and
// renames it over that file once it is all on disk; a pipe or a device gets
// it in place. A partial file of the same name that a killed run left goes
// first. An empty text on success, else the reason ("already exists" when
// `rules` keep a file that stands there).
std::string write_whole_file(const std::string& path, const std::string& text,
                             const WriteRules& rules);

// False with the reason in `error` when the file cannot be read.
bool read_whole_file(const std::string& path, std::string& text, std::string& error);
