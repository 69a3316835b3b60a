#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/core.hpp>

#include "SeamFinder/SeamFinder.h"
#include "rig.h"

namespace {

TEST(LatitudeViews, DiscMaskLeavesOutTheCorners) {
  cv::Mat view(5, 5, CV_8UC1, cv::Scalar(3));
  orv::ll2LatitudeMask(view, 800, 400);
  cv::Mat expected(5, 5, CV_8UC1, cv::Scalar(255));
  for (cv::Point p : {cv::Point(0, 0), cv::Point(4, 0), cv::Point(0, 4), cv::Point(4, 4)})
    expected.at<uchar>(p) = 0;
  EXPECT_EQ(cv::norm(view, expected, cv::NORM_INF), 0) << view;
}

TEST(LatitudeViews, ViewPixelsShowKnownPanoramaPositions) {
  cv::Mat view(5, 5, CV_32FC2, cv::Scalar::all(-7));
  orv::ll2Latitude(view, 800, 400);
  struct Case {
    int row, col;
    cv::Vec2f pos;
  } cases[] = {
      {2, 2, {0, 0}},       // centre: the north pole
      {4, 2, {0, 399}},     // straight below the centre: column 0, last row
      {2, 0, {200, 399}},   // left of the centre: column W / 4
      {0, 0, {0, 0}},       // outside the disc of radius 2
  };
  for (const Case& c : cases) {
    const cv::Vec2f got = view.at<cv::Vec2f>(c.row, c.col);
    EXPECT_NEAR(got[0], c.pos[0], 1e-3) << c.row << "," << c.col;
    EXPECT_NEAR(got[1], c.pos[1], 1e-3) << c.row << "," << c.col;
  }
}

TEST(LatitudeViewsDeathTest, ViewMustBeSquare) {
  cv::Mat view(4, 5, CV_32FC2);
  EXPECT_DEATH(orv::ll2Latitude(view, 800, 400), "dstWidth == dstHeight");
  cv::Mat mask(4, 5, CV_8UC1);
  EXPECT_DEATH(orv::ll2LatitudeMask(mask, 800, 400), "dstWidth == dstHeight");
}

// The latitude view of a panorama holding its own positions is the position view.
TEST(LatitudeViews, MapViewAgreesWithThePositionView) {
  const int W = 64, H = 32;
  cv::Mat pano(H, W, CV_32FC2);
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) pano.at<cv::Vec2f>(i, j) = cv::Vec2f(j + 0.f, i + 0.f);
  cv::Mat sampled, positions(W, W, CV_32FC2);
  orv::ll2LatitudeMap(pano, sampled);
  orv::ll2Latitude(positions, W, H);
  ASSERT_EQ(sampled.size(), cv::Size(W, W));
  int compared = 0;
  for (int i = 0; i < W; ++i)
    for (int j = 0; j < W; ++j) {
      const cv::Vec2f p = positions.at<cv::Vec2f>(i, j);
      if (p[0] > W - 1) continue;  // beyond the last column the sampler clamps
      const cv::Vec2f s = sampled.at<cv::Vec2f>(i, j);
      EXPECT_NEAR(s[0], p[0], 2e-3) << i << "," << j;
      EXPECT_NEAR(s[1], p[1], 2e-3) << i << "," << j;
      ++compared;
    }
  EXPECT_GT(compared, W * W / 2);
}

// Panorama -> latitude view -> panorama gives back a scene that is smooth on the sphere.
TEST(LatitudeViews, WeightsRoundTripThroughTheView) {
  const int W = 128, H = 64;
  const cv::Mat dirs = seamtest::sphereDirections(W, H);
  cv::Mat pano(H, W, CV_32FC1);
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      const cv::Vec3f d = dirs.at<cv::Vec3f>(i, j);
      pano.at<float>(i, j) = 0.5f + 0.3f * d[0] - 0.2f * d[1] + 0.1f * d[2];
    }
  cv::Mat view, back(H, W, CV_32FC1, cv::Scalar(-1));
  orv::ll2LatitudeAlpha(pano, view);
  ASSERT_EQ(view.size(), cv::Size(W, W));
  orv::latitude2llAlpha(view, back);
  double worst = 0;
  for (int i = 1; i < H - 1; ++i)
    for (int j = 2; j < W - 2; ++j)
      worst = std::max(worst, std::abs(double(back.at<float>(i, j)) - pano.at<float>(i, j)));
  EXPECT_LT(worst, 0.03);
}

