/*
 * Tests the seam finder on lens rigs built by the shared rig helpers. FinderRig renders one scene
 * into every lens and builds the sphere directions, the fisheye maps and the weights, all stacked
 * as one band of H rows per lens. setUp hands these to a finder, and the tests then check how
 * set-up normalises the weights, how weights become masks, the turn maps, the graph cut on two
 * images, and the per-frame weights that setImage writes back. A last test runs the seam finder
 * inside the CPU template blender on sample pictures.
 */
#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core.hpp>

#include "SampleLensPictures.h"
#include "SeamFinder/SeamFinder.h"
#include "TemplateBlender/BlenderBGR/TemplateBlenderBGR.h"
#include "Transform/Transform.h"
#include "rig.h"

namespace {

using seamtest::LensPose;

// One lens ring of n lenses around the horizon (fov 200 degrees each), its maps, weights and
// lens images of one scene, at a panorama of 96 by 48.
struct FinderRig {
  explicit FinderRig(const std::vector<LensPose>& poses) {
    rig = seamtest::makeRig(poses, cv::Size(96, 54));
    n = rig.lenses;
    directions = seamtest::sphereDirections(W, H);
    maps = seamtest::stackedMaps(rig, directions);
    // The weights fill one matrix of n * H rows, with lens i in rows i * H to (i + 1) * H, the
    // same layout as maps.
    alphas = seamtest::stackedWeights(rig, directions, maps, 100.f);
    images = seamtest::renderLenses(rig, seamtest::bandedScene);
  }
  void setUp(orv::SeamFinder& finder) {
    finder.setSphereMap(directions);
    // The bands are handed to the finder, but the tests read the results through alphas, so they
    // rely on each band sharing alphas' memory.
    alphaBands = seamtest::bands(alphas, n);
    finder.setEye2SphereAlpha(alphaBands);
    // The clone is taken after setEye2SphereAlpha has normalised alphas. It keeps the set-up
    // weights that checkFrame uses as an upper bound; a clone taken earlier would hold the
    // unnormalised weights.
    normalised = alphas.clone();
    finder.setEye2SphereMap(seamtest::bands(maps, n));
  }

  static constexpr int W = 96, H = 48;
  seamtest::Rig rig;
  int n = 0;
  cv::Mat directions, maps, alphas, normalised;
  std::vector<cv::Mat> alphaBands, images;
};

// Spreads n poses evenly by their first angle, for example 0, 72, 144, 216 and 288 for n = 5.
std::vector<LensPose> ring(int n) {
  std::vector<LensPose> poses;
  for (int i = 0; i < n; ++i) poses.push_back({360.f * i / n, 0.f, 0.f});
  return poses;
}

// Adds the n bands of rows / n rows each, for example 288 rows of 6 lenses give one sum of 48
// rows. Integer division drops any rows left over.
cv::Mat sumOfBands(const cv::Mat& stacked, int n) {
  const int H = stacked.rows / n;
  cv::Mat sum = cv::Mat::zeros(H, stacked.cols, CV_32FC1);
  for (int i = 0; i < n; ++i) sum += stacked.rowRange(i * H, (i + 1) * H);
  return sum;
}

TEST(SeamFinder, SetUpNormalisesTheCallersWeights) {
  FinderRig r(seamtest::builtInPoses());
  const cv::Mat before = r.alphas.clone();
  orv::SeamFinder finder;
  r.setUp(finder);
  const cv::Mat sum = sumOfBands(r.alphas, r.n);
  const cv::Mat sumBefore = sumOfBands(before, r.n);
  int positive = 0;
  for (int i = 0; i < sum.rows; ++i)
    for (int j = 0; j < sum.cols; ++j) {
      // Only pixels that some lens covered before set-up must sum to 1; uncovered pixels must stay
      // exactly 0.
      if (sumBefore.at<float>(i, j) > 0) {
        EXPECT_NEAR(sum.at<float>(i, j), 1.f, 1e-6) << i << "," << j;
        ++positive;
      } else {
        EXPECT_EQ(sum.at<float>(i, j), 0.f);
      }
    }
  EXPECT_GT(positive, sum.total() / 2);
}

TEST(SeamFinder, MaskOfAWeightComparesInDoublePrecision) {
  orv::SeamFinder finder;
  cv::Mat alpha = (cv::Mat_<float>(1, 4) << 0.2f, 0.f, 0.19999f, 0.7f);
  cv::Mat mask;
  // 0.2f gives 255 and 0.19999f gives 0, so the cut-off lies between these two values.
  finder.getMaskFromAlpha(alpha, mask, 3);
  const cv::Mat expected = (cv::Mat_<uchar>(1, 4) << 255, 0, 0, 255);
  EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0) << mask;
  // A mask of the right size is written where it stands.
  cv::Mat stack(3, 4, CV_8UC1, cv::Scalar(9));
  // A row view into stack: the 9 left in row 0 shows that only the given row was written and that
  // no new matrix was allocated.
  cv::Mat band = stack.row(1);
  finder.getMaskFromAlpha(alpha, band, 8);
  EXPECT_EQ(cv::norm(stack.row(1), expected, cv::NORM_INF), 0);
  EXPECT_EQ(stack.at<uchar>(0, 0), 9);
}

