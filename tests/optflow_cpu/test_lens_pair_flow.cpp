/*
 * Tests of the lens-pair flow driver OpticalFlow against strip pairs whose true shift is known.
 * calcOptFlow handles one pair: it computes left-to-right and right-to-left flow with the DIS or
 * sweep method and blurs grey inputs in place. calcFrameOptFlow also keeps a reference image per
 * pair index in prevLeft and prevRight. On the first frame it keeps the blurred strips themselves,
 * and after that it blends each new frame into them. It then uses calcMotion masks so that still
 * areas keep last frame's flow. The last tests check the motion-mask windows, the forward-backward
 * repair in optimizeFlow and the halving helpers down and buildDown.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "FlowImages.h"
#include "OpticalFlow/OpticalFlow.h"

namespace {

using orv::OpticalFlow;
using namespace flowtest;

// Repeats the 5 by 5 Gaussian, sigma 0.8, that the driver applies to grey inputs. The tests
// compare it with NORM_INF equal to 0, so the kernel and border must match bit for bit.
cv::Mat blurred(const cv::Mat& grey) {
  cv::Mat out;
  // A sigmaY of 0 makes OpenCV reuse sigmaX for the vertical pass.
  cv::GaussianBlur(grey, out, cv::Size(5, 5), 0.8f, 0);
  return out;
}

// A strip pair whose right image shows the left one moved by (dx, 0).
struct Strips {
  cv::Mat left, right;
  // Defaults to strips 72 wide and 300 high, filled by the shared shiftedPair helper.
  explicit Strips(float dx, int width = 72, int height = 300) {
    shiftedPair(width, height, dx, 0.f, left, right);
  }
};

// The two flow methods that the per-type tests loop over. The value 2, cast to the enum, is used
// later as a type outside this list.
const orv::OPTFLOWTYPE kTypes[] = {orv::OPTFLOWTYPE_DIS, orv::OPTFLOWTYPE_SWEEP};

TEST(LensPairFlow, BothDirectionsOfAStripPair) {
  for (orv::OPTFLOWTYPE type : kTypes) {
    SCOPED_TRACE(type);
    const Strips s(2.f);
    // The test passes clones because grey inputs are overwritten with their blurred copies, and it
    // keeps s untouched for the comparison at the end.
    cv::Mat left = s.left.clone(), right = s.right.clone(), flowLR, flowRL;
    OpticalFlow of;
    of.calcOptFlow(left, right, flowLR, flowRL, 0, type);
    ASSERT_EQ(flowLR.type(), CV_32FC2);
    ASSERT_EQ(flowRL.size(), left.size());
    // The right strip shows the left one moved by +2 in x, so left-to-right flow should be (2, 0)
    // and right-to-left flow (-2, 0).
    EXPECT_LT(flowError(flowLR, 12, [](int, int) { return cv::Point2f(2, 0); }).mean, 0.15);
    EXPECT_LT(flowError(flowRL, 12, [](int, int) { return cv::Point2f(-2, 0); }).mean, 0.15);
    double mean = 0;
    // The mean round-trip error comes back through the pointer.
    roundTripError(flowLR, flowRL, 12, &mean);
    EXPECT_LT(mean, 0.15);
    // Grey inputs come back blurred in place.
    EXPECT_EQ(cv::norm(left, blurred(s.left), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(right, blurred(s.right), cv::NORM_INF), 0.0);
  }
}

TEST(LensPairFlow, ColourInputsStayAsTheyAre) {
  const Strips s(1.5f);
  cv::Mat left, right;
  cv::cvtColor(s.left, left, cv::COLOR_GRAY2BGR);
  cv::cvtColor(s.right, right, cv::COLOR_GRAY2BGR);
  const cv::Mat leftBefore = left.clone();
  cv::Mat flowLR, flowRL;
  // A temporary driver on pair index 5, with the DIS method.
  OpticalFlow().calcOptFlow(left, right, flowLR, flowRL, 5, orv::OPTFLOWTYPE_DIS);
  // Colour inputs must come back bit for bit unchanged, unlike grey ones.
  EXPECT_EQ(cv::norm(left, leftBefore, cv::NORM_INF), 0.0);
  EXPECT_LT(flowError(flowLR, 12, [](int, int) { return cv::Point2f(1.5f, 0); }).mean, 0.15);
}

TEST(LensPairFlow, UnknownTypeChangesNothing) {
  const Strips s(1.f);
  cv::Mat left = s.left.clone(), right = s.right.clone();
  cv::Mat flowLR(left.size(), CV_32FC2, cv::Scalar(3, 4)), flowRL;
  // Type 2 selects neither method. Neither input is blurred, the prefilled flowLR keeps its (3, 4)
  // fill and flowRL stays empty.
  OpticalFlow().calcOptFlow(left, right, flowLR, flowRL, 0, static_cast<orv::OPTFLOWTYPE>(2));
  EXPECT_EQ(cv::norm(left, s.left, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(flowLR, cv::Mat(left.size(), CV_32FC2, cv::Scalar(3, 4)), cv::NORM_INF), 0.0);
  EXPECT_TRUE(flowRL.empty());
}

TEST(LensPairFlowDeathTest, PairIndexAndChannelsAreChecked) {
  // The threadsafe style re-runs the test binary for each death check instead of forking a process
  // with live worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // OpenCV's thread pool is running
  const Strips s(1.f, 72, 60);
  OpticalFlow of;
  // With nums set to 4 the valid pair indices are 0 to 3. Index 3 passes, while 4 and -1 trip the
  // assertion.
  of.setNums(4);
  cv::Mat flowLR, flowRL, l = s.left.clone(), r = s.right.clone();
  of.calcOptFlow(l, r, flowLR, flowRL, 3, orv::OPTFLOWTYPE_DIS);
  EXPECT_DEATH(of.calcOptFlow(l, r, flowLR, flowRL, 4, orv::OPTFLOWTYPE_DIS),
               "index >= 0 && index < nums");
  EXPECT_DEATH(of.calcFrameOptFlow(l, r, flowLR, flowRL, -1, orv::OPTFLOWTYPE_DIS),
               "index >= 0 && index < nums");
  cv::Mat colour;
  cv::cvtColor(r, colour, cv::COLOR_GRAY2BGR);
  // A grey left strip with a BGR right strip has mismatched channel counts, and this is checked
  // for the sweep method as well.
  EXPECT_DEATH(of.calcOptFlow(l, colour, flowLR, flowRL, 0, orv::OPTFLOWTYPE_SWEEP),
               "left.channels\\(\\) == right.channels\\(\\)");
}

TEST(LensPairFlow, FirstFrameIsASingleImageCallAndKeepsTheBlurredStrips) {
  for (orv::OPTFLOWTYPE type : kTypes) {
    SCOPED_TRACE(type);
    const Strips s(2.f);
    cv::Mat l1 = s.left.clone(), r1 = s.right.clone(), single[2];
    // A single-pair call on a fresh driver, used as the reference for the first frame.
    OpticalFlow().calcOptFlow(l1, r1, single[0], single[1], 1, type);

    OpticalFlow of;
    cv::Mat l2 = s.left.clone(), r2 = s.right.clone(), frame[2];
    of.calcFrameOptFlow(l2, r2, frame[0], frame[1], 1, type);
    EXPECT_EQ(cv::norm(frame[0], single[0], cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(frame[1], single[1], cv::NORM_INF), 0.0);
    // The references are the blurred strips themselves.
    EXPECT_EQ(of.prevLeft[1].data, l2.data);
    EXPECT_EQ(of.prevRight[1].data, r2.data);
    EXPECT_EQ(cv::norm(of.prevLeft[1], blurred(s.left), cv::NORM_INF), 0.0);
    // Only the index in use is filled; the other slots stay empty.
    EXPECT_TRUE(of.prevLeft[0].empty());
  }
}

TEST(LensPairFlow, StillSecondFrameKeepsReferencesAndFlow) {
  for (orv::OPTFLOWTYPE type : kTypes) {
    SCOPED_TRACE(type);
    const Strips s(2.f);
    OpticalFlow of;
    cv::Mat l = s.left.clone(), r = s.right.clone(), flowLR, flowRL;
    of.calcFrameOptFlow(l, r, flowLR, flowRL, 0, type);
    const cv::Mat refLeft = of.prevLeft[0].clone(), lr = flowLR.clone();

    cv::Mat l2 = s.left.clone(), r2 = s.right.clone(), motion;
    // The same strips again: blending equal images leaves the references unchanged.
    of.calcFrameOptFlow(l2, r2, flowLR, flowRL, 0, type);
    EXPECT_EQ(cv::norm(of.prevLeft[0], refLeft, cv::NORM_INF), 0.0);
    // Nothing moved: the flow stays close to last frame's.
    EXPECT_LT(cv::norm(flowLR, lr, cv::NORM_L1) / (lr.total() * 2), 0.05);
    of.calcMotion(l2, r2, of.prevLeft[0], of.prevRight[0], motion);
    // Current strips equal to the references give a mask with no nonzero byte.
    EXPECT_EQ(cv::countNonZero(motion), 0);
  }
}

TEST(LensPairFlow, RunningReferencesBlendSevenToThree) {
  for (orv::OPTFLOWTYPE type : kTypes) {
    SCOPED_TRACE(type);
    OpticalFlow of;
    const cv::Size size(72, 120);
    cv::Mat flowLR, flowRL;
    // Flat strips: the blur keeps their value.
    struct Step {
      int value, expectedRef;
    };
    // The reference becomes 0.7 times the old value plus 0.3 times the new one, rounded. So 100
    // stays 100, then 0.7·100 + 0.3·200 = 130, then 91 + 60 = 151, then 0.7·151 = 105.7, which
    // rounds to 106.
    for (const Step& st : {Step{100, 100}, Step{200, 130}, Step{200, 151}, Step{0, 106}}) {
      cv::Mat l(size, CV_8UC1, cv::Scalar(st.value)), r(size, CV_8UC1, cv::Scalar(st.value));
      of.calcFrameOptFlow(l, r, flowLR, flowRL, 2, type);
      // The strips are flat, so a centre pixel and a corner pixel both show the blended value.
      EXPECT_EQ(of.prevLeft[2].at<uchar>(60, 36), st.expectedRef) << st.value;
      EXPECT_EQ(of.prevRight[2].at<uchar>(0, 0), st.expectedRef) << st.value;
    }
  }
}

TEST(LensPairFlow, MovingAreaFollowsTheImagesStillAreaKeepsLastFlow) {
  // Frame 1: both halves moved by 2. Frame 2: the top half moves by 4, the bottom half is
  // unchanged, so the bottom keeps last frame's flow and the top follows the new images.
  const Strips a(2.f), b(4.f);
  OpticalFlow of;
  cv::Mat l = a.left.clone(), r = a.right.clone(), flowLR, flowRL;
  of.calcFrameOptFlow(l, r, flowLR, flowRL, 0, orv::OPTFLOWTYPE_DIS);
  cv::Mat l2 = a.left.clone(), r2 = a.right.clone();
  // Only rows 0 to 149 of the right strip take the 4-pixel shift; copyTo into the row range writes
  // into r2 itself.
  b.right.rowRange(0, 150).copyTo(r2.rowRange(0, 150));
  of.calcFrameOptFlow(l2, r2, flowLR, flowRL, 0, orv::OPTFLOWTYPE_DIS);
  // The rows near the boundary at 150 are left out, because windows there mix both halves.
  EXPECT_LT(flowError(flowLR.rowRange(0, 120), 12, [](int, int) { return cv::Point2f(4, 0); }).mean, 0.2);
  EXPECT_LT(flowError(flowLR.rowRange(190, 300), 12, [](int, int) { return cv::Point2f(2, 0); }).mean, 0.15);
}

TEST(LensPairFlow, UnknownTypeOnFramesKeepsUnblurredReferencesThenSweeps) {
  const Strips s(2.f);
  const auto other = static_cast<orv::OPTFLOWTYPE>(2);
  OpticalFlow of;
  cv::Mat l = s.left.clone(), r = s.right.clone(), flowLR, flowRL;
  // A first frame with the unknown type produces no flow but still stores references, here
  // unblurred.
  of.calcFrameOptFlow(l, r, flowLR, flowRL, 0, other);
  EXPECT_TRUE(flowLR.empty());
  EXPECT_EQ(cv::norm(of.prevLeft[0], s.left, cv::NORM_INF), 0.0);

  // Second frame: the patch-match path with a mask reads the entering flows.
  flowLR = cv::Mat(l.size(), CV_32FC2, cv::Scalar(2, 0));
  flowRL = cv::Mat(l.size(), CV_32FC2, cv::Scalar(-2, 0));
  cv::Mat l2 = s.left.clone(), r2 = s.right.clone();
  // Preset flows of (2, 0) and (-2, 0) on a second frame must survive as the result.
  of.calcFrameOptFlow(l2, r2, flowLR, flowRL, 0, other);
  EXPECT_LT(flowError(flowLR, 12, [](int, int) { return cv::Point2f(2, 0); }).mean, 0.15);
}

TEST(LensPairFlow, ResizedStripsStartThePairOver) {
  OpticalFlow of;
  cv::Mat flowLR, flowRL;
  const Strips a(1.f, 72, 300), b(1.f, 60, 200);
  cv::Mat l = a.left.clone(), r = a.right.clone();
  of.calcFrameOptFlow(l, r, flowLR, flowRL, 0, orv::OPTFLOWTYPE_DIS);
  cv::Mat l2 = b.left.clone(), r2 = b.right.clone();
  // A frame of a different size restarts the pair: its own buffers become the references and the
  // flow takes its size.
  of.calcFrameOptFlow(l2, r2, flowLR, flowRL, 0, orv::OPTFLOWTYPE_DIS);
  EXPECT_EQ(of.prevLeft[0].data, l2.data);
  EXPECT_EQ(flowLR.size(), l2.size());
}

TEST(LensPairFlow, WorkerErrorsReachTheCaller) {
  // A later DIS frame needs last frame's flows; an empty one is rejected, after both workers end.
  const Strips s(1.f, 72, 120);
  OpticalFlow of;
  cv::Mat l = s.left.clone(), r = s.right.clone(), flowLR, flowRL;
  // The first frame fills both flows, so the second call differs only in passing the empty `none`
  // as flowLR.
  of.calcFrameOptFlow(l, r, flowLR, flowRL, 0, orv::OPTFLOWTYPE_DIS);
  cv::Mat l2 = s.left.clone(), r2 = s.right.clone(), none;
  EXPECT_THROW(of.calcFrameOptFlow(l2, r2, none, flowRL, 0, orv::OPTFLOWTYPE_DIS), cv::Exception);
}

TEST(LensPairFlow, MotionMaskWindows) {
  OpticalFlow of;
  const cv::Size size(40, 50);
  cv::Mat zero(size, CV_8UC1, cv::Scalar(0));
  // Pixel (25, 20) (row, column): its window holds rows 16..35 and columns 15..26.
  for (int changed : {48, 47}) {
    SCOPED_TRACE(changed);
    cv::Mat left = zero.clone(), motion;
    int n = 0;
    // This fills the window row by row and stops after `changed` pixels. It skips the centre so
    // that only its neighbours decide the result.
    for (int y = 16; y <= 35 && n < changed; ++y)
      for (int x = 15; x <= 26 && n < changed; ++x)
        if (!(y == 25 && x == 20)) {
          left.at<uchar>(y, x) = 10;
          ++n;
        }
    of.calcMotion(left, zero, zero, zero, motion);
    // 255 marks a moving pixel. A change too sparse for its window leaves the pixel at 0 here.
    EXPECT_EQ(motion.at<uchar>(25, 20), changed >= 48 ? 255 : 0);
  }
  // Changes in the right image count too; a lone change in a quiet area is 1.
  {
    cv::Mat right = zero.clone(), motion;
    right.at<uchar>(25, 20) = 200;
    of.calcMotion(zero, right, zero, zero, motion);
    // A changed pixel in a quiet window gets 1 rather than 255, and no other pixel becomes
    // nonzero.
    EXPECT_EQ(motion.at<uchar>(25, 20), 1);
    EXPECT_EQ(cv::countNonZero(motion), 1);
  }
  // Row 0 and column 0 are never counted.
  {
    cv::Mat left = zero.clone(), motion;
    left.row(0).setTo(50);
    left.col(0).setTo(50);
    of.calcMotion(left, zero, zero, zero, motion);
    // Pixel (0, 1) changed, so it gets 1, yet no pixel anywhere reaches 255.
    EXPECT_EQ(motion.at<uchar>(0, 1), 1);
    EXPECT_EQ(cv::countNonZero(motion == 255), 0);
  }
  // One pixel high or wide: every window is empty and every byte moves.
  for (cv::Size thin : {cv::Size(30, 1), cv::Size(1, 30)}) {
    cv::Mat z(thin, CV_8UC1, cv::Scalar(0));
    cv::Mat motion;
    of.calcMotion(z, z, z, z, motion);
    // Thirty pixels in a single row or column: all 30 become 255 even though nothing changed.
    EXPECT_EQ(cv::countNonZero(motion == 255), 30);
  }
}

TEST(LensPairFlow, ForwardBackwardCheckFillsInconsistentPixels) {
  OpticalFlow of;
  const cv::Size size(40, 30);
  // Flows of (2, 0) and (-2, 0) point at each other, so every pixel passes the check.
  cv::Mat lr(size, CV_32FC2, cv::Scalar(2, 0)), rl(size, CV_32FC2, cv::Scalar(-2, 0));
  const cv::Mat consistent = lr.clone();
  of.optimizeFlow(lr, rl, cv::Mat(), cv::Mat());
  EXPECT_EQ(cv::norm(lr, consistent, cv::NORM_INF), 0.0);  // nothing to fill

  // A 3 by 3 block set to (9, 9) fails the check and must be refilled close to (2, 0).
  lr(cv::Rect(10, 10, 3, 3)).setTo(cv::Scalar(9, 9));
  of.optimizeFlow(lr, rl, cv::Mat(), cv::Mat());
  EXPECT_LT(cv::norm(lr, consistent, cv::NORM_INF), 0.5);

  // Masks without holes make one level; masks without any valid pixel are left alone.
  std::vector<cv::Mat> flows, masks;
  cv::Mat full(size, CV_8UC1, cv::Scalar(255));
  // An all-valid mask has no holes to fill, so down returns an empty matrix and buildDown stops at
  // a single level.
  EXPECT_TRUE(orv::down(lr, full).empty());
  orv::buildDown(lr, full, flows, masks);
  EXPECT_EQ(flows.size(), 1u);
  orv::buildDown(lr, cv::Mat::zeros(size, CV_8UC1), flows, masks);
  EXPECT_EQ(flows.size(), 1u);

  // Halving averages the valid pixels of each block.
  cv::Mat f = (cv::Mat_<cv::Vec2f>(1, 3) << cv::Vec2f(1, 1), cv::Vec2f(3, 5), cv::Vec2f(7, 7));
  cv::Mat m = (cv::Mat_<uchar>(1, 3) << 255, 255, 0);
  const cv::Mat half = orv::down(f, m);
  ASSERT_EQ(half.size(), cv::Size(2, 1));
  EXPECT_EQ(half.at<cv::Vec2f>(0, 0), cv::Vec2f(2, 3));
  EXPECT_EQ(m.at<uchar>(0, 0), 255);
  EXPECT_EQ(m.at<uchar>(0, 1), 0);
}

}  // namespace
