#include <gtest/gtest.h>

#include <algorithm>

#include "SeamlessRig.h"
#include "TopFixer.h"

namespace {

using orv_test::kMapH;
using orv_test::kMapW;

// Sphere map and a lens-stacked fisheye map of the ring rig, from the template blender.
struct Rig {
  orv::TemplateBlenderImpl blender;
  std::vector<cv::Mat> maps;
  Rig() {
    blender.setMapSize(kMapW, kMapH);
    blender.init(orv_test::ringRig());
    cv::Mat stacked = blender.getFisheye2SphereMap();
    for (int i = 0; i < 6; ++i) maps.push_back(stacked.rowRange(i * kMapH, (i + 1) * kMapH));
  }
};

TEST(TopFixer, AlphaGrowsFromTheCentre) {
  Rig rig;
  orv::TopFixer fixer;
  fixer.setSphereMap(rig.blender.getSphereMap());
  fixer.setFisheye2SphereMap(rig.maps);
  EXPECT_FLOAT_EQ(fixer.topAlpha.at<float>(150, 150), 0.f);
  EXPECT_FLOAT_EQ(fixer.topAlpha.at<float>(150, 240), 1.f);
  EXPECT_FLOAT_EQ(fixer.topAlpha.at<float>(150, 195), 0.5f);
  EXPECT_FLOAT_EQ(fixer.topAlpha.at<float>(0, 0), 1.f);
  EXPECT_EQ(fixer.savedMaps.size(), 6u);
  EXPECT_EQ(fixer.fisheye2TopMaps.size(), 6u);
}

TEST(TopFixer, ViewMapsAreInverse) {
  Rig rig;
  orv::TopFixer fixer;
  fixer.setSphereMap(rig.blender.getSphereMap());
  fixer.setFisheye2SphereMap(rig.maps);
  const float f = 300 / std::tan(15 * static_cast<float>(CV_PI) / 180);
  int inside = 0;
  for (int y = 0; y < kMapH; ++y)
    for (int x = 0; x < kMapW; ++x) {
      const cv::Vec2f st = fixer.top2SphereMap.at<cv::Vec2f>(y, x);
      if (st == cv::Vec2f(-1, -1)) continue;
      ASSERT_LT(y, kMapH / 2) << "southern pixel in the view";
      ++inside;
      EXPECT_GT(st[0], -0.5f);
      EXPECT_LT(st[0], 300 - 1.5f);
      // The view pixel at st looks along this sphere pixel's direction.
      cv::Vec3d v(-(st[1] - 150 + 0.5) / f, (st[0] - 150 + 0.5) / f, 0.5);
      const cv::Vec3d a = orv_test::directionAt(x, y, kMapW, kMapH);
      EXPECT_LT(cv::norm(a - v / cv::norm(v)), 1e-4) << y << "," << x;
    }
  // 15 degrees of 180 are about 17 rows: the cap holds every column of the first rows.
  EXPECT_GT(inside, kMapW * 10);
  // The view centre looks at the zenith (map row 0); its neighbours at about a twentieth of a
  // degree from it.
  EXPECT_LT(fixer.sphere2TopMap.at<cv::Vec2f>(150, 150)[1], 0.1f);
}

// With zero flow every cap pixel goes through the view maps and back, which must land on the
// pixel itself: a lens map that turns with the azimuth shows any twist of the view maps, and a
// view that misreads the column scale jumps at azimuth 0 (the last column against the first).
TEST(TopFixer, WithoutFlowTheCapIsTheLensMapAgain) {
  constexpr int mapW = 96, mapH = 48;
  cv::Mat sphere(mapH, mapW, CV_32FC3), lens(mapH, mapW, CV_32FC2);
  for (int r = 0; r < mapH; ++r)
    for (int c = 0; c < mapW; ++c) {
      const cv::Vec3d d = orv_test::directionAt(c, r, mapW, mapH);
      sphere.at<cv::Vec3f>(r, c) = cv::Vec3f(d);
      lens.at<cv::Vec2f>(r, c) = cv::Vec2f(static_cast<float>(0.5 + 0.45 * d[0]),
                                           static_cast<float>(0.5 + 0.45 * d[1]));
    }
  orv::TopFixer fixer;
  fixer.width = fixer.height = 80;
  std::vector<cv::Mat> maps{lens.clone()};
  fixer.setSphereMap(sphere);
  fixer.setFisheye2SphereMap(maps);
  const cv::Mat zero(80, 80, CV_32FC2, cv::Scalar::all(0));
  orv::TopFixer::fixTop(maps[0], fixer.top2SphereMap, fixer.fisheye2TopMaps[0], zero,
                        fixer.topAlpha);
  int inside = 0, seamRows = 0;
  double worst = 0, worstJump = 0;
  for (int r = 0; r < mapH; ++r) {
    const cv::Vec2f* st = fixer.top2SphereMap.ptr<cv::Vec2f>(r);
    for (int c = 0; c < mapW; ++c) {
      if (st[c][0] < 0.f) continue;
      ++inside;
      worst = std::max(worst, cv::norm(lens.at<cv::Vec2f>(r, c) - maps[0].at<cv::Vec2f>(r, c)));
    }
    if (st[0][0] < 0.f || st[mapW - 1][0] < 0.f) continue;
    // Across azimuth 0 the step from the last column to the first stays what it was.
    ++seamRows;
    const cv::Vec2f step = maps[0].at<cv::Vec2f>(r, 0) - maps[0].at<cv::Vec2f>(r, mapW - 1);
    const cv::Vec2f wanted = lens.at<cv::Vec2f>(r, 0) - lens.at<cv::Vec2f>(r, mapW - 1);
    worstJump = std::max(worstJump, cv::norm(step - wanted));
  }
  EXPECT_GT(inside, mapW);
  EXPECT_GT(seamRows, 2);
  EXPECT_LT(worst, 1e-3);
  EXPECT_LT(worstJump, 1e-3);
}

// With identical views every flow is zero: the cap is resampled through the view maps only.
TEST(TopFixer, AlignedLensesKeepTheMaps) {
  Rig rig;
  const cv::Mat before = rig.blender.getFisheye2SphereMap().clone();
  orv::TopFixer fixer;
  fixer.width = fixer.height = 120;  // views of 12 pixels per degree are enough here
  fixer.setSphereMap(rig.blender.getSphereMap());
  fixer.setFisheye2SphereMap(rig.maps);
  std::vector<cv::Mat> grey = orv_test::greyOf(orv_test::alignedRing());
  // An image beyond the lenses the fixer has maps for takes no part.
  grey.push_back(cv::Mat(64, 64, CV_8UC1, cv::Scalar(0)));
  fixer.setImage(grey);
  const cv::Mat after = rig.blender.getFisheye2SphereMap();
  // Outside the cap nothing changes; inside it moves by a fraction of a lens pixel where the
  // lens has weight (elsewhere the view may reach past the edge of the lens's field of view).
  EXPECT_EQ(cv::norm(before.rowRange(kMapH / 4, kMapH), after.rowRange(kMapH / 4, kMapH), cv::NORM_INF), 0);
  const cv::Mat weight = rig.blender.getSphereAlpha() > 0;
  EXPECT_LT(cv::norm(before, after, cv::NORM_INF, weight), 1.0 / orv_test::kLensSize);
  // reset() brings back the maps of set-up.
  fixer.reset();
  EXPECT_EQ(cv::norm(before, after, cv::NORM_INF), 0);
}

// A uniform flow of (6, 0) from each of the five other lenses averages to (5, 0) (the sum is
// divided by six), fully applied at the view centre.
TEST(TopFixer, FixTopMovesByTheFlowScaledByTheAlpha) {
  cv::Mat top2Sphere(1, 3, CV_32FC2, cv::Scalar(10.f, 10.f));
  top2Sphere.at<cv::Vec2f>(0, 2) = cv::Vec2f(-1, -1);
  cv::Mat fisheye2Top(32, 32, CV_32FC2);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) fisheye2Top.at<cv::Vec2f>(y, x) = cv::Vec2f(x / 100.f, y / 100.f);
  cv::Mat sum(32, 32, CV_32FC2, cv::Scalar(30.f, 0.f));
  const cv::Mat flow = sum / 6.0;
  cv::Mat alpha(32, 32, CV_32FC1, cv::Scalar(0.f));
  cv::Mat map(1, 3, CV_32FC2, cv::Scalar(7.f, 7.f));
  orv::TopFixer::fixTop(map, top2Sphere, fisheye2Top, flow, alpha);
  EXPECT_NEAR(map.at<cv::Vec2f>(0, 0)[0], 0.15f, 1e-6f);
  EXPECT_NEAR(map.at<cv::Vec2f>(0, 0)[1], 0.10f, 1e-6f);
  EXPECT_EQ(map.at<cv::Vec2f>(0, 2), cv::Vec2f(7.f, 7.f));
  alpha.setTo(0.5f);
  orv::TopFixer::fixTop(map, top2Sphere, fisheye2Top, flow, alpha);
  EXPECT_NEAR(map.at<cv::Vec2f>(0, 1)[0], 0.125f, 1e-6f);
}

