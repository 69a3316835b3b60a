#pragma once

// Records and enumerations of the raw-buffer dewarp object (orv::Dewarp) and of the cube and
// rectangle maps built from them.

namespace orv {

// Output projection: an equirectangular panorama or a cube map in the 3 by 2 layout.
enum TRANSFORMTYPE : int {
  SPHERE = 0,
  CUBE = 1,
};

// One face of the unit cube. The sphere's +z is the zenith and the middle column of an
// equirectangular image looks along -x, so NEG_X is straight ahead, POS_Y to its right.
enum CUBETYPE : int {
  POS_Y = 0,
  NEG_Y = 1,
  POS_Z = 2,  // top
  NEG_Z = 3,  // bottom
  NEG_X = 4,  // the middle of the panorama
  POS_X = 5,
};

// Calibration of one lens: field of view (degrees), image circle in pixels of the calibration
// picture, the picture's size and the lens type.
struct _LenParam {
  float fov = 0;
  float cx = 0;
  float cy = 0;
  float radius = 0;
  int width = 0;
  int height = 0;
  int type = 0;
  int reservedA = 0;  // 2048 after setOffset or initParams; nothing reads it
  int reservedB = 0;  // 1024 after setOffset or initParams; nothing reads it
  // 1: the lens has a picture of its own; 2: two lenses share one picture side by side.
  int lensesPerImage = 2;
  int reserved[4] = {0, 0, 0, 0};
};

// Orientation of one lens, degrees.
struct _Euler {
  float roll = 0;
  float pitch = 0;
  float yaw = 0;
  float reserved = 0;
};

}  // namespace orv