TEST(SeamFinder, IdentityTurnMapHoldsEveryPixelsOwnPosition) {
  orv::SeamFinder finder;
  cv::Mat dirs = seamtest::sphereDirections(64, 32);
  finder.setSphereMap(dirs);
  cv::Mat map(32, 64, CV_32FC2);
  finder.getRotMap(map, cv::Mat::eye(3, 3, CV_32FC1), 5);
  // Rows 0 and 31 are skipped: at the poles every column is the same direction, so no single
  // column position holds there.
  for (int i = 1; i < 31; ++i)
    for (int j = 0; j < 64; ++j) {
      const cv::Vec2f p = map.at<cv::Vec2f>(i, j);
      EXPECT_NEAR(p[0], j, 2e-3) << i << "," << j;  // column 0 at 0, not at 64
      EXPECT_NEAR(p[1], i, 2e-3) << i << "," << j;
    }
}

// The turns by a quarter of pitch each way keep every position inside the panorama: column
// positions in [0, cols), so that a clamping remap never reads the far side of the seam.
TEST(SeamFinder, TurnMapsStayInsideThePanorama) {
  orv::SeamFinder finder;
  cv::Mat dirs = seamtest::sphereDirections(96, 48);
  finder.setSphereMap(dirs);
  for (float pitch : {90.f, -90.f}) {
    cv::Mat R = cv::Mat::eye(3, 3, CV_32FC1);
    orv::Transform::rotPitch(pitch, R.ptr<float>());
    cv::Mat map(48, 96, CV_32FC2);
    finder.getRotMap(map, R, 4);
    std::vector<cv::Mat> xy;
    cv::split(map, xy);
    double lo, hi;
    cv::minMaxLoc(xy[0], &lo, &hi);
    EXPECT_GE(lo, 0.0) << pitch;
    EXPECT_LT(hi, 96.0) << pitch;
    cv::minMaxLoc(xy[1], &lo, &hi);
    EXPECT_GE(lo, 0.0) << pitch;
    EXPECT_LE(hi, 47.0) << pitch;
  }
}

TEST(SeamFinder, GraphCutFollowsTheStripeWhereTheImagesAgree) {
  const cv::Size size(60, 16);
  cv::Mat img1(size, CV_8UC3, cv::Scalar(90, 100, 110));
  cv::Mat img2(size, CV_8UC3, cv::Scalar(200, 30, 250));
  // The two images agree only in columns 29 to 31, inside the overlap of columns 20 to 39, so that
  // stripe is the cheapest place for the seam.
  img2.colRange(29, 32).setTo(cv::Scalar(90, 100, 110));
  cv::Mat mask1(size, CV_8UC1, cv::Scalar(0)), mask2(size, CV_8UC1, cv::Scalar(0));
  mask1.colRange(0, 40).setTo(255);
  mask2.colRange(20, 60).setTo(255);
  const uchar* data1 = mask1.data;
  orv::SeamFinder finder;
  finder.seamCut(img1, img2, mask1, mask2);
  // The cut is written into the caller's masks, with no reallocation.
  EXPECT_EQ(mask1.data, data1);
  cv::Mat both;
  cv::bitwise_and(mask1, mask2, both);
  EXPECT_EQ(cv::countNonZero(both), 0);
  for (int r = 0; r < size.height; ++r) {
    const int end1 = cv::countNonZero(mask1.row(r));
    EXPECT_GE(end1, 29) << "row " << r;
    EXPECT_LE(end1, 32) << "row " << r;
    // Each row of mask1 must be one run from column 0 to end1, and mask2 must hold exactly the
    // rest of that row.
    EXPECT_EQ(cv::countNonZero(mask1.row(r).colRange(0, end1)), end1);
    EXPECT_EQ(cv::countNonZero(mask2.row(r)), size.width - end1);
  }
}

