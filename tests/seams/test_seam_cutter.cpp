#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "SeamCut.h"
#include "rig.h"

namespace {

using orv::MultiCamSeamCut;

const cv::Size kPicture(96, 54);

std::string rigOffset() { return seamtest::makeRig(seamtest::builtInPoses(), kPicture).offset(); }

TEST(SeamCutter, WorkingSizeFollowsTheMaps) {
  struct Case {
    cv::Size map;
    float scale;
    cv::Size working;
  } cases[] = {
      {{800, 400}, 0.20833333f, {800, 400}},
      {{1000, 500}, 0.26041666f, {1000, 500}},  // 3840 * k = 999.99994 rounds to 1000
      {{256, 128}, 0.06666667f, {256, 128}},
  };
  for (const Case& c : cases) {
    MultiCamSeamCut cutter;
    cutter.Init(rigOffset());
    std::vector<cv::Mat> maps(6, cv::Mat::zeros(c.map, CV_32FC2));
    cutter.setFisheye2SphereMap(maps);
    EXPECT_NEAR(cutter.getMaskScale(), c.scale, 1e-7) << c.map;
    EXPECT_EQ(cutter.getMaskSize(), c.working) << c.map;
    ASSERT_EQ(cutter.getInitMasks().size(), 6u);
    for (const cv::Mat& m : cutter.getInitMasks()) {
      EXPECT_EQ(m.size(), c.working);
      EXPECT_EQ(m.type(), CV_8UC1);
    }
  }
}

TEST(SeamCutter, SizeTimesScaleRoundsToNearest) {
  using orv::operator*;
  EXPECT_EQ(cv::Size(3840, 1920) * 0.26041666f, cv::Size(1000, 500));
  EXPECT_EQ(cv::Size(10, 3) * 0.25f, cv::Size(2, 1));  // 2.5 rounds to even, 0.75 to 1
  EXPECT_EQ(cv::Size(7, 9) * 1.5f, cv::Size(10, 14));
}

TEST(SeamCutter, MaxAxisPrefersTheLaterIndexOnTies) {
  struct Case {
    Eigen::Vector3f v;
    int axis;
  } cases[] = {{{1, 1, 0}, 1},  {{1, 0, 1}, 2},   {{0, 0, 0}, 2},
               {{-3, 2, 1}, 0}, {{0.5f, -2, 1}, 1}, {{1, 1, -1}, 2}};
  for (const Case& c : cases) EXPECT_EQ(orv::maxAxis(c.v), c.axis) << c.v.transpose();
}

TEST(SeamCutter, FisheyeMaskRampsOverTheOuterFortyPercent) {
  orv::tagFisheyeIntrincParams<float> intr(12, 7);
  intr.center = cv::Point2f(10, 10);
  intr.radius = 10;
  cv::Size unused(0, 0);
  cv::Mat mask(21, 21, CV_8UC1, cv::Scalar(99));
  orv::buildInitFisheyeMask(intr, mask, unused, 1.f, orv::VIEWPART_ALL);
  EXPECT_EQ(mask.at<uchar>(10, 10), 255);  // centre
  EXPECT_EQ(mask.at<uchar>(10, 16), 255);  // e = 4 = ramp
  EXPECT_EQ(mask.at<uchar>(10, 17), 191);  // e = 3: 191.25
  EXPECT_EQ(mask.at<uchar>(10, 18), 127);  // e = 2: 127.5
  EXPECT_EQ(mask.at<uchar>(10, 20), 0);    // on the rim
  EXPECT_EQ(mask.at<uchar>(0, 0), 0);      // outside
  // Scaled: the same circle on a mask of half the size.
  cv::Mat half(11, 11, CV_8UC1);
  orv::buildInitFisheyeMask(intr, half, unused, 0.5f, orv::VIEWPART_ALL);
  EXPECT_EQ(half.at<uchar>(5, 8), 255);  // e = 2 = ramp
  EXPECT_EQ(half.at<uchar>(5, 9), 127);  // e = 1

  intr.radius = 0;  // ramp 0: every selected pixel is 255
  orv::buildInitFisheyeMask(intr, mask, unused, 1.f, orv::VIEWPART_ALL);
  EXPECT_EQ(cv::countNonZero(mask == 255), 21 * 21);
}

TEST(SeamCutter, ViewPartSelectsRowsOrColumns) {
  orv::tagFisheyeIntrincParams<float> intr(12, 7);
  intr.center = cv::Point2f(0, 0);
  intr.radius = 0;  // everything selected becomes 255
  cv::Size unused;
  struct Case {
    orv::ViewPart part;
    cv::Rect filled;
  } cases[] = {{orv::VIEWPART_TOP, {0, 0, 4, 2}},    {orv::VIEWPART_BOTTOM, {0, 2, 4, 3}},
               {orv::VIEWPART_LEFT, {0, 0, 2, 5}},   {orv::VIEWPART_RIGHT, {2, 0, 2, 5}},
               {orv::VIEWPART_ALL, {0, 0, 4, 5}},    {static_cast<orv::ViewPart>(9), {0, 0, 4, 5}}};
  for (const Case& c : cases) {
    cv::Mat mask(5, 4, CV_8UC1, cv::Scalar(7));
    orv::buildInitFisheyeMask(intr, mask, unused, 1.f, c.part);
    cv::Mat expected(5, 4, CV_8UC1, cv::Scalar(0));
    expected(c.filled).setTo(255);
    EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0) << c.part << "\n" << mask;
  }
}

