#pragma once

// Fisheye dewarping: lookup maps from the sphere (or a cube face, or a flat view) into a lens's
// fisheye picture. The static functions need no object.

#include <opencv2/core.hpp>

#include "Lens.h"
#include "Transform/Transform.h"

namespace orv {

class Dewarp {
 public:
  // Fisheye-to-sphere map of one lens, on eight threads. For every element (row, column) below
  // mapHeight by mapWidth of the CV_32FC3 direction map `sphere`, the direction turned by the
  // 3 by 3 CV_32F rotation R (into the lens frame: +z the optical axis, +x image x, +y image y)
  // is looked up in the lens model; if it lies within half the field of view, the CV_32FC2 `map`
  // element becomes its fisheye position divided by the picture width and height (written even
  // when outside [0, 1)). Other elements keep their value. `map` may be a view of rows of a
  // larger matrix.
  static void getMap(cv::Mat& map, const cv::Mat& sphere, float cx, float cy, float radius,
                     int lensType, int width, int height, int mapWidth, int mapHeight,
                     const cv::Mat& R);
};

}  // namespace orv