// Per frame: weights in [0, 1], never above the set-up weight, written into the caller's
// matrices, the same for the same images, and 0 wherever no lens had a weight.
void checkFrame(FinderRig& r, orv::SeamFinder& finder) {
  std::vector<const uchar*> data;
  // The band pointers are recorded so the test can prove that setImage writes into the caller's
  // matrices.
  for (const cv::Mat& b : r.alphaBands) data.push_back(b.data);
  finder.setImage(r.images);
  const cv::Mat first = r.alphas.clone();
  const cv::Mat setUpSum = sumOfBands(r.normalised, r.n);
  for (int i = 0; i < r.n; ++i) {
    EXPECT_EQ(r.alphaBands[i].data, data[i]);
    const cv::Mat band = r.alphas.rowRange(i * r.H, (i + 1) * r.H);
    const cv::Mat init = r.normalised.rowRange(i * r.H, (i + 1) * r.H);
    double lo, hi;
    cv::minMaxLoc(band, &lo, &hi);
    EXPECT_GE(lo, 0.0) << "lens " << i;
    EXPECT_LE(hi, 1.0) << "lens " << i;
    EXPECT_GT(hi, 0.0) << "lens " << i << " lost everything";
    cv::minMaxLoc(band - init, &lo, &hi);
    EXPECT_LE(hi, 0.0) << "lens " << i << " above its set-up weight";
    // A lens may keep weight only where some lens had a weight at set-up.
    EXPECT_EQ(cv::countNonZero((band != 0) & (setUpSum == 0)), 0) << "lens " << i;
  }
  // Every pixel some lens covered keeps a lens, the poles included.
  const cv::Mat frameSum = sumOfBands(r.alphas, r.n);
  EXPECT_EQ(cv::countNonZero((frameSum == 0) & (setUpSum > 0)), 0);
  // A second frame with the same images must give the same weights, so no state from the previous
  // frame may change the result.
  finder.setImage(r.images);
  EXPECT_EQ(cv::norm(first, r.alphas, cv::NORM_INF), 0) << "second frame differs";
}

TEST(SeamFinder, FrameWeightsOfTheSixLensRig) {
  FinderRig r(seamtest::builtInPoses());
  orv::SeamFinder finder;
  r.setUp(finder);
  checkFrame(r, finder);
  // The cuts leave few pixels to more than one lens.
  int shared = 0, sharedBefore = 0;
  for (int y = 0; y < r.H; ++y)
    for (int x = 0; x < r.W; ++x) {
      int after = 0, before = 0;
      for (int i = 0; i < r.n; ++i) {
        // Counts the lenses with a positive weight at this pixel after the cut, and at set-up.
        after += r.alphas.at<float>(i * r.H + y, x) > 0;
        before += r.normalised.at<float>(i * r.H + y, x) > 0;
      }
      shared += after > 1;
      sharedBefore += before > 1;
    }
  EXPECT_LT(shared, sharedBefore / 2) << shared << " of " << sharedBefore;
}

TEST(SeamFinder, LensCountsOtherThanSix) {
  // Rings of 2, 3 and 5 lenses check that nothing depends on there being six lenses.
  for (int n : {2, 3, 5}) {
    SCOPED_TRACE(n);
    FinderRig r(ring(n));
    orv::SeamFinder finder;
    r.setUp(finder);
    checkFrame(r, finder);
  }
}

TEST(SeamFinder, RefusesImagesOtherThanBgr) {
  FinderRig r(seamtest::builtInPoses());
  orv::SeamFinder finder;
  r.setUp(finder);
  const cv::Mat before = r.alphas.clone();
  // One-channel images must be refused with a thrown C string before any weight is written.
  std::vector<cv::Mat> gray(r.n, cv::Mat(54, 96, CV_8UC1, cv::Scalar(4)));
  try {
    finder.setImage(gray);
    ADD_FAILURE() << "accepted one-channel images";
  } catch (const char* e) {
    EXPECT_STREQ(e, "not supported type");
  }
  EXPECT_EQ(cv::norm(before, r.alphas, cv::NORM_INF), 0);
}

// The CPU template blender with the seam finder, at its own sizes, on pictures of the built-in
// rig: every panorama pixel keeps a lens, the nadir and the zenith included.
TEST(SeamFinder, EveryPanoramaPixelKeepsALensOnTheBuiltInRig) {
  orv::TemplateBlenderBGR blender;
  // Turns on the seam finder in the blender before init builds it for the rig.
  blender.setSeamFinder(true);
  blender.init(orv_test::kSixLensRig);
  cv::Mat pano(480, 960, CV_8UC3, cv::Scalar::all(0));
  ASSERT_EQ(0, blender.blendImage(orv::InputArrayList{sample_pictures::halfPictures()},
                                  orv::InputOutputArrayList{pano}));
  const cv::Mat sum = sumOfBands(blender.getSphereAlpha(), 6);
  // Every pixel of the panorama, the poles included, must keep a positive total weight.
  EXPECT_EQ(cv::countNonZero(sum <= 0), 0);
  std::vector<cv::Mat> channels;
  cv::split(pano, channels);
  // No panorama pixel may be black in all three channels, which would show a pixel that no lens
  // filled.
  EXPECT_EQ(cv::countNonZero((channels[0] | channels[1] | channels[2]) == 0), 0);
}

}  // namespace
