#include "support/media_gen.h"

bool make_test_media(const std::string&, const MediaSpec&, std::string* error) {
  if (error) *error = "not implemented yet";
  return false;
}
void render_scene_yuv420(const ScenePose&, int, int, uint8_t*, int, uint8_t*, int, uint8_t*, int) {}
void render_scene_gray(const ScenePose&, int, int, uint8_t*, int) {}
std::function<ScenePose(int)> shaky_camera(double, double, uint32_t) { return {}; }
std::function<ScenePose(int)> panning_camera(double, double, double) { return {}; }