TEST(LatitudeViews, PanoramaPositionsFromTheViewInvertTheViewPositions) {
  // View pixel -> panorama position (ll2Latitude) -> view position (latitude2ll, sampled).
  const int S = 33, W = 96, H = 48;
  cv::Mat view(S, S, CV_32FC2), pano(H, W, CV_32FC2);
  orv::ll2Latitude(view, W, H);
  orv::latitude2ll(pano, S, S);
  int checked = 0;
  for (int i = 0; i < S; ++i)
    for (int j = 0; j < S; ++j) {
      const float dx = j - (S - 1) / 2.f, dy = i - (S - 1) / 2.f;
      const float r = std::sqrt(dx * dx + dy * dy);
      if (r < 2.f || r > (S - 1) / 2.f) continue;
      const cv::Vec2f p = view.at<cv::Vec2f>(i, j);
      cv::Vec2f back;
      orv::Transform::slerpMap2(pano, p, back);
      EXPECT_NEAR(back[0], j, 0.05) << i << "," << j;
      EXPECT_NEAR(back[1], i, 0.05) << i << "," << j;
      ++checked;
    }
  EXPECT_GT(checked, 500);
}

TEST(LatitudeViews, EveryPanoramaPixelHasASourceInTheDisc) {
  cv::Mat full(6, 10, CV_8UC1, cv::Scalar(0));
  orv::latitude2llMask(full, 3, 3);
  EXPECT_EQ(cv::countNonZero(full), 60);

  cv::Mat disc(64, 64, CV_8UC1), pano(32, 64, CV_8UC1, cv::Scalar(0));
  orv::ll2LatitudeMask(disc, 64, 32);
  orv::latitude2llMask(disc, pano);
  EXPECT_EQ(cv::countNonZero(pano), 32 * 64);
}

// ---- Whole-panorama turns ---------------------------------------------------------------------

TEST(SphereTurns, IdentityKeepsPositions) {
  cv::Mat dirs = seamtest::sphereDirections(64, 32);
  cv::Mat I = cv::Mat::eye(3, 3, CV_32FC1);
  for (cv::Point p : {cv::Point(5, 3), cv::Point(40, 20), cv::Point(63, 30)}) {
    float x = p.x, y = p.y;
    orv::rotSphereMap1(x, y, I, dirs, 64, 32);
    EXPECT_NEAR(x, p.x, 1e-3);
    EXPECT_NEAR(y, p.y, 1e-3);
  }
}

// A pitch of +90 degrees shows at direction v what the panorama holds at (v.z, v.y, -v.x).
TEST(SphereTurns, PitchTurnMovesKnownScenes) {
  const int W = 96, H = 48;
  cv::Mat dirs = seamtest::sphereDirections(W, H);
  cv::Mat one(H, W, CV_32FC1), two(H, W, CV_32FC2), cap(H, W, CV_8UC1);
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      const cv::Vec3f d = dirs.at<cv::Vec3f>(i, j);
      one.at<float>(i, j) = d[2];
      two.at<cv::Vec2f>(i, j) = cv::Vec2f(d[2], d[1]);
      cap.at<uchar>(i, j) = d[2] > 0.7f ? 255 : 0;
    }
  cv::Mat R = cv::Mat::eye(3, 3, CV_32FC1);
  orv::Transform::rotPitch(90.f, R.ptr<float>());
  orv::rotSphereMap2float(one, dirs);
  orv::rotSphereMap2float2(two, dirs);
  orv::invRotSphereMap2uchar(cap, dirs);
  for (int i = 1; i < H - 1; ++i)
    for (int j = 2; j < W - 2; ++j) {
      const cv::Vec3f d = dirs.at<cv::Vec3f>(i, j);
      EXPECT_NEAR(one.at<float>(i, j), -d[0], 0.05) << i << "," << j;
      EXPECT_NEAR(two.at<cv::Vec2f>(i, j)[0], -d[0], 0.05) << i << "," << j;
      // The samplers clamp columns: a source position past the last column reads the last
      // column, not the first, which only the azimuth-dependent channel shows.
      float x = j, y = i;
      orv::rotSphereMap1(x, y, R, dirs, W, H);
      if (x <= W - 1) {
        EXPECT_NEAR(two.at<cv::Vec2f>(i, j)[1], d[1], 0.05) << i << "," << j;
      }
      // The inverse turn moves the cap around +z onto the directions around +x.
      if (d[0] > 0.8f) {
        EXPECT_EQ(cap.at<uchar>(i, j), 255) << i << "," << j;
      } else if (d[0] < 0.6f) {
        EXPECT_EQ(cap.at<uchar>(i, j), 0) << i << "," << j;
      }
    }
}

