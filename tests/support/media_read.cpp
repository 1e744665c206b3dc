#include "support/media_read.h"

bool read_media_info(const std::string&, MediaInfo*, std::string* error) {
  if (error) *error = "not implemented yet";
  return false;
}
bool decode_gray_frames(const std::string&, std::vector<std::vector<uint8_t>>*, int*, int*) { return false; }
