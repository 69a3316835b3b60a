#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "ColorAdjustment.h"

namespace {

// A panorama of W by H split into six lens sectors around the anchor columns 399, 532, 665,
// 799, 932 and 1065 (mod 800) of the default 800-column map; each lens weight is 1 over its
// sector and 20 columns beyond on either side, so neighbours overlap. The lens images are
// uniform, and every map entry points at their first pixel, so that the remapped colours are
// exact.
class ColourRig : public ::testing::Test {
 protected:
  static constexpr int n = 6, W = 800, H = 40;
  static constexpr int kAnchor[7] = {399, 532, 665, 799, 932, 1065, 1198};

  void SetUp() override {
    alphas = cv::Mat::zeros(n * H, W, CV_32FC1);
    maps = cv::Mat::zeros(n * H, W, CV_32FC2);
    for (int i = 0; i < n; ++i) {
      for (int c = kAnchor[i] - W / 12 - 20; c <= kAnchor[i] + W / 12 + 20; ++c)
        alphas.at<float>(i * H, (c % W + W) % W) = 1.f;
      for (int r = 1; r < H; ++r) alphas.row(i * H).copyTo(alphas.row(i * H + r));
    }
    alphaBands = bands(alphas);
    mapBands = bands(maps);
    colour.setEye2SphereAlpha(alphaBands);
    colour.setEye2SphereMap(mapBands);
  }

  static std::vector<cv::Mat> bands(const cv::Mat& m) {
    std::vector<cv::Mat> out;
    for (int i = 0; i < n; ++i) out.push_back(m(cv::Rect(0, i * H, W, H)));
    return out;
  }

  std::vector<cv::Mat> uniformImages(const std::vector<cv::Scalar>& colours) {
    std::vector<cv::Mat> images;
    for (const cv::Scalar& c : colours) images.emplace_back(4, 6, CV_8UC3, c);
    return images;
  }

  cv::Vec3f gain(const cv::Mat& gains, int lens, int row, int column) {
    return gains.at<cv::Vec3f>(lens * H + row, ((column % W) + W) % W);
  }

