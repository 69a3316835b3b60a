/*
 * Turns a 3 by 3 row-major rotation matrix into three Euler angles for one of six axis sequences.
 * For each sequence, DCM2Euler chooses which seven matrix elements, some negated, go to
 * threeaxisrot. threeaxisrot computes the angles with atan2 and asin, and switches to a
 * gimbal-lock form once the middle angle's sine reaches 1 in size. Both are built here for float
 * and double only.
 */
#include "rotation_transform.h"

#include <algorithm>
#include <cmath>

namespace orv {

template <typename T>
void threeaxisrot(T firstY, T firstX, T middleSine, T lastY, T lastX, T lockY, T lockX, T& first,
                  T& middle, T& last) {
  // The test is strictly below 1 because at exactly +-1 the cosine of the middle angle is 0, so
  // both atan2 pairs would be (0, 0) and would carry no angle.
  if (std::abs(middleSine) < T(1)) {
    first = std::atan2(firstY, firstX);
    middle = std::asin(middleSine);
    last = std::atan2(lastY, lastX);
  } else {
    // A matrix built by floating-point products may carry a sine a hair beyond 1; the
    // angle is then +-pi/2, not the not-a-number that asin would give.
    first = std::atan2(lockY, lockX);
    middle = std::asin(std::clamp(middleSine, T(-1), T(1)));
    last = T(0);
  }
}

template <typename T>
void DCM2Euler(const T* matrix, T* angles, tagEuler_SEQUENCE sequence) {
  // m(i, j): row i, column j, counted from 1.
  auto m = [matrix](int i, int j) { return matrix[(i - 1) * 3 + (j - 1)]; };
  T& a = angles[0];
  T& b = angles[1];
  T& c = angles[2];
  switch (sequence) {
    case EULER_XYZ:
      // For Rx(a) Ry(b) Rz(c), m(1,3) = sin b; at m(1,3) = 1, m(3,2) = sin(a+c) and m(2,2) =
      // cos(a+c), so only the sum is known and a takes all of it.
      threeaxisrot(-m(2, 3), m(3, 3), m(1, 3), -m(1, 2), m(1, 1), m(3, 2), m(2, 2), a, b, c);
      break;
    case EULER_XZY:
      threeaxisrot(m(3, 2), m(2, 2), -m(1, 2), m(1, 3), m(1, 1), -m(2, 3), m(3, 3), a, b, c);
      break;
    case EULER_YXZ:
      threeaxisrot(m(1, 3), m(3, 3), -m(2, 3), m(2, 1), m(2, 2), -m(3, 1), m(1, 1), a, b, c);
      break;
    case EULER_YZX:
      threeaxisrot(-m(3, 1), m(1, 1), m(2, 1), -m(2, 3), m(2, 2), m(1, 3), m(3, 3), a, b, c);
      break;
    case EULER_ZXY:
      threeaxisrot(-m(1, 2), m(2, 2), m(3, 2), -m(3, 1), m(3, 3), m(2, 1), m(1, 1), a, b, c);
      break;
    case EULER_ZYX:
      threeaxisrot(m(2, 1), m(1, 1), -m(3, 1), m(3, 2), m(3, 3), -m(1, 2), m(2, 2), a, b, c);
      break;
    default:
      break;
  }
}

template void threeaxisrot<float>(float, float, float, float, float, float, float, float&, float&,
                                  float&);
template void threeaxisrot<double>(double, double, double, double, double, double, double,
                                   double&, double&, double&);
template void DCM2Euler<float>(const float*, float*, tagEuler_SEQUENCE);
template void DCM2Euler<double>(const double*, double*, tagEuler_SEQUENCE);

}  // namespace orv
