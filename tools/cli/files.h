// Whole files: read, and written so that they appear complete or not at all.
#pragma once

#include <string>

// Writes `text` to a new file beside `path` and renames it over `path` once
// it is all on disk. An empty text on success, else the reason.
std::string write_whole_file(const std::string& path, const std::string& text);

// False with the reason in `error` when the file cannot be read.
bool read_whole_file(const std::string& path, std::string& text, std::string& error);