  cv::Mat alphas, maps;
  std::vector<cv::Mat> alphaBands, mapBands;
  orv::ColorAdjustment colour;
};

constexpr int ColourRig::kAnchor[7];

TEST_F(ColourRig, IdenticalOverlapsGiveGainsOfExactlyOne) {
  colour.setImage(uniformImages(std::vector<cv::Scalar>(n, cv::Scalar(40, 90, 200))));
  cv::Mat gains;
  colour.getBGRAlpha(gains);
  ASSERT_EQ(gains.size(), cv::Size(W, n * H));
  ASSERT_EQ(gains.type(), CV_32FC3);
  EXPECT_EQ(cv::countNonZero(gains.reshape(1) != 1.f), 0);
}

TEST_F(ColourRig, KnownBrightnessRatiosAreRecovered) {
  // Lens i has colour (30 + 10i, 60, 120 - 10i): every pair differs by a known ratio.
  std::vector<cv::Scalar> colours;
  for (int i = 0; i < n; ++i) colours.emplace_back(30 + 10 * i, 60, 120 - 10 * i);
  colour.setImage(uniformImages(colours));
  cv::Mat gains;
  colour.getBGRAlpha(gains);
  EXPECT_TRUE(cv::checkRange(gains));
  const float reach = float(W / n) * (180.f / W) / (180.f / n);  // w at 133 columns: 0.9975
  for (int i = 0; i < n; ++i) {
    const int j = (i + 1) % n;
    const int a = kAnchor[i], a2 = kAnchor[i + 1];
    for (int row : {0, H / 2, H - 1}) {
      SCOPED_TRACE(cv::format("pair %d-%d row %d", i, j, row));
      for (int ch = 0; ch < 3; ++ch) {
        const float mi = colours[i][ch], mj = colours[j][ch], avg = (mi + mj) / 2;
        // Lens i: 1 at its anchor, towards mj / avg one sector to the right.
        EXPECT_EQ(gain(gains, i, row, a)[ch], 1.f);
        EXPECT_NEAR(gain(gains, i, row, a + W / n)[ch], 1 + (mj / avg - 1) * reach, 1e-5);
        // Lens j: towards mi / avg one sector to the left of its anchor.
        EXPECT_NEAR(gain(gains, j, row, a2 - W / n)[ch], 1 + (mi / avg - 1) * reach, 1e-5);
        EXPECT_EQ(gain(gains, j, row, a2)[ch], 1.f);
        // The two ends carry the brightness ratio of the pair.
        EXPECT_NEAR(mj / avg / (mi / avg), mj / mi, 1e-6);
        // Halfway the ramp is half done.
        EXPECT_NEAR(gain(gains, i, row, a + 66)[ch] - 1, (mj / avg - 1) * 66 * 0.0075f, 1e-5);
      }
      // Beyond the ramps the gain stays 1 (lens i two sectors away from its anchor).
      EXPECT_EQ(gain(gains, i, row, a + 2 * W / n + 5), cv::Vec3f(1, 1, 1));
    }
  }
  // Lens 3's right ramp wraps from column 799 to 132.
  EXPECT_NEAR(gain(gains, 3, 0, 132)[0], 1 + (70.f / 65 - 1) * 0.9975f, 1e-5);
}

TEST_F(ColourRig, RowsWithoutCountedPixelsKeepGainsOfOne) {
  // Lens 1 sees nothing in rows 0 to 19: the pairs (0, 1) and (1, 2) have no overlap there.
  alphas.rowRange(H, H + 20).setTo(0);
  colour.setEye2SphereAlpha(alphaBands);
  std::vector<cv::Scalar> colours(n, cv::Scalar(50, 50, 50));
  colours[1] = cv::Scalar(100, 100, 100);
  colour.setImage(uniformImages(colours));
  cv::Mat gains;
  colour.getBGRAlpha(gains);
  EXPECT_TRUE(cv::checkRange(gains));
  // The windows of rows 0 to 19 (rows k - 1 and k) hold no overlap.
  for (int row = 0; row < 20; ++row) {
    EXPECT_EQ(gain(gains, 0, row, kAnchor[0] + 100), cv::Vec3f(1, 1, 1)) << row;
    EXPECT_EQ(gain(gains, 1, row, kAnchor[1] - 100), cv::Vec3f(1, 1, 1)) << row;
    EXPECT_EQ(gain(gains, 2, row, kAnchor[2] - 100), cv::Vec3f(1, 1, 1)) << row;
  }
  EXPECT_GT(gain(gains, 0, 30, kAnchor[0] + 100)[0], 1.1f);
}

TEST_F(ColourRig, GainsAreRewrittenInPlaceEveryFrame) {
  cv::Mat gains;
  colour.getBGRAlpha(gains);
  std::vector<cv::Scalar> colours(n, cv::Scalar(50, 60, 70));
  colours[2] = cv::Scalar(90, 90, 90);
  colour.setImage(uniformImages(colours));
  const cv::Mat first = gains.clone();
  colour.setImage(uniformImages(colours));
  EXPECT_EQ(cv::norm(first, gains, cv::NORM_INF), 0);
  colour.setImage(uniformImages(std::vector<cv::Scalar>(n, cv::Scalar(50, 60, 70))));
  EXPECT_EQ(cv::countNonZero(gains.reshape(1) != 1.f), 0);  // the old header sees the new gains
  std::vector<cv::Mat> perLens;
  colour.getBGRAlpha(perLens);
  ASSERT_EQ(perLens.size(), size_t(n));
  EXPECT_EQ(perLens[4].data, gains.ptr(4 * H));
}

TEST_F(ColourRig, RefusesImagesOtherThanBgrAndKeepsThePreviousGains) {
  std::vector<cv::Scalar> colours(n, cv::Scalar(50, 60, 70));
  colours[0] = cv::Scalar(80, 80, 80);
  colour.setImage(uniformImages(colours));
  cv::Mat gains;
  colour.getBGRAlpha(gains);
  const cv::Mat before = gains.clone();
  std::vector<cv::Mat> gray(n, cv::Mat(4, 6, CV_8UC1, cv::Scalar(1)));
  try {
    colour.setImage(gray);
    ADD_FAILURE() << "accepted one-channel images";
  } catch (const char* e) {
    EXPECT_STREQ(e, "not supported type");
  }
  EXPECT_EQ(cv::norm(before, gains, cv::NORM_INF), 0);
}

// A yaw offset that moves anchors below column 0 wraps them with a true modulo.
TEST_F(ColourRig, NegativeAnchorColumnsWrap) {
  colour.setYawOff(-200.f);  // anchor(0) = (-200 + 180) * 799 / 360 = -44, column 756
  std::vector<cv::Scalar> colours;
  for (int i = 0; i < n; ++i) colours.emplace_back(40 + 15 * i, 80, 80);
  colour.setImage(uniformImages(colours));
  cv::Mat gains;
  colour.getBGRAlpha(gains);
  EXPECT_TRUE(cv::checkRange(gains));
  EXPECT_EQ(gain(gains, 0, 5, -44), cv::Vec3f(1, 1, 1));
  // Lens 0, one sector right of its anchor (column 89), moves towards the brighter lens 1;
  // lens 1, one sector left of its anchor 88 (column -44 again), towards the darker lens 0.
  EXPECT_GT(gain(gains, 0, 5, -44 + W / n)[0], 1.f);
  EXPECT_LT(gain(gains, 1, 5, -44)[0], 1.f);
}

TEST(ColorAdjustment, MeanCountsOnlyPixelsBelowTheThreshold) {
  orv::ColorAdjustment colour;
  cv::Mat a = (cv::Mat_<cv::Vec3b>(1, 4) << cv::Vec3b(10, 20, 30), cv::Vec3b(0, 0, 0),
               cv::Vec3b(100, 100, 100), cv::Vec3b(7, 7, 7));
  cv::Mat b = (cv::Mat_<cv::Vec3b>(1, 4) << cv::Vec3b(20, 20, 30), cv::Vec3b(255, 0, 0),
               cv::Vec3b(130, 100, 100), cv::Vec3b(9, 9, 9));
  cv::Mat mask = (cv::Mat_<uchar>(1, 4) << 255, 255, 255, 0);
  cv::Scalar m1, m2;
  colour.meanImage(a, b, mask, m1, m2, 255);  // only the 0 against 255 pixel is left out
  EXPECT_EQ(m1, cv::Scalar(55, 60, 65, 0));
  EXPECT_EQ(m2, cv::Scalar(75, 60, 65, 0));
  colour.meanImage(a, b, mask, m1, m2, 30);  // a difference of exactly 30 is left out
  EXPECT_EQ(m1, cv::Scalar(10, 20, 30, 0));
  EXPECT_EQ(m2, cv::Scalar(20, 20, 30, 0));
  colour.meanImage(a, b, mask, m1, m2, 0, 0, 255);  // no rows: both 0
  EXPECT_EQ(m1, cv::Scalar::all(0));
  EXPECT_EQ(m2, cv::Scalar::all(0));
}

TEST(ColorAdjustment, MaskOfAWeightComparesInDoublePrecision) {
  orv::ColorAdjustment colour;
  cv::Mat alpha = (cv::Mat_<float>(1, 4) << 0.2f, 0.f, -1.f, 0.21f);
  cv::Mat mask;
  colour.getMaskFromAlpha(alpha, mask, 8);
  const cv::Mat expected = (cv::Mat_<uchar>(1, 4) << 255, 0, 0, 255);
  EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0) << mask;
}

}  // namespace