// In the seamless blender the top fixer runs first and the strip maps follow the repaired map.
TEST(TopFixer, RunsInsideTheSeamlessBlender) {
  orv_test::SeamlessInspector<orv::SeamlessBlenderImpl> b;
  b.setMapSize(kMapW, kMapH);
  b.setSpeed(orv::FAST);
  b.setOptflowType(orv::OPTFLOWTYPE_DIS);
  b.setTopFixer(true);
  b.init(orv_test::ringRig());
  ASSERT_NE(b.fixer, nullptr);
  // The same fixer over the same maps with smaller views, to keep the test quick.
  b.fixer = std::make_unique<orv::TopFixer>();
  b.fixer->width = b.fixer->height = 120;
  b.fixer->setSphereMap(b.sphereMap);
  std::vector<cv::Mat> maps;
  for (const cv::Rect& lens : b.sphereRois) maps.push_back(b.fisheye2SphereMap(lens));
  b.fixer->setFisheye2SphereMap(maps);
  const std::vector<cv::Mat> grey = orv_test::greyOf(orv_test::parallaxRing());
  cv::Mat out(kMapH, kMapW, CV_8UC1);
  ASSERT_EQ(b.blendImage(orv::InputArrayList{grey}, orv::InputOutputArrayList{out}), 0);
  const cv::Mat repaired = b.fisheye2SphereMap.clone();
  b.resetTopFixer();
  // The cap was changed by the parallax flows; resetTopFixer restores the unwarped cap.
  // (each lens sees the cap turned by 2 degrees about the zenith: a few tenths of a lens pixel)
  EXPECT_GT(cv::norm(repaired.rowRange(0, 5), b.fisheye2SphereMap.rowRange(0, 5), cv::NORM_INF),
            2e-4);
  EXPECT_EQ(cv::norm(b.fisheye2SphereMap.rowRange(0, 5),
                     b.templateBlender->getFisheye2SphereMap().rowRange(0, 5), cv::NORM_INF),
            0);
}

}  // namespace
