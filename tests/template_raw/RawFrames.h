#pragma once

// Raw (16-bit RGGB) test frames and a plain reading of the mosaic layout.

#include <opencv2/core.hpp>

namespace orv_test {

// A textured mosaic in which no sample reaches 1.6 times a neighbour (all samples lie in
// [20000, 30000]), so the hot-pixel repair leaves it alone.
inline cv::Mat calmRaw(int rows, int cols, uint64 seed) {
  cv::Mat m(rows, cols, CV_16UC1);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 20000, 30001);
  return m;
}

// Uniform noise over the whole 16-bit range: many samples are hot, many of them side by side.
inline cv::Mat noisyRaw(int rows, int cols, uint64 seed) {
  cv::Mat m(rows, cols, CV_16UC1);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 65536);
  return m;
}

// Colour of mosaic site (row r, column c) as a BGR channel index: red 2, green 1, blue 0.
inline int bayerChannel(int r, int c) {
  if (r % 2 == 0) return c % 2 == 0 ? 2 : 1;
  return c % 2 == 0 ? 1 : 0;
}

}  // namespace orv_test
