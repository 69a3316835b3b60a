// Feathering of the cut regions, by the seam cutter and by the seam finder, against answers
// computed here independently: the elliptic structuring elements written out row by row, the
// morphology and the exact city-block distance done by hand. The shapes are chosen so that
// another ramp factor, the Euclidean distance (a diagonal edge) or another element size (gaps
// that must and must not close, a single dot) changes the result.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "SeamCut.h"
#include "SeamFinder/SeamFinder.h"

namespace {

// Row dy of a (2r+1)-square elliptic element spans |dx| <= half[|dy|].
const std::vector<int> kEllipse15 = {7, 7, 7, 6, 6, 5, 4, 0};
const std::vector<int> kEllipse5 = {2, 2, 0};

// Dilation (maximum) or erosion (minimum) of an 8-bit image over the element; pixels outside
// the image take no part.
cv::Mat morph(const cv::Mat& in, const std::vector<int>& half, bool dilate) {
  const int r = static_cast<int>(half.size()) - 1;
  cv::Mat out(in.size(), CV_8UC1);
  for (int y = 0; y < in.rows; ++y)
    for (int x = 0; x < in.cols; ++x) {
      int v = dilate ? 0 : 255;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -half[std::abs(dy)]; dx <= half[std::abs(dy)]; ++dx) {
          const int yy = y + dy, xx = x + dx;
          if (yy < 0 || xx < 0 || yy >= in.rows || xx >= in.cols) continue;
          const int s = in.at<uchar>(yy, xx);
          v = dilate ? std::max(v, s) : std::min(v, s);
        }
      out.at<uchar>(y, x) = static_cast<uchar>(v);
    }
  return out;
}

// Exact city-block distance of every pixel to the nearest zero pixel (0 on zero pixels), by
// the two passes of four neighbours.
cv::Mat cityBlock(const cv::Mat& in) {
  const int big = INT_MAX / 2;
  cv::Mat d(in.size(), CV_32SC1);
  for (int y = 0; y < in.rows; ++y)
    for (int x = 0; x < in.cols; ++x) d.at<int>(y, x) = in.at<uchar>(y, x) == 0 ? 0 : big;
  for (int y = 0; y < in.rows; ++y)
    for (int x = 0; x < in.cols; ++x) {
      int& v = d.at<int>(y, x);
      if (y > 0) v = std::min(v, d.at<int>(y - 1, x) + 1);
      if (x > 0) v = std::min(v, d.at<int>(y, x - 1) + 1);
    }
  for (int y = in.rows - 1; y >= 0; --y)
    for (int x = in.cols - 1; x >= 0; --x) {
      int& v = d.at<int>(y, x);
      if (y + 1 < in.rows) v = std::min(v, d.at<int>(y + 1, x) + 1);
      if (x + 1 < in.cols) v = std::min(v, d.at<int>(y, x + 1) + 1);
    }
  return d;
}

// The shapes: a single dot, a diagonal edge (city-block and Euclidean distances part there),
// two gaps between blocks and a block wide enough for the ramp to reach 1.
cv::Mat dot(int size) {
  cv::Mat m = cv::Mat::zeros(size, size, CV_8UC1);
  m.at<uchar>(size / 2, size / 2) = 255;
  return m;
}
cv::Mat diagonal(int size, int margin, uchar edge) {
  cv::Mat m = cv::Mat::zeros(size, size, CV_8UC1);
  for (int y = margin; y < size - margin; ++y)
    for (int x = margin; x < size - margin; ++x)
      if (x + y < size) m.at<uchar>(y, x) = x + y == size - 1 ? edge : 255;
  return m;
}
cv::Mat gaps(int rows, int gapA, int gapB, uchar value) {
  const int block = 20, margin = 10;
  cv::Mat m = cv::Mat::zeros(rows, 2 * margin + 3 * block + gapA + gapB, CV_8UC1);
  const cv::Range r(margin, rows - margin);
  m(r, cv::Range(margin, margin + block)).setTo(value);
  m(r, cv::Range(margin + block + gapA, margin + 2 * block + gapA)).setTo(value);
  m(r, cv::Range(margin + 2 * block + gapA + gapB, margin + 3 * block + gapA + gapB)).setTo(value);
  return m;
}
cv::Mat block(int size, int margin) {
  cv::Mat m = cv::Mat::zeros(size, size, CV_8UC1);
  m(cv::Rect(margin, margin, size - 2 * margin, size - 2 * margin)).setTo(255);
  return m;
}

// A limit that is full on the left and falls off towards the right edge.
cv::Mat limit8(cv::Size size) {
  cv::Mat m(size, CV_8UC1);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      m.at<uchar>(y, x) = static_cast<uchar>(std::min(255, 8 * (size.width - 1 - x)));
  return m;
}