TEST(SeamCutter, OverlapBoxLeavesOutTheLastRowAndColumn) {
  cv::Mat mask(8, 10, CV_8UC1, cv::Scalar(0));
  cv::Rect roi;
  MultiCamSeamCut::locateOverlapROI(mask, roi);
  EXPECT_EQ(roi, cv::Rect(10, 8, -10, -8));
  mask.at<uchar>(2, 3) = 255;
  MultiCamSeamCut::locateOverlapROI(mask, roi);
  EXPECT_EQ(roi, cv::Rect(3, 2, 0, 0));
  mask.at<uchar>(5, 7) = 1;
  mask.at<uchar>(4, 1) = 9;
  MultiCamSeamCut::locateOverlapROI(mask, roi);
  EXPECT_EQ(roi, cv::Rect(1, 2, 6, 3));
}

Eigen::Vector3f opticalAxis(const orv::tagExtrincParams<float>& e) {
  float r[9];
  e.getRotation(r);
  return Eigen::Vector3f(r[6], r[7], r[8]);
}

Eigen::Matrix3f toEigen(const cv::Mat& R) {
  Eigen::Matrix3f m;
  orv::cvtCVMat2EigenMat<float>(R, m);
  return m;
}

TEST(SeamCutter, SeamFrameIsARotationWithTheBisectorOnItsEquator) {
  // Known answer: axes (1, 0, 0) and (0, 1, 0) put the turned pole at (1, -1, 0) / sqrt 2.
  const float turnY[3] = {0.f, static_cast<float>(-CV_PI / 2), 0.f};  // third row (1, 0, 0)
  const float turnX[3] = {static_cast<float>(CV_PI / 2), 0.f, 0.f};   // third row (0, 1, 0)
  cv::Mat R;
  MultiCamSeamCut::bestRotationForSeamFinder(orv::tagExtrincParams<float>(turnY),
                                             orv::tagExtrincParams<float>(turnX), R);
  ASSERT_EQ(R.type(), CV_32F);
  const Eigen::Vector3f pole = toEigen(R) * Eigen::Vector3f::UnitZ();
  EXPECT_NEAR(pole.x(), 1 / std::sqrt(2.f), 1e-6);
  EXPECT_NEAR(pole.y(), -1 / std::sqrt(2.f), 1e-6);
  EXPECT_NEAR(pole.z(), 0.f, 1e-6);

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-2.5f, 2.5f);
  for (int k = 0; k < 50; ++k) {
    const float v1[3] = {u(rng), u(rng), u(rng)}, v2[3] = {u(rng), u(rng), u(rng)};
    const orv::tagExtrincParams<float> e1(v1), e2(v2);
    const Eigen::Vector3f a1 = opticalAxis(e1), a2 = opticalAxis(e2);
    if (a1.cross(a2).norm() < 0.1f) continue;  // (nearly) parallel axes have no seam frame
    MultiCamSeamCut::bestRotationForSeamFinder(e1, e2, R);
    const Eigen::Matrix3f M = toEigen(R);
    EXPECT_TRUE((M.transpose() * M).isIdentity(1e-5f)) << M;
    EXPECT_NEAR(M.determinant(), 1.f, 1e-5f);
    // In the turned frame: the bisector on the equator, lens 1 above it, lens 2 below.
    const Eigen::Vector3f s = (M.transpose() * (a1 + a2)).normalized();
    EXPECT_NEAR(s.z(), 0.f, 1e-5f);
    EXPECT_GT((M.transpose() * a1).z(), 0.f);
    EXPECT_LT((M.transpose() * a2).z(), 0.f);
  }
}

