// One pose of a camera path: the camera's accumulated motion from the first
// frame to one frame. A path is a vector of them in frame order, its first
// pose all zero: the analysis builds it, the transforms file stores it, the
// render smooths it.
#pragma once

// What the estimator could make of the step from one frame to the next.
enum class MotionState : int {
  kMeasured,    // the motion is the one the reliable blocks agree on
  kUnmeasured,  // too little texture or agreement: no motion to report
  kCut,         // the textured blocks mostly found no match: a new shot begins
};

// The step into a pose is kept with it: its confidence (0 to 1) and its
// state. A pose that no step leads to (the first) and every pose of a file
// that says nothing of them count as measured with confidence 1.
struct CameraPose {
  double x;      // full-resolution pixels
  double y;      // full-resolution pixels
  double angle;  // radians
  double confidence = 1.0;
  MotionState state = MotionState::kMeasured;
};
