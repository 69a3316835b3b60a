#pragma once
// Enumerations shared by the blender front ends, the blenders and the application's facade.
#include "Dewarp/DewarpTypes.h"  // TRANSFORMTYPE: SPHERE or CUBE output

namespace orv {

// Pixel format and device of a blender. The front ends build no blender for other values.
enum BLENDERTYPE : int {
  BGR = 0,
  BGR_CUDA = 1,
  NV12 = 4,
  NV12_CUDA = 5,
  YUV420P = 9,
  YUV420P_CUDA = 10,
  RAW = 13,
  RAW_CUDA = 14,
};

// Panorama layout. EYE1 and EYE2 are one eye each: every lens sector centre is turned by
// +180/n and -180/n degrees. The STEREO values stack both eyes in one frame, top and bottom.
enum PANOTYPE : int {
  MONO = 0,
  EYE1 = 1,
  EYE2 = 2,
  STEREO_EYE1_TOP = 3,
  STEREO_EYE2_TOP = 4,
};

}  // namespace orv