Eigen::Matrix3f rotationOf(const orv::tagExtrincParams<float>& e) {
  Eigen::Matrix<float, 3, 3, Eigen::RowMajor> m;
  e.getRotation(m.data());
  return m;
}

TEST(SeamCutter, RigIsTurnedByTheMostRotatedLens) {
  // The rig's lens 3 is turned by pi about x, the most of all: the rig turns by +pi/2 about y
  // (version 7 takes the transpose), then by -pi about z. Lens 0 (no rotation) ends at
  // Ry(90) Rz(-180).
  MultiCamSeamCut cutter;
  cutter.Init(rigOffset());
  Eigen::Matrix3f expected;
  expected << 0, 0, 1, 0, -1, 0, 1, 0, 0;
  EXPECT_TRUE(rotationOf(cutter.getExtrinsics()[0]).isApprox(expected, 1e-5f))
      << rotationOf(cutter.getExtrinsics()[0]);

  // Without any rotation the dominant axis is z: the rig rotation is the identity, so only
  // the turn about z remains.
  std::vector<orv::tagExtrincParams<float>> zero(6);
  MultiCamSeamCut fresh;
  fresh.adjustExtrincPamams(zero);
  const Eigen::Matrix3f Rz = Eigen::AngleAxisf(-3.1415927f, Eigen::Vector3f::UnitZ()).matrix();
  for (const auto& e : zero) EXPECT_TRUE(rotationOf(e).isApprox(Rz, 1e-5f)) << rotationOf(e);
}

// The cutter's own sphere map puts row a at polar angle a * pi / height (height, not
// height - 1) and column i at azimuth 2pi - i * 2pi / width.
TEST(SeamCutter, OwnSphereMapLayout) {
  MultiCamSeamCut cutter;
  cv::Mat map;
  cutter.buildSphereMap(map, 16, 10);
  ASSERT_EQ(map.size(), cv::Size(16, 10));
  ASSERT_EQ(map.type(), CV_32FC3);
  for (int a : {0, 3, 9})
    for (int i : {0, 4, 11}) {
      const double t = a * CV_PI / 10, p = 2 * CV_PI - i * 2 * CV_PI / 16;
      const cv::Vec3f v = map.at<cv::Vec3f>(a, i);
      EXPECT_NEAR(v[0], std::sin(t) * std::cos(p), 1e-6) << a << "," << i;
      EXPECT_NEAR(v[1], std::sin(t) * std::sin(p), 1e-6) << a << "," << i;
      EXPECT_NEAR(v[2], std::cos(t), 1e-6) << a << "," << i;
    }
}

