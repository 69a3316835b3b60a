#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "SeamCut.h"

namespace {

using orv::inner::NormalizedInterp;
using orv::inner::NormalizedUVinterp;
using orv::inner::UVinterp;

TEST(SeamSamplers, UVinterpWrapsColumnsAndStaysOnTheLastRow) {
  // 3 rows by 4 columns; value = 10 * row + column.
  cv::Mat m(3, 4, CV_8UC1);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m.at<uchar>(r, c) = static_cast<uchar>(10 * r + c);
  auto at = [&](float x, float y) {
    return static_cast<int>(UVinterp(m.ptr<uchar>(), x, y, m.cols, m.rows,
                                     static_cast<int>(m.step)));
  };
  EXPECT_EQ(at(1.f, 1.f), 11);
  EXPECT_EQ(at(1.5f, 0.5f), 6);   // 6.5 truncated
  EXPECT_EQ(at(3.5f, 0.f), 1);    // half column 3 (3), half column 0 (0): 1.5 truncated
  EXPECT_EQ(at(4.f, 1.f), 10);    // x = width is column 0
  EXPECT_EQ(at(-0.5f, 1.f), 11);  // half column 3 and column 0 of row 1: 11.5
  EXPECT_EQ(at(1.f, 2.5f), 21);   // beyond the last row: along row 2 only
  EXPECT_EQ(at(1.f, 3.f), 21);    // y = height reads row 2, not past the end
  EXPECT_EQ(at(1.f, -0.5f), 1);   // above the first row: along row 0

  cv::Mat map(2, 2, CV_32FC2);
  map.at<cv::Vec2f>(0, 0) = {0.f, 0.f};
  map.at<cv::Vec2f>(0, 1) = {1.f, 0.f};
  map.at<cv::Vec2f>(1, 0) = {0.f, 1.f};
  map.at<cv::Vec2f>(1, 1) = {1.f, 1.f};
  const cv::Point2f p = UVinterp(map.ptr<cv::Point2f>(), 0.25f, 0.5f, 2, 2,
                                 static_cast<int>(map.step));
  EXPECT_FLOAT_EQ(p.x, 0.25f);
  EXPECT_FLOAT_EQ(p.y, 0.5f);
}

TEST(SeamSamplers, ThreeChannelTapsRoundAndSaturate) {
  cv::Mat img(2, 2, CV_8UC3, cv::Scalar::all(255));
  const cv::Vec3b v = NormalizedUVinterp(img.ptr<cv::Vec3b>(), 0.25f, 0.25f, 2, 2,
                                         static_cast<int>(img.step));
  EXPECT_EQ(v, cv::Vec3b(255, 255, 255));  // four terms of 63.75 rounded to 64, sum clamped
  cv::Mat grad(1, 4, CV_8UC3);
  for (int c = 0; c < 4; ++c) grad.at<cv::Vec3b>(0, c) = cv::Vec3b(c * 40, 0, 200);
  // u = 0.375 is column 1.5 of the single row.
  EXPECT_EQ(NormalizedUVinterp(grad.ptr<cv::Vec3b>(), 0.375f, 0.f, 4, 1,
                               static_cast<int>(grad.step)),
            cv::Vec3b(60, 0, 200));
}

TEST(SeamSamplers, NormalizedInterpClampsAtTheLastRowAndColumn) {
  cv::Mat m(3, 3, CV_8UC1);
  for (int i = 0; i < 9; ++i) m.at<uchar>(i / 3, i % 3) = static_cast<uchar>(20 * i + 1);
  auto at = [&](float u, float v) {
    return static_cast<int>(NormalizedInterp(m.ptr<uchar>(), u, v, 3, 3,
                                             static_cast<int>(m.step)));
  };
  EXPECT_EQ(at(0.f, 0.f), 1);
  EXPECT_EQ(at(0.5f, 0.5f), 121);  // (1.5, 1.5): mean of 81, 101, 141 and 161
  EXPECT_EQ(at(0.9f, 0.9f), 161);  // (2.7, 2.7): every tap clamped to the last pixel
  EXPECT_EQ(at(0.9f, 0.f), 41);    // last column of the first row
}

}  // namespace

