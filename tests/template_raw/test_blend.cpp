#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "RawFrames.h"
#include "SyntheticRig.h"
#include "TemplateBlender/BlenderRaw/TemplateBlenderRaw.h"

namespace {

using orv::InputArrayList;
using orv::InputOutputArrayList;
constexpr int W = 200, H = 100;
constexpr double kScale = 256;  // pattern values (8-bit range) to 16-bit samples

// Raw picture (w by h, RGGB) of the known panorama seen by one lens: each sample holds its
// site's colour of the pattern, scaled to 16 bits (grey: the green channel at every site).
// Outside the circle: 0.
cv::Mat renderRawLens(const orv_test::LensCalib& c, int w, int h, bool grey = false) {
  cv::Mat image(h, w, CV_16UC1, cv::Scalar(0));
  for (int py = 0; py < h; ++py)
    for (int px = 0; px < w; ++px) {
      cv::Vec3d world;
      if (!orv_test::lensPixelDirection(c, w, h, px, py, world)) continue;
      const double v = orv_test::pattern(world)[grey ? 1 : orv_test::bayerChannel(py, px)];
      image.at<ushort>(py, px) = cv::saturate_cast<ushort>(v * kScale);
    }
  return image;
}

std::vector<cv::Mat> renderRawRing(bool grey) {
  std::vector<cv::Mat> out;
  for (const orv_test::LensCalib& c : orv_test::parseRig(orv_test::ringRig()))
    out.push_back(renderRawLens(c, 160, 160, grey));
  return out;
}

const std::vector<cv::Mat>& rawRing() {
  static const std::vector<cv::Mat> images = renderRawRing(false);
  return images;
}

void configure(orv::TemplateBlenderRaw& b, int index = 0, int count = 1) {
  b.setMapSize(W, H);
  b.setOutIndex(index, count);
  b.init(orv_test::ringRig());
}

cv::Mat blendRaw(orv::TemplateBlenderRaw& b, const std::vector<cv::Mat>& frames, cv::Size size, ushort fill = 0) {
  cv::Mat out(size, CV_16UC1, cv::Scalar(fill));
  EXPECT_EQ(b.blendImage(InputArrayList{frames}, InputOutputArrayList{out}), 0);
  return out;
}

// Differences (in 8-bit pattern units) between a raw panorama and the mosaic of the known
// panorama, over rows [rowBegin, rowEnd).
orv_test::ErrorStats compareWithMosaic(const cv::Mat& pano, int rowBegin, int rowEnd) {
  orv_test::ErrorStats e;
  long count = 0;
  for (int i = rowBegin; i < rowEnd; ++i)
    for (int j = 0; j < pano.cols; ++j) {
      const double x = j * double(W) / pano.cols, y = i * double(H - 1) / (pano.rows - 1);
      const double want = orv_test::pattern(orv_test::directionAt(x, y, W, H))[orv_test::bayerChannel(i, j)];
      const double d = std::abs(pano.at<ushort>(i, j) / kScale - want);
      e.mean += d;
      e.max = std::max(e.max, d);
      ++count;
    }
  e.mean /= std::max(1L, count);
  return e;
}

// Away from the poles the blended mosaic is the known panorama's mosaic: each colour plane is
// blended on its own (a mix of colours would be off by the difference between channels, tens
// of units), with samples far above 32767.
TEST(RawBlend, RingRigGivesThePatternMosaicBack) {
  for (cv::Size size : {cv::Size(W, H), cv::Size(320, 160)}) {
    SCOPED_TRACE(testing::Message() << size);
    orv::TemplateBlenderRaw b;
    configure(b);
    const cv::Mat pano = blendRaw(b, rawRing(), size);
    const int edge = pano.rows * 15 / 180;
    const orv_test::ErrorStats mid = compareWithMosaic(pano, edge, pano.rows - edge);
    EXPECT_LT(mid.mean, 1.5);
    EXPECT_LE(mid.max, 8);
    const orv_test::ErrorStats all = compareWithMosaic(pano, 0, pano.rows);
    EXPECT_LT(all.mean, 3);
    double top = 0;
    cv::minMaxLoc(pano, nullptr, &top);
    EXPECT_GT(top, 50000);
  }
}

// Hot samples planted all over the lens frames are repaired before blending: the panorama
// stays within a unit of the clean one. (The scene is grey: on a coloured mosaic a sample of
// a dominant colour is itself taken for hot against its green neighbours and repaired from
// its same-colour neighbours, which would spread a planted sample next to it.)
TEST(RawBlend, HotPixelsDoNotReachThePanorama) {
  orv::TemplateBlenderRaw b;
  configure(b);
  const std::vector<cv::Mat> grey = renderRawRing(true);
  const cv::Mat clean = blendRaw(b, grey, cv::Size(W, H));
  std::vector<cv::Mat> hot;
  for (const cv::Mat& frame : grey) {
    cv::Mat f = frame.clone();
    int planted = 0;
    for (int r = 3; r < f.rows - 1; r += 9)
      for (int c = 5; c < f.cols - 1; c += 11) {
        const int brightest = std::max(std::max(f.at<ushort>(r - 1, c), f.at<ushort>(r + 1, c)),
                                       std::max(f.at<ushort>(r, c - 1), f.at<ushort>(r, c + 1)));
        if (brightest * 1.6 >= 65535 || std::hypot(r - 79.5, c - 79.5) > 70) continue;  // inside the circle
        f.at<ushort>(r, c) = 65535;
        ++planted;
      }
    EXPECT_GT(planted, 50);
    hot.push_back(f);
  }
  const cv::Mat pano = blendRaw(b, hot, cv::Size(W, H));
  EXPECT_LE(cv::norm(pano, clean, cv::NORM_INF), kScale);
}

// Two blenders share one frame: the one with output index 1 writes the lower half, as a
// blender of a half-height frame would, and leaves the upper half alone.
TEST(RawBlend, OutputIndexOneWritesTheLowerHalfOnly) {
  orv::TemplateBlenderRaw bottom, single;
  configure(bottom, 1, 2);
  configure(single);
  const cv::Mat frame = blendRaw(bottom, rawRing(), cv::Size(W, 2 * H), 1234);
  EXPECT_EQ(cv::countNonZero(frame.rowRange(0, H) != 1234), 0);
  const cv::Mat half = blendRaw(single, rawRing(), cv::Size(W, H));
  EXPECT_EQ(cv::norm(frame.rowRange(H, 2 * H), half, cv::NORM_INF), 0);
}

TEST(RawBlend, OneInputAndOneOutputListOnly) {
  orv::TemplateBlenderRaw b;
  configure(b);
  cv::Mat out(H, W, CV_16UC1), other(H, W, CV_16UC1);
  EXPECT_DEATH(b.blendImage(InputArrayList{rawRing(), rawRing()}, InputOutputArrayList{out}),
               "1 == imageVect_.size\\(\\)");
  EXPECT_DEATH(b.blendImage(InputArrayList{rawRing()}, InputOutputArrayList{out, other}),
               "1 == outImage_.size\\(\\)");
}

}  // namespace