// The camera-model map holds fisheye pixel positions, (-1, -1) beyond the field of view.
TEST(SeamCutter, OwnLensMapHoldsFisheyePixels) {
  orv::tagFisheyeIntrincParams<float> intr(12, 7);
  intr.center = cv::Point2f(48, 27);
  intr.radius = 48;
  const orv::tagExtrincParams<float> ext;  // no rotation: the lens looks along +z
  cv::Mat map;
  orv::buildInitMap(intr, ext, map);
  ASSERT_EQ(map.size(), cv::Size(960, 480));
  ASSERT_EQ(map.type(), CV_32FC2);
  // Row 120 lies 45 degrees off the axis, on one circle around the image centre. Column j
  // shows the direction (sin t cos(2pi - p), sin t sin(2pi - p), cos t) with p = j * 2pi / 960:
  // column 0 is +x, column 720 is +y (below the centre in the image).
  for (int j : {0, 240, 480, 700}) {
    const cv::Point2f p = map.at<cv::Point2f>(120, j);
    const float r = std::hypot(p.x - 48.f, p.y - 27.f);
    EXPECT_NEAR(r, map.at<cv::Point2f>(120, 0).x - 48.f, 1e-3) << j;  // one circle
    EXPECT_GT(r, 10.f);
    EXPECT_LT(r, 48.f);
  }
  EXPECT_NEAR(map.at<cv::Point2f>(120, 0).y, 27.f, 1e-3);
  EXPECT_GT(map.at<cv::Point2f>(120, 720).y, 27.f + 10.f);
  EXPECT_EQ(map.at<cv::Point2f>(470, 100), cv::Point2f(-1, -1));  // near the back pole
}

TEST(SeamCutterDeathTest, NeedsASixLensRig) {
  const std::string twoLenses = seamtest::makeRig({{0, 0, 0}, {180, 0, 0}}, kPicture).offset();
  MultiCamSeamCut cutter;
  EXPECT_DEATH(cutter.Init(twoLenses), "intrinsics.size");
}

// A six-lens rig at a working size of 128 by 64, its maps from the fisheye map builder and
// its lens images rendered from one scene.
class SeamCutterFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = seamtest::makeRig(seamtest::builtInPoses(), kPicture);
    directions = seamtest::sphereDirections(128, 64);
    maps = seamtest::stackedMaps(rig, directions);
    cutter.Init(rig.offset());
    std::vector<cv::Mat> lensMaps = seamtest::bands(maps, 6);
    cutter.setFisheye2SphereMap(lensMaps);
    images = seamtest::renderLenses(rig, seamtest::bandedScene);
    alphas = cv::Mat(6 * 64, 128, CV_32FC1, cv::Scalar(0.5));
  }

  seamtest::Rig rig;
  cv::Mat directions, maps, alphas;
  MultiCamSeamCut cutter;
  std::vector<cv::Mat> images;
};

TEST_F(SeamCutterFrame, WeightsAreWrittenInPlaceWithinTheInitialMasks) {
  ASSERT_EQ(cutter.getMaskSize(), cv::Size(128, 64));
  std::vector<cv::Mat> out = seamtest::bands(alphas, 6);
  std::vector<const uchar*> data;
  for (const cv::Mat& m : out) data.push_back(m.data);
  testing::internal::CaptureStdout();
  cutter.UpdateWeight(images, out);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(printed, std::regex("SeamRefiner : [0-9]+\\.[0-9]{6} ms\\. \n")))
      << printed;

  ASSERT_EQ(out.size(), 6u);
  cv::Mat total = cv::Mat::zeros(64, 128, CV_32FC1);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(out[i].data, data[i]) << "lens " << i << " not written in place";
    double lo, hi;
    cv::minMaxLoc(out[i], &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
    EXPECT_GT(hi, 0.1) << "lens " << i << " lost everything";
    cv::Mat init;
    cutter.getInitMasks()[i].convertTo(init, CV_32F, 1 / 255.0);
    cv::Mat excess = out[i] - init;
    cv::minMaxLoc(excess, &lo, &hi);
    EXPECT_LE(hi, 1e-6) << "lens " << i << " above its initial mask";
    total += out[i];
  }
  // Somewhere every direction is covered by a lens with a positive weight.
  EXPECT_GT(cv::countNonZero(total > 0), 0.97 * total.total());
  // Each lens shares less with its right neighbour than before: a band along their seam,
  // as wide as the dilation reaches.
  for (int i = 0; i < 6; ++i) {
    const int j = (i + 1) % 6;
    const int before = cv::countNonZero((cutter.getInitMasks()[i] > 0) &
                                        (cutter.getInitMasks()[j] > 0));
    const int after = cv::countNonZero((out[i] > 0) & (out[j] > 0));
    EXPECT_LT(after, before * 3 / 4) << "pair " << i << ": " << after << " of " << before;
  }
}