namespace {

using orv::inner::normL2;

TEST(SeamGraph, NormL2IsTheSquaredLength) {
  EXPECT_FLOAT_EQ(normL2(cv::Point3f(1, 2, 3)), 14.f);
  EXPECT_FLOAT_EQ(normL2(cv::Point3f(4, 6, 8), cv::Point3f(1, 2, 3)), 50.f);
}

// Two pixels, the first held by image 1 only and the second by image 2 only: the maximum flow
// is the one edge between them, colour cost + 1 + the bad-region penalty.
TEST(SeamGraph, EdgeWeightIsColourDifferencePlusOnePlusPenalty) {
  for (bool horizontal : {true, false}) {
    const cv::Size size = horizontal ? cv::Size(2, 1) : cv::Size(1, 2);
    cv::Mat img1(size, CV_32FC3), img2(size, CV_32FC3);
    img1.at<cv::Point3f>(0) = {10, 20, 30};
    img2.at<cv::Point3f>(0) = {11, 22, 33};  // 1 + 4 + 9 = 14
    img1.at<cv::Point3f>(1) = {0, 0, 0};
    img2.at<cv::Point3f>(1) = {0, 0, 5};  // 25
    cv::Mat mask1(size, CV_8UC1, cv::Scalar(0)), mask2(size, CV_8UC1, cv::Scalar(0));
    mask1.at<uchar>(0) = 255;
    mask2.at<uchar>(1) = 255;
    cv::detail::GCGraph<float> graph(2, 2);
    orv::inner::setGraphWeightsColor(img1, img2, mask1, mask2, graph, 10000.f, 1000.f);
    EXPECT_FLOAT_EQ(graph.maxFlow(), 14.f + 25.f + 1.f + 1000.f) << horizontal;
    EXPECT_TRUE(graph.inSourceSegment(0));
    EXPECT_FALSE(graph.inSourceSegment(1));
  }
}

cv::Mat columnsMask(cv::Size size, int begin, int end) {
  cv::Mat m(size, CV_8UC1, cv::Scalar(0));
  m.colRange(begin, end).setTo(255);
  return m;
}

// Image 1 holds columns 0-39, image 2 columns 20-59; in the overlap the two agree only in
// columns 29 to 31, so the cheapest cut runs there.
TEST(SeamGraph, CutFollowsTheOnlyStripeWhereTheImagesAgree) {
  const cv::Size size(60, 16);
  for (int depth : {CV_8U, CV_32F}) {
    cv::Mat img1(size, CV_8UC3, cv::Scalar(90, 100, 110));
    cv::Mat img2(size, CV_8UC3, cv::Scalar(200, 30, 250));
    img2.colRange(29, 32).setTo(cv::Scalar(90, 100, 110));
    if (depth == CV_32F) {
      img1.convertTo(img1, CV_32F);
      img2.convertTo(img2, CV_32F);
    }
    cv::Mat mask1 = columnsMask(size, 0, 40), mask2 = columnsMask(size, 20, 60);
    cv::Point2f tl(0, 0);
    cv::Rect roi(20, 0, 20, size.height);
    EXPECT_EQ(orv::inner::SeamCut(img1, img2, tl, tl, mask1, mask2, roi), 1);
    cv::Mat both;
    cv::bitwise_and(mask1, mask2, both);
    EXPECT_EQ(cv::countNonZero(both), 0);
    for (int r = 0; r < size.height; ++r) {
      const cv::Mat row1 = mask1.row(r), row2 = mask2.row(r);
      const int end1 = cv::countNonZero(row1);  // mask 1 keeps columns 0 .. end1 - 1
      EXPECT_EQ(cv::countNonZero(row1.colRange(0, end1)), end1) << "row " << r;
      EXPECT_GE(end1, 30) << "row " << r;
      EXPECT_LE(end1, 31) << "row " << r;
      EXPECT_EQ(cv::countNonZero(row2), size.width - end1) << "row " << r;
    }
  }
}

TEST(SeamGraph, SinglePixelOverlapGoesToTheSecondImage) {
  const cv::Size size(8, 6);
  cv::Mat img(size, CV_8UC3, cv::Scalar::all(50));
  cv::Mat mask1 = columnsMask(size, 0, 4), mask2(size, CV_8UC1, cv::Scalar(0));
  mask2.at<uchar>(2, 3) = 255;
  cv::Point2f tl(0, 0);
  cv::Rect roi(3, 2, 0, 0);
  orv::inner::SeamCut(img, img, tl, tl, mask1, mask2, roi);
  EXPECT_EQ(mask2.at<uchar>(2, 3), 255);
  EXPECT_EQ(mask1.at<uchar>(2, 3), 0);
  EXPECT_EQ(cv::countNonZero(mask1), 4 * 6 - 1);
}

TEST(SeamGraph, MasksWithoutOverlapAreLeftAlone) {
  const cv::Size size(8, 6);
  cv::Mat img(size, CV_8UC3, cv::Scalar::all(50));
  cv::Mat mask1 = columnsMask(size, 0, 3), mask2 = columnsMask(size, 5, 8);
  const cv::Mat before1 = mask1.clone(), before2 = mask2.clone();
  cv::Point2f tl(0, 0);
  cv::Rect roi(size.width, size.height, -size.width, -size.height);  // an empty overlap's box
  orv::inner::SeamCut(img, img, tl, tl, mask1, mask2, roi);
  EXPECT_EQ(cv::norm(mask1, before1, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(mask2, before2, cv::NORM_INF), 0);
}

}  // namespace
