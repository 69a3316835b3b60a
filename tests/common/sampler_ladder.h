#pragma once

// A small image for known-answer tests of bilinear samplers at the image edges.

#include <opencv2/core.hpp>

namespace orv_test {

// 4 columns by 3 rows of `type`: channel c of pixel (row r, column k) holds 100 r + 10 k + c.
// So, for channel 0: x = -0.5 on row 1 is 115 with x wrapped (half column 3, half column 0) and
// 100 with x clamped; x = 3.5 on row 0 is 15 wrapped and 30 clamped; x = 4 on row 2 is 200
// wrapped (column 0) and 230 clamped (column 3).
inline cv::Mat ladder(int type) {
  const int cn = CV_MAT_CN(type);
  cv::Mat f(3, 4 * cn, CV_32F);
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k)
      for (int c = 0; c < cn; ++c) f.at<float>(r, k * cn + c) = static_cast<float>(100 * r + 10 * k + c);
  cv::Mat m;
  f.reshape(cn).convertTo(m, type);
  return m;
}

}  // namespace orv_test
