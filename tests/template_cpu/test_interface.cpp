/*
 * Checks the blender interface itself: default field values, that the setters called here store
 * their arguments, that setOffset parses a rig string into per-lens lists, and that unsupported
 * blend calls only log. BareBlender overrides just the pure methods so the base's own blendImage
 * and setAlpha run.
 */
#include <gtest/gtest.h>

#include "SyntheticRig.h"
#include "TemplateBlender/BlenderBGR/TemplateBlenderBGR.h"

namespace {

using orv_test::Inspector;

// A blender that overrides only what the interface leaves pure.
struct BareBlender : orv::TemplateBlenderBase {
  // Both overrides do nothing; the tests only call the base's blend paths.
  void setRotation(cv::InputArray) override {}
  void init(const std::string&) override {}
  using orv::TemplateBlenderBase::blendAngle;
  using orv::TemplateBlenderBase::circleNum;
  using orv::TemplateBlenderBase::fovs;
};

TEST(TemplateBlenderInterface, FreshBlenderHasTheDefaults) {
  Inspector<orv::TemplateBlenderImpl> b;
  EXPECT_EQ(b.mapWidth, 800);
  EXPECT_EQ(b.mapHeight, 400);
  EXPECT_FLOAT_EQ(b.blendAngle, 20.f);
  EXPECT_FLOAT_EQ(b.computeCapability, 5.f);
  EXPECT_EQ(b.outIndex, 0);
  EXPECT_EQ(b.outCount, 1);
  EXPECT_EQ(b.transformType, orv::SPHERE);
  EXPECT_EQ(b.panoType, orv::MONO);
  EXPECT_FALSE(b.useSeamCut);
  EXPECT_FALSE(b.useSeamFinder);
  EXPECT_FALSE(b.useColorAdjustment);
  EXPECT_EQ(b.circleNum, 0);
  EXPECT_EQ(b.cubeMapSize, 256);
  // The default output region is an empty rectangle.
  EXPECT_EQ(b.outROI, cv::Rect());
}

TEST(TemplateBlenderInterface, SettersStoreTheirFields) {
  Inspector<orv::TemplateBlenderImpl> b;
  b.setBlendAngle(12.5f);
  b.setPanoType(orv::EYE2);
  b.setSeamCut(true);
  b.setSeamFinder(true);
  b.setColorAdjustment(true);
  b.setComputeCapability(2.5f);
  b.setTransformType(orv::CUBE);
  b.setOutROI(cv::Rect(1, 2, 3, 4));
  // setOutIndex stores the index and the count of blenders sharing one frame.
  b.setOutIndex(1, 2);
  b.setCubeMapSize(64);
  b.setMapSize(320, 160);
  EXPECT_FLOAT_EQ(b.blendAngle, 12.5f);
  EXPECT_EQ(b.panoType, orv::EYE2);
  EXPECT_TRUE(b.useSeamCut && b.useSeamFinder && b.useColorAdjustment);
  EXPECT_FLOAT_EQ(b.computeCapability, 2.5f);
  EXPECT_EQ(b.transformType, orv::CUBE);
  EXPECT_EQ(b.outROI, cv::Rect(1, 2, 3, 4));
  EXPECT_EQ(b.outIndex, 1);
  EXPECT_EQ(b.outCount, 2);
  EXPECT_EQ(b.cubeMapSize, 64);
  EXPECT_EQ(b.mapWidth, 320);
  EXPECT_EQ(b.mapHeight, 160);
}

TEST(TemplateBlenderInterface, SetOffsetFillsEveryPerLensList) {
  Inspector<orv::TemplateBlenderImpl> b;
  b.setOffset(orv_test::kSixLensRig);
  // The lens count comes from the rig string, and each per-lens list has one entry per lens.
  EXPECT_EQ(b.circleNum, 6);
  for (size_t size : {b.lensTypes.size(), b.fovs.size(), b.circleX.size(), b.circleY.size(),
                      b.circleRadius.size(), b.rolls.size(), b.pitches.size(), b.yaws.size(),
                      b.widths.size(), b.heights.size()})
    EXPECT_EQ(size, 6u);
  for (float fov : b.fovs) EXPECT_FLOAT_EQ(fov, 200.f);  // lens type 12
  EXPECT_FLOAT_EQ(b.yaws[1], 60.f);
  EXPECT_FLOAT_EQ(b.pitches[2], -180.f);
  EXPECT_FLOAT_EQ(b.rolls[4], -180.f);
  // The circle centre 1280, 720 equals half the 2560 by 1440 size read for lens 5.
  EXPECT_FLOAT_EQ(b.circleX[0], 1280.f);
  EXPECT_FLOAT_EQ(b.circleY[0], 720.f);
  EXPECT_EQ(b.widths[5], 2560);
  EXPECT_EQ(b.heights[5], 1440);
  // setOffset does not keep the string; init does.
  EXPECT_TRUE(b.offsetString.empty());
}

TEST(TemplateBlenderInterface, UnsupportedOperationsLogAndLeaveTheOutputAlone) {
  orv_test::LogCapture log("unsupported");
  cv::Mat out(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat before = out.clone();
  std::vector<cv::Mat> lenses(6, cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(9)));

  orv::TemplateBlenderBGR bgr;  // no template blender supports single-image blending
  EXPECT_EQ(bgr.blendImage(cv::_InputArray(lenses[0]), cv::_InputOutputArray(out)), 0);
  BareBlender bare;
  // The three calls together must log the message three times and leave the output unchanged.
  EXPECT_EQ(bare.blendImage(orv::InputArrayList{lenses}, orv::InputOutputArrayList{out}), 0);
  bare.setAlpha(lenses);
  EXPECT_EQ(cv::norm(out, before, cv::NORM_INF), 0);
  const std::string text = log.text();
  size_t lines = 0;
  // Counts hits by searching again one character past each one.
  for (size_t at = text.find("not supported blend type"); at != std::string::npos;
       at = text.find("not supported blend type", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_NE(text.find("INFO"), std::string::npos);
}

}  // namespace
