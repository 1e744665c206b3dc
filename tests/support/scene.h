// The synthetic scene every media test looks at: a deterministic textured
// plane seen by a camera with a known pose per frame.
//
// Camera convention (the estimator's tests rely on it exactly):
// frame k shows the pose p = camera(k). Output pixel (u, v) (u right, v down)
// takes the scene value at
//   S = R(p.angle) * (u - W/2, v - H/2) + (W/2 + p.x, H/2 + p.y)
// with R(a) = [[cos a, -sin a], [sin a, cos a]] in (x right, y down)
// coordinates. A camera moving right (p.x growing) makes the content move
// left in the picture; the motion the estimator reports between frames k-1
// and k is then about p_k - p_{k-1} in x, y and angle (x and y times the
// working-picture scale).
//
// The scene is value noise over several octaves (4 to 128 pixels) plus
// scattered discs and boxes with sharp edges: smooth at pixel scale, detailed
// down to 1/8 scale, repeating only every 4096 scene pixels in x and y, so
// any pose is valid. Chroma is a smooth function of the same scene point.
// Rendering is deterministic: the same pose gives the same bytes.
#pragma once

#include <cstdint>
#include <functional>

struct ScenePose {
  double x = 0, y = 0, angle = 0;  // full-resolution pixels / radians
};

// Renders the scene for a pose into caller planes (8-bit 4:2:0, chroma planes
// (width+1)/2 x (height+1)/2), so kernel tests can use the same scene
// without encoding.
void render_scene_yuv420(const ScenePose& pose, int width, int height, uint8_t* y, int y_stride,
                         uint8_t* u, int u_stride, uint8_t* v, int v_stride);
// The same with full-resolution chroma (all planes width x height).
void render_scene_yuv444(const ScenePose& pose, int width, int height, uint8_t* y, int y_stride,
                         uint8_t* u, int u_stride, uint8_t* v, int v_stride);
void render_scene_gray(const ScenePose& pose, int width, int height, uint8_t* out, int stride);

// What a frame shows besides the camera's pose, for the footage that block
// matching finds hard. The camera's pose moves whatever is shown as it moves
// the textured plane.
enum class SceneKind {
  kTextured,  // the textured plane
  kSprites,   // black, with textured discs that each move their own way (planets)
  kText,      // rows of letter-like glyphs on a dark page (a terminal, a document)
};

struct FrameLook {
  SceneKind kind = SceneKind::kTextured;
  // Each shot sees an unrelated part of the scene: a change of shot is a cut.
  int shot = 0;
  // Luma and chroma scaled towards black: 0 is black (the bottom of a fade).
  double brightness = 1.0;
  // A textured foreground covering this share of the width and the whole
  // height, its left edge at foreground_x pixels of the picture whatever the
  // camera does, its texture moving with it: someone walking across.
  double foreground_share = 0;
  double foreground_x = 0;
};

// A frame of look `look` at frame number `frame` (the sprites' clock) for
// the pose, into 4:2:0, 4:4:4 (chroma_step 2 or 1) or, without chroma
// planes, gray pictures. The default look gives what render_scene_* give.
void render_frame(const FrameLook& look, int frame, const ScenePose& pose, int width, int height,
                  int chroma_step, uint8_t* y, int y_stride, uint8_t* u = nullptr, int u_stride = 0,
                  uint8_t* v = nullptr, int v_stride = 0);

// A pose per frame for the usual motions, deterministic in the seed.
// Jitter: independent offsets of about +-pixels (and +-angle radians) per frame.
std::function<ScenePose(int)> shaky_camera(double pixels, double angle, uint32_t seed = 1);
// Steady pan of dx, dy pixels per frame.
std::function<ScenePose(int)> panning_camera(double dx, double dy = 0, double dangle = 0);