// ---- Weight rows ------------------------------------------------------------------------------

cv::Mat firstRow(std::initializer_list<float> v, int rows = 3) {
  cv::Mat m(rows, static_cast<int>(v.size()), CV_32FC1, cv::Scalar(-5));
  int c = 0;
  for (float x : v) m.at<float>(0, c++) = x;
  return m;
}

TEST(AlphaRows, MaskFromWeightComparesInDoublePrecision) {
  cv::Mat alpha = firstRow({0.2f, 0.f, 0.19999f, 1.f, -1.f}, 1);
  const cv::Mat mask = orv::getMaskFromAlpha(alpha);
  ASSERT_EQ(mask.type(), CV_8UC1);
  const uchar expected[] = {255, 0, 0, 255, 0};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(mask.at<uchar>(0, c), expected[c]) << c;
}

TEST(AlphaRows, PositiveRunOfTheFirstRow) {
  struct Case {
    cv::Mat alpha;
    cv::Rect roi;
  } cases[] = {
      {firstRow({0, 0, 1, 1, 0}), {2, 0, 2, 3}},
      {firstRow({1, 0, 0, 1, 1}), {3, 0, 3, 3}},  // wraps around the right edge
      {firstRow({0, 1, 0, 1, 0}), {1, 0, 3, 3}},
      {firstRow({1, 1, 1, 1, 1}), {0, 0, 5, 3}},  // the whole row
      {firstRow({0, 0, -1, 0, 0}), {-1, 0, 0, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(orv::getAlphaROI(c.alpha), c.roi) << c.alpha.row(0);
}

TEST(AlphaRows, FirstRisingColumn) {
  struct Case {
    cv::Mat alpha;
    int x;
  } cases[] = {
      {firstRow({0, 1, 2, 0.5f}), 4},    // never negative: the width
      {firstRow({-1, -1, 0.5f, 1}), 2},  // starts negative: the first positive column
      {firstRow({0, -1, 1, 1}), 2},
      {firstRow({1, 0, -1, 0, 1}), 5},   // -1 followed by 0, not by a positive value
      {firstRow({1, -1, 1, -1, 1}), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(orv::getAlphaXOff(c.alpha), c.x) << c.alpha.row(0);
}

// Row 0 moves the offset to 1, which clears column 0 of row 1 before its walk.
TEST(AlphaRows, TrimKeepsTheFirstRunAfterTheOffset) {
  cv::Mat mask = (cv::Mat_<uchar>(2, 7) << 0, 0, 255, 255, 255, 0, 255,  //
                  255, 0, 0, 255, 255, 255, 0);
  int offset = 0;
  orv::getAlpha(mask, offset);
  const cv::Mat expected = (cv::Mat_<uchar>(2, 7) << 0, 0, 255, 255, 0, 0, 255,  //
                            0, 0, 0, 255, 255, 0, 0);
  EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0) << mask;
  EXPECT_EQ(offset, 2);
}

}  // namespace
