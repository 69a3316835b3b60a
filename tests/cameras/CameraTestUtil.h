#pragma once

#include <opencv2/core.hpp>

#include <cmath>
#include <string>

namespace orv::test {

constexpr double kPi = 3.141592653589793;

// The six-lens rig string that the stitcher carries built in.
inline const std::string kSixLensRig =
    "6_1280.000_1280.000_720.000_0.000_-0.000_-0.000_2560_1440_12_"
    "1280.000_1280.000_720.000_60.000_-0.000_-0.000_2560_1440_12_"
    "1280.000_1280.000_720.000_60.000_-180.000_-180.000_2560_1440_12_"
    "1280.000_1280.000_720.000_-0.000_-180.000_-180.000_2560_1440_12_"
    "1280.000_1280.000_720.000_-60.000_-180.000_-180.000_2560_1440_12_"
    "1280.000_1280.000_720.000_-60.000_-0.000_-0.000_2560_1440_12_7";

inline double radians(double degrees) { return degrees * kPi / 180.0; }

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
  for (int k = 0; k < 9; ++k)
    worst = std::max(worst, std::abs(static_cast<double>(a[k]) - static_cast<double>(b[k])));
  return worst;
}

}  // namespace orv::test