TEST(Feathering, SeamCutterDilatesByFifteenAndRampsByTheCityBlockDistance) {
  struct Case {
    std::string what;
    cv::Mat mask;
    bool limited;
  };
  const Case cases[] = {{"dot", dot(41), false},
                        {"diagonal edge", diagonal(96, 12, 255), false},
                        {"gaps of 14 and 16", gaps(48, 14, 16, 255), false},
                        {"block reaching 1", block(240, 10), false},
                        {"block under a falling limit", block(240, 10), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const cv::Mat init = c.limited ? limit8(c.mask.size()) : cv::Mat(c.mask.size(), CV_8UC1, cv::Scalar(255));
    const cv::Mat d = cityBlock(morph(c.mask, kEllipse15, true));
    cv::Mat got = c.mask.clone();
    orv::MultiCamSeamCut::FeatherMask(got, init, 0.01f);
    ASSERT_EQ(got.type(), CV_8UC1);
    int worst = 0;
    for (int y = 0; y < got.rows; ++y)
      for (int x = 0; x < got.cols; ++x) {
        const double ramp = std::min(1.0, 0.01 * d.at<int>(y, x));
        const int expected = std::min(static_cast<int>(std::lround(255.0 * ramp)), static_cast<int>(init.at<uchar>(y, x)));
        worst = std::max(worst, std::abs(got.at<uchar>(y, x) - expected));
      }
    EXPECT_LE(worst, 1);
  }
  // The same by hand for the dot: the ellipse reaches 7 pixels, the centre is 8 steps from the
  // nearest zero pixel (0.08 of 255), the rim pixel 1 step.
  cv::Mat got = dot(41);
  orv::MultiCamSeamCut::FeatherMask(got, cv::Mat(41, 41, CV_8UC1, cv::Scalar(255)), 0.01f);
  EXPECT_EQ(got.at<uchar>(20, 20), 20);
  EXPECT_EQ(got.at<uchar>(20, 27), 3);
  EXPECT_EQ(got.at<uchar>(20, 28), 0);
  EXPECT_EQ(got.at<uchar>(13, 20), 3);
  EXPECT_EQ(got.at<uchar>(12, 20), 0);
  EXPECT_EQ(got.at<uchar>(15, 25), 3);  // (5, 5) is inside the ellipse, (6, 5) is not
  EXPECT_EQ(got.at<uchar>(14, 25), 0);
}

TEST(Feathering, SeamFinderClosesByFiveAndRampsByTheCityBlockDistance) {
  struct Case {
    std::string what;
    cv::Mat back;
    bool limited;
  };
  const Case cases[] = {{"dot", dot(21), false},
                        {"diagonal edge, soft", diagonal(96, 12, 128), false},
                        {"gaps of 4 and 5", gaps(40, 4, 5, 200), false},
                        {"block reaching 1", block(240, 10), false},
                        {"block under a falling limit", block(240, 10), true}};
  orv::SeamFinder finder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::Mat init(c.back.size(), CV_32FC1, cv::Scalar(1));
    if (c.limited) limit8(c.back.size()).convertTo(init, CV_32F, 1 / 255.0);
    const cv::Mat closed = morph(morph(c.back, kEllipse5, true), kEllipse5, false);
    const cv::Mat d = cityBlock(closed);
    cv::Mat back = c.back.clone(), weight(c.back.size(), CV_32FC1, cv::Scalar(-1));
    const float* storage = weight.ptr<float>();
    finder.featherCut(back, weight, init);
    ASSERT_EQ(weight.ptr<float>(), storage);  // written in place
    double worst = 0;
    for (int y = 0; y < weight.rows; ++y)
      for (int x = 0; x < weight.cols; ++x) {
        const double expected = std::min({1.0, 0.01 * d.at<int>(y, x), static_cast<double>(init.at<float>(y, x))});
        worst = std::max(worst, std::abs(weight.at<float>(y, x) - expected));
      }
    EXPECT_LE(worst, 1e-6);
  }
  // By hand: the dot survives the closing alone and is 1 step from a zero pixel; the gap of 4
  // closes, over rows 11 to 28 (the element's top and bottom rows are single pixels), so that
  // its pixel in row 20 is 9 steps from a zero pixel; the gap of 5 does not close.
  cv::Mat weight;
  cv::Mat back = dot(21);
  finder.featherCut(back, weight, cv::Mat(21, 21, CV_32FC1, cv::Scalar(1)));
  EXPECT_FLOAT_EQ(weight.at<float>(10, 10), 0.01f);
  EXPECT_EQ(cv::countNonZero(weight), 1);
  back = gaps(40, 4, 5, 200);
  finder.featherCut(back, weight, cv::Mat(back.size(), CV_32FC1, cv::Scalar(1)));
  EXPECT_FLOAT_EQ(weight.at<float>(20, 10 + 20 + 2), 0.09f);
  EXPECT_EQ(weight.at<float>(20, 10 + 20 + 4 + 20 + 2), 0.f);
}

}  // namespace
