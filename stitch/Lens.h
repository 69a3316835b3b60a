#pragma once

// Lens models: each lens type has a field of view and a degree-four polynomial that maps the
// angle from the optical axis (degrees) to a distance from the image-circle centre. Only the low
// eight bits of a type count; types the table does not know use its default row.

#include <vector>

namespace orv {

class Lens {
 public:
  // Lens model number, as written in the offset string.
  enum LENSTYPE : int {};
  // Calibration version, the last field of the offset string. Version 8 turns the maps of
  // odd-numbered lenses upside down.
  enum LENSVER : int {};

  // Field of view of the type, degrees.
  static double getFov(int type);
  // Replaces `coeff` by the five coefficients c0..c4 of the type.
  static void getCoeff(std::vector<double>& coeff, int type);
  // r(angle) = c0 + c1 a + c2 a^2 + c3 a^3 + c4 a^4 in double, angle in degrees.
  static double fov2Radius(double angle, int type);
};

// r(angle) of the type computed in T (float or double); the float form narrows each
// coefficient to float first, so the whole sum is float arithmetic.
template <typename T>
T fov2Radius(T angle, int type);

extern template float fov2Radius<float>(float, int);
extern template double fov2Radius<double>(double, int);

}  // namespace orv
