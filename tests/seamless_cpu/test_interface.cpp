/*
 * Checks the behaviour that SeamlessBlenderBase provides itself, through BareBlender, a subclass
 * that gives bodies only to the pure operations and exposes the protected fields. One test traces
 * how speed and blend angle set the strip and flow sizes, one how the rig text fills the lens
 * lists, and one that the unimplemented blend operations log a message, return 0 and leave their
 * outputs untouched.
 */
#include <gtest/gtest.h>

#include "SeamlessBlender/BlenderBase/SeamlessBlenderBase.h"
#include "SeamlessRig.h"

namespace {

using orv::InputArrayList;
using orv::InputOutputArrayList;

// The smallest concrete blender: only the pure operations are given bodies.
struct BareBlender : orv::SeamlessBlenderBase {
  void setRotation(cv::InputArray) override {}
  // Parsing the rig text is all this init does, so the lens lists fill without any map being
  // built.
  void init(const std::string& text) override { setOffset(text); }
  using SeamlessBlenderBase::blendAngle;
  using SeamlessBlenderBase::circleNum;
  using SeamlessBlenderBase::firstFrame;
  using SeamlessBlenderBase::flowHeight;
  using SeamlessBlenderBase::flowWidth;
  using SeamlessBlenderBase::fovs;
  using SeamlessBlenderBase::offsetString;
  using SeamlessBlenderBase::stripHeight;
  using SeamlessBlenderBase::stripWidth;
  using SeamlessBlenderBase::widths;
  using SeamlessBlenderBase::yaws;
};

TEST(SeamlessInterface, StripSizesFollowSpeedAndBlendAngle) {
  BareBlender fresh;
  EXPECT_EQ(fresh.stripWidth, 216);
  EXPECT_EQ(fresh.stripHeight, 1710);
  EXPECT_EQ(fresh.flowWidth, 216);
  EXPECT_EQ(fresh.flowHeight, 1710);

  struct Case {
    int speed;
    float angle;  // 0: setBlendAngle not called
    int stripWidth, flowWidth, flowHeight;
  };
  // Worked from the table: speed 0 divides the strip by 3 (216/3 = 72, 1710/3 = 570), speed 1 by 2
  // (108, 855), and speeds 2 and 7 keep the full size; a 30 degree angle widens strips to 306,
  // giving 102 and 153.
  const Case cases[] = {
      {0, 0, 216, 72, 570},   {1, 0, 216, 108, 855},  {7, 0, 216, 216, 1710},
      {2, 0, 216, 216, 1710}, {0, 30, 306, 102, 570}, {2, 20.5f, 220, 220, 1710},
      {1, 30, 306, 153, 855},
  };
  for (const Case& c : cases) {
    BareBlender b;
    b.setSpeed(static_cast<orv::SPEED>(c.speed));
    if (c.angle > 0) b.setBlendAngle(c.angle);
    EXPECT_EQ(b.stripWidth, c.stripWidth) << c.speed << " " << c.angle;
    // No case changes stripHeight: neither speed nor blend angle touches it.
    EXPECT_EQ(b.stripHeight, 1710);
    EXPECT_EQ(b.flowWidth, c.flowWidth) << c.speed << " " << c.angle;
    EXPECT_EQ(b.flowHeight, c.flowHeight) << c.speed << " " << c.angle;
  }
}

TEST(SeamlessInterface, OffsetStringFillsTheLensLists) {
  BareBlender b;
  b.init(orv_test::ringRig());
  EXPECT_EQ(b.circleNum, 6);
  EXPECT_EQ(b.offsetString, orv_test::ringRig());
  ASSERT_EQ(b.fovs.size(), 6u);
  EXPECT_FLOAT_EQ(b.fovs[0], 200.f);
  ASSERT_EQ(b.yaws.size(), 6u);
  EXPECT_FLOAT_EQ(b.yaws[3], 180.f);
  EXPECT_EQ(b.widths[5], 160);
}

TEST(SeamlessInterface, UnsupportedOperationsSayInfoAndLeaveOutputsAlone) {
  orv_test::LogCapture log("seamless_defaults");
  BareBlender b;
  cv::Mat in(4, 4, CV_8UC1, cv::Scalar(1)), out(4, 4, CV_8UC1, cv::Scalar(9));
  std::vector<cv::Mat> lenses{in};
  // The base returns 0 even for unsupported calls, so only the log and the untouched output (still
  // 9) show that nothing ran.
  EXPECT_EQ(b.blendImage(InputArrayList{lenses}, InputOutputArrayList{out}), 0);
  EXPECT_EQ(b.blendFrame(InputArrayList{lenses}, InputOutputArrayList{out}), 0);
  // An empty list is enough to reach the overload that takes arrays.
  const std::vector<std::vector<cudaArray*>> arrays;
  EXPECT_EQ(b.blendImage(arrays, InputOutputArrayList{out}), 0);
  EXPECT_EQ(b.blendFrame(arrays, InputOutputArrayList{out}), 0);
  b.resetTopFixer();
  EXPECT_EQ(cv::countNonZero(out != 9), 0);
  const std::string text = log.text();
  EXPECT_NE(text.find("not supported blendImage type"), std::string::npos) << text;
  EXPECT_NE(text.find("not supported blendFrame type"), std::string::npos) << text;
  EXPECT_NE(text.find("not supported resetTopFixer"), std::string::npos) << text;
  EXPECT_NE(text.find("SeamlessBlenderBase.cpp"), std::string::npos) << text;
  // resetFrame is expected to set firstFrame back to true.
  b.firstFrame = false;
  b.resetFrame();
  EXPECT_TRUE(b.firstFrame);
}

}  // namespace
