#include <gtest/gtest.h>

#include <vector>

#include "RawRig.h"
#include "TemplateBlender/BlenderRaw/TemplateBlenderRaw.h"

namespace {

using orv::InputArrayList;
using orv::InputOutputArrayList;
using orv_test::kRingMapH;
using orv_test::kRingMapW;

void configure(orv::TemplateBlenderRaw& b, int index = 0, int count = 1) {
  b.setMapSize(kRingMapW, kRingMapH);
  b.setOutIndex(index, count);
  b.init(orv_test::ringRig());
}

cv::Mat blendRaw(orv::TemplateBlenderRaw& b, const std::vector<cv::Mat>& frames, cv::Size size, ushort fill = 0) {
  cv::Mat out(size, CV_16UC1, cv::Scalar(fill));
  EXPECT_EQ(b.blendImage(InputArrayList{frames}, InputOutputArrayList{out}), 0);
  return out;
}

// Away from the poles the blended mosaic is the known panorama's mosaic: each colour plane is
// blended on its own (a mix of colours would be off by the difference between channels, tens
// of units), with samples far above 32767.
TEST(RawBlend, RingRigGivesThePatternMosaicBack) {
  for (cv::Size size : {cv::Size(kRingMapW, kRingMapH), cv::Size(320, 160)}) {
    SCOPED_TRACE(testing::Message() << size);
    orv::TemplateBlenderRaw b;
    configure(b);
    const cv::Mat pano = blendRaw(b, orv_test::rawRing(), size);
    const int edge = pano.rows * 15 / 180;
    const orv_test::ErrorStats mid = orv_test::compareWithMosaic(pano, kRingMapW, kRingMapH, edge, pano.rows - edge);
    EXPECT_LT(mid.mean, 1.5);
    EXPECT_LE(mid.max, 8);
    const orv_test::ErrorStats all = orv_test::compareWithMosaic(pano, kRingMapW, kRingMapH, 0, pano.rows);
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
  const std::vector<cv::Mat> grey = orv_test::renderRawRing(true);
  const cv::Mat clean = blendRaw(b, grey, cv::Size(kRingMapW, kRingMapH));
  std::vector<int> planted;
  const std::vector<cv::Mat> hot = orv_test::withHotPixels(grey, planted);
  for (int count : planted) EXPECT_GT(count, 50);
  const cv::Mat pano = blendRaw(b, hot, cv::Size(kRingMapW, kRingMapH));
  EXPECT_LE(cv::norm(pano, clean, cv::NORM_INF), orv_test::kRawScale);
}

// Two blenders share one frame: the one with output index 1 writes the lower half, as a
// blender of a half-height frame would, and leaves the upper half alone.
TEST(RawBlend, OutputIndexOneWritesTheLowerHalfOnly) {
  orv::TemplateBlenderRaw bottom, single;
  configure(bottom, 1, 2);
  configure(single);
  const cv::Mat frame = blendRaw(bottom, orv_test::rawRing(), cv::Size(kRingMapW, 2 * kRingMapH), 1234);
  EXPECT_EQ(cv::countNonZero(frame.rowRange(0, kRingMapH) != 1234), 0);
  const cv::Mat half = blendRaw(single, orv_test::rawRing(), cv::Size(kRingMapW, kRingMapH));
  EXPECT_EQ(cv::norm(frame.rowRange(kRingMapH, 2 * kRingMapH), half, cv::NORM_INF), 0);
}

TEST(RawBlend, OneInputAndOneOutputListOnly) {
  orv::TemplateBlenderRaw b;
  configure(b);
  cv::Mat out(kRingMapH, kRingMapW, CV_16UC1), other(kRingMapH, kRingMapW, CV_16UC1);
  EXPECT_DEATH(b.blendImage(InputArrayList{orv_test::rawRing(), orv_test::rawRing()}, InputOutputArrayList{out}),
               "1 == imageVect_.size\\(\\)");
  EXPECT_DEATH(b.blendImage(InputArrayList{orv_test::rawRing()}, InputOutputArrayList{out, other}),
               "1 == outImage_.size\\(\\)");
}

}  // namespace
