/*
 * Helpers shared by the camera tests: degrees to radians, the three elementary rotations that the
 * tests multiply as Ry · Rz · Rx, and an element-wise comparison of two 3 by 3 arrays.
 */
#pragma once

#include <opencv2/core.hpp>

#include <cmath>
#include <string>

#include "rig_strings.h"

namespace orv::test {

constexpr double kPi = 3.141592653589793;

using orv_test::kSixLensRig;

inline double radians(double degrees) { return degrees * kPi / 180.0; }

// Each returns a right-handed rotation by t radians about one axis, entries given row by row.
inline cv::Matx33d Rx(double t) {
  return {1, 0, 0, 0, std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t)};
}
inline cv::Matx33d Ry(double t) {
  return {std::cos(t), 0, std::sin(t), 0, 1, 0, -std::sin(t), 0, std::cos(t)};
}
inline cv::Matx33d Rz(double t) {
  return {std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0, 0, 0, 1};
}

// Largest element-wise difference of two 3 by 3 matrices.
template <typename A, typename B>
double maxDifference(const A* a, const B* b) {
  double worst = 0;
  // Reads exactly nine elements from each pointer in storage order, which is row-major for a
  // Matx's val.
  for (int k = 0; k < 9; ++k)
    worst = std::max(worst, std::abs(static_cast<double>(a[k]) - static_cast<double>(b[k])));
  return worst;
}

}  // namespace orv::test