// The cut of one pair splits their common region: the two masks meet along the seam (they
// overlap only where resampling blurs its edge) and together still cover both lenses.
TEST_F(SeamCutterFrame, PairCutSplitsTheCommonRegion) {
  const std::vector<cv::Mat>& init = cutter.getInitMasks();
  const std::vector<cv::Mat> lensMaps = seamtest::bands(maps, 6);
  const auto& ext = cutter.getExtrinsics();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const int j = (i + 1) % 6;
    cv::Mat out1, out2;
    MultiCamSeamCut::SeamRefinePairwise(images[i], images[j], init[i], init[j], lensMaps[i],
                                        lensMaps[j], ext[i], ext[j], out1, out2, 1.f);
    const cv::Mat common = (init[i] > 0) & (init[j] > 0);
    const int shared = cv::countNonZero(out1 & out2);
    EXPECT_LT(shared, cv::countNonZero(common) / 5);
    EXPECT_GT(cv::countNonZero(out1 & common), cv::countNonZero(common) / 10);
    EXPECT_GT(cv::countNonZero(out2 & common), cv::countNonZero(common) / 10);
    const cv::Mat missing = ((init[i] > 0) | (init[j] > 0)) & ~(out1 | out2);
    EXPECT_LT(cv::countNonZero(missing), 0.02 * cv::countNonZero(common));
  }
}

TEST_F(SeamCutterFrame, EveryFrameStartsAfreshAndTheOutputListIsResized) {
  std::vector<cv::Mat> first = seamtest::bands(alphas, 6);
  testing::internal::CaptureStdout();
  cutter.UpdateWeight(images, first);
  // Five entries, one of them of the wrong size and one of the wrong type.
  std::vector<cv::Mat> second(5);
  second[1] = cv::Mat(3, 3, CV_32FC1);
  second[2] = cv::Mat(64, 128, CV_8UC1);
  cutter.UpdateWeight(images, second);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(second.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(second[i].size(), cv::Size(128, 64));
    EXPECT_EQ(second[i].type(), CV_32FC1);
    EXPECT_EQ(cv::norm(first[i], second[i], cv::NORM_INF), 0) << "lens " << i;
  }
}

TEST_F(SeamCutterFrame, RefusesImagesOtherThanBgr) {
  std::vector<cv::Mat> gray(6, cv::Mat(kPicture, CV_8UC1, cv::Scalar(1)));
  std::vector<cv::Mat> out = seamtest::bands(alphas, 6);
  try {
    cutter.UpdateWeight(gray, out);
    ADD_FAILURE() << "accepted one-channel images";
  } catch (const char* e) {
    EXPECT_STREQ(e, "not supported type");
  }
  EXPECT_EQ(cv::countNonZero(alphas != 0.5f), 0);
}

TEST_F(SeamCutterFrame, PairWithoutOverlapKeepsBothRegions) {
  const std::vector<cv::Mat>& init = cutter.getInitMasks();
  cv::Mat none = cv::Mat::zeros(init[0].size(), CV_8UC1);
  cv::Mat out1, out2;
  const auto& ext = cutter.getExtrinsics();
  const std::vector<cv::Mat> lensMaps = seamtest::bands(maps, 6);
  MultiCamSeamCut::SeamRefinePairwise(images[0], images[1], init[0], none, lensMaps[0],
                                      lensMaps[1], ext[0], ext[1], out1, out2, 1.f);
  EXPECT_EQ(cv::countNonZero(out2), 0);
  // Lens 0's region comes back where its initial mask is well inside (resampling only moves
  // the border).
  cv::Mat inner;
  cv::erode(init[0] > 0, inner, cv::Mat(), cv::Point(-1, -1), 2);
  cv::Mat missing;
  cv::bitwise_and(inner, out1 == 0, missing);
  EXPECT_EQ(cv::countNonZero(missing), 0);
}

}  // namespace
