#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "FlowImages.h"
#include "OpticalFlow/dis_flow.h"

namespace {

using cv::orvOptflow::createOptFlow_DIS;
using namespace flowtest;

// Runs OpenCV's parallel loops on a given number of threads for one scope.
class ThreadCount {
 public:
  explicit ThreadCount(int n) : saved_(cv::getNumThreads()) { cv::setNumThreads(n); }
  ~ThreadCount() { cv::setNumThreads(saved_); }

 private:
  int saved_;
};

TEST(DisFlow, PresetsSetTheirParameters) {
  struct Case {
    int preset, finest, stride, descent, refinement;
  };
  for (const Case& c : {Case{0, 2, 4, 12, 0}, Case{1, 2, 4, 16, 5}, Case{2, 1, 3, 25, 5},
                        Case{7, 2, 4, 16, 5}, Case{-1, 2, 4, 16, 5}}) {
    SCOPED_TRACE(c.preset);
    auto dis = createOptFlow_DIS(c.preset);
    EXPECT_EQ(dis->getPatchSize(), 8);
    EXPECT_EQ(dis->getFinestScale(), c.finest);
    EXPECT_EQ(dis->getPatchStride(), c.stride);
    EXPECT_EQ(dis->getGradientDescentIterations(), c.descent);
    EXPECT_EQ(dis->getVariationalRefinementIterations(), c.refinement);
    EXPECT_FLOAT_EQ(dis->getVariationalRefinementAlpha(), 20.f);
    EXPECT_FLOAT_EQ(dis->getVariationalRefinementGamma(), 10.f);
    EXPECT_FLOAT_EQ(dis->getVariationalRefinementDelta(), 5.f);
    EXPECT_TRUE(dis->getUseMeanNormalization());
    EXPECT_TRUE(dis->getUseSpatialPropagation());
  }
}

// Known displacements on a strip shaped like the blender's overlap strips.
TEST(DisFlow, RecoversKnownShifts) {
  struct Case {
    float dx, dy;
    int preset, width;
  };
  // Presets 0 and 1 work from quarter size and need at least 91 columns.
  for (const Case& c : {Case{2.5f, -1.25f, 2, 72}, Case{3.f, 0.f, 2, 72}, Case{-1.75f, 0.5f, 2, 72},
                        Case{0.f, 0.f, 2, 72}, Case{1.5f, 1.f, 0, 96}, Case{1.5f, 1.f, 1, 96}}) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " preset " << c.preset);
    cv::Mat I0, I1, flow;
    shiftedPair(c.width, 300, c.dx, c.dy, I0, I1);
    createOptFlow_DIS(c.preset)->calc(I0, I1, flow);
    ASSERT_EQ(flow.type(), CV_32FC2);
    ASSERT_EQ(flow.size(), I0.size());
    const FlowError e = flowError(flow, 12, [&](int, int) { return cv::Point2f(c.dx, c.dy); });
    EXPECT_LT(e.mean, 0.1);
    EXPECT_LT(e.max, 0.5);
  }
}

TEST(DisFlow, RecoversASmoothWarp) {
  // Pixel (x, y) of I0 shows the texture at (x + u, y + v), which is pixel (x + u, y + v) of I1.
  const int W = 72, H = 300;
  auto uv = [&](float x, float y) {
    return cv::Point2f(2.f + 1.5f * std::sin(6.2831853f * y / H), 0.75f * std::cos(6.2831853f * x / W));
  };
  const cv::Mat I1 = render(W, H, [](float x, float y) { return cv::Point2f(x, y); });
  const cv::Mat I0 = render(W, H, [&](float x, float y) { return cv::Point2f(x, y) + uv(x, y); });
  cv::Mat flow;
  createOptFlow_DIS(2)->calc(I0, I1, flow);
  const FlowError e = flowError(flow, 12, [&](int x, int y) { return uv(float(x), float(y)); });
  EXPECT_LT(e.mean, 0.15);
  EXPECT_LT(e.max, 0.75);
}

TEST(DisFlow, ForwardAndBackwardFlowsAgree) {
  cv::Mat I0, I1, fwd, bwd;
  shiftedPair(72, 300, 2.25f, -0.5f, I0, I1);
  createOptFlow_DIS(2)->calc(I0, I1, fwd);
  createOptFlow_DIS(2)->calc(I1, I0, bwd);
  double mean = 0;
  const double worst = roundTripError(fwd, bwd, 12, &mean);
  EXPECT_LT(mean, 0.1);
  EXPECT_LT(worst, 0.5);
}

// Same preset, same images, same threads: OpenCV's own dense inverse search.
TEST(DisFlow, MatchesOpenCvDis) {
  struct Case {
    int preset;
    int cvPreset;
  };
  // Landscape images: OpenCV picks the same pyramid depth from the longer side as we do from the
  // width.
  cv::Mat I0, I1;
  shiftedPair(160, 120, 2.5f, -1.25f, I0, I1);
  for (const Case& c : {Case{0, cv::DISOpticalFlow::PRESET_ULTRAFAST},
                        Case{1, cv::DISOpticalFlow::PRESET_FAST},
                        Case{2, cv::DISOpticalFlow::PRESET_MEDIUM}}) {
    SCOPED_TRACE(c.preset);
    cv::Mat ours, theirs;
    createOptFlow_DIS(c.preset)->calc(I0, I1, ours);
    cv::DISOpticalFlow::create(c.cvPreset)->calc(I0, I1, theirs);
    cv::Mat diff;
    cv::absdiff(ours, theirs, diff);
    double maxDiff = 0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &maxDiff);
    const double meanDiff = cv::mean(diff.reshape(1))[0];
    std::printf("preset %d: max |ours - OpenCV| %.3g, mean %.3g\n", c.preset, maxDiff, meanDiff);
    EXPECT_LT(maxDiff, 1e-3);
  }
}

TEST(DisFlow, ResultDoesNotDependOnThreadCount) {
  cv::Mat I0, I1;
  shiftedPair(72, 300, 1.5f, 0.75f, I0, I1);
  for (bool propagation : {true, false}) {
    SCOPED_TRACE(propagation);
    cv::Mat one, many;
    auto dis = createOptFlow_DIS(2);
    dis->setUseSpatialPropagation(propagation);
    {
      ThreadCount t(1);
      dis->calc(I0, I1, one);
    }
    {
      ThreadCount t(8);
      createOptFlow_DIS(2)->calc(I0, I1, many);
      dis->setUseSpatialPropagation(propagation);
      many.release();
      dis->calc(I0, I1, many);
    }
    EXPECT_EQ(cv::norm(one, many, cv::NORM_INF), 0.0);
  }
}

// The flow argument: a usable flow is read and overwritten in place; anything else is replaced.
TEST(DisFlow, IncomingFlowIsReadAndOverwrittenInPlace) {
  cv::Mat I0, I1;
  shiftedPair(72, 300, 2.f, 1.f, I0, I1);
  auto dis = createOptFlow_DIS(2);

  cv::Mat flow(I0.size(), CV_32FC2, cv::Scalar(2.f, 1.f));
  cv::Mat alias = flow;
  const uchar* data = flow.data;
  dis->calc(I0, I1, flow);
  EXPECT_EQ(flow.data, data);
  EXPECT_EQ(alias.data, data);  // every header on the buffer sees the new flow

  // Not a usable flow: replaced, and its content plays no part.
  cv::Mat fromNothing;
  dis->calc(I0, I1, fromNothing);
  for (cv::Mat other : {cv::Mat(I0.size(), CV_32FC1, cv::Scalar(7)),
                        cv::Mat(I0.size(), CV_64FC2, cv::Scalar(7, 7)),
                        cv::Mat(I0.rows, I0.cols + 1, CV_32FC2, cv::Scalar(7, 7))}) {
    dis->calc(I0, I1, other);
    ASSERT_EQ(other.type(), CV_32FC2);
    ASSERT_EQ(other.size(), I0.size());
    EXPECT_EQ(cv::norm(other, fromNothing, cv::NORM_INF), 0.0);
  }

  // Three calls in a row on one matrix, as the lens-pair driver does.
  cv::Mat repeated;
  for (int k = 0; k < 3; ++k) dis->calc(I0, I1, repeated);
  EXPECT_LT(flowError(repeated, 12, [](int, int) { return cv::Point2f(2.f, 1.f); }).mean, 0.1);
}

TEST(DisFlow, WrongIncomingFlowDoesNotStickOnATexturedPair) {
  cv::Mat I0, I1;
  shiftedPair(72, 300, 2.f, 0.f, I0, I1);
  cv::Mat flow(I0.size(), CV_32FC2, cv::Scalar(-3.f, 2.f));
  createOptFlow_DIS(2)->calc(I0, I1, flow);
  EXPECT_LT(flowError(flow, 12, [](int, int) { return cv::Point2f(2.f, 0.f); }).mean, 0.1);
}

TEST(DisFlow, MaskGuidedCalc) {
  cv::Mat I0, I1;
  shiftedPair(72, 300, 2.f, 0.f, I0, I1);
  const cv::Mat previous(I0.size(), CV_32FC2, cv::Scalar(4.f, 1.f));

  // Mask everywhere: the same as the plain form with the same incoming flow.
  {
    cv::Mat plain = previous.clone(), guided = previous.clone();
    createOptFlow_DIS(2)->calc(I0, I1, plain);
    createOptFlow_DIS(2)->calc(I0, I1, guided, cv::Mat(I0.size(), CV_8UC1, cv::Scalar(255)));
    EXPECT_EQ(cv::norm(plain, guided, cv::NORM_INF), 0.0);
  }
  // Top half moving, bottom half still: the top follows the images, the bottom keeps last
  // frame's flow.
  {
    cv::Mat mask(I0.size(), CV_8UC1, cv::Scalar(0));
    mask.rowRange(0, 150).setTo(1);
    cv::Mat flow = previous.clone();
    createOptFlow_DIS(2)->calc(I0, I1, flow, mask);
    const cv::Mat top = flow.rowRange(0, 120), bottom = flow.rowRange(180, 300);
    EXPECT_LT(flowError(top, 12, [](int, int) { return cv::Point2f(2.f, 0.f); }).mean, 0.15);
    EXPECT_LT(flowError(bottom, 12, [](int, int) { return cv::Point2f(4.f, 1.f); }).max, 0.2);
  }
  // The guided form needs last frame's flow and a byte mask of the image size.
  {
    cv::Mat empty;
    EXPECT_THROW(createOptFlow_DIS(2)->calc(I0, I1, empty, cv::Mat(I0.size(), CV_8UC1)),
                 cv::Exception);
    cv::Mat flow = previous.clone();
    EXPECT_THROW(createOptFlow_DIS(2)->calc(I0, I1, flow, cv::Mat(10, 10, CV_8UC1)),
                 cv::Exception);
  }
}

TEST(DisFlow, PreconditionsThrowBeforeAnythingChanges) {
  cv::Mat I0, I1;
  shiftedPair(72, 120, 1.f, 0.f, I0, I1);
  const cv::Mat big(240, 144, CV_8UC1, cv::Scalar(9));
  struct Case {
    cv::Mat a, b;
    const char* message;
  };
  const Case cases[] = {
      {cv::Mat(), I1, "!I0.empty() && I0.depth() == 0 && I0.channels() == 1"},
      {cv::Mat(I0.size(), CV_8UC3), I1, "!I0.empty() && I0.depth() == 0 && I0.channels() == 1"},
      {I0, cv::Mat(I0.size(), CV_16UC1), "!I1.empty() && I1.depth() == 0 && I1.channels() == 1"},
      {I0, cv::Mat(), "!I1.empty() && I1.depth() == 0 && I1.channels() == 1"},
      {I0, I1.rowRange(0, 100), "I0.sameSize(I1)"},
      {big(cv::Rect(0, 0, 72, 120)), I1, "I0.isContinuous()"},
      {I0, big(cv::Rect(10, 10, 72, 120)), "I1.isContinuous()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    for (bool guided : {false, true}) {
      cv::Mat flow(I0.size(), CV_32FC2, cv::Scalar(5.f, 6.f));
      const cv::Mat before = flow.clone();
      try {
        auto dis = createOptFlow_DIS(2);
        if (guided)
          dis->calc(c.a, c.b, flow, cv::Mat(I0.size(), CV_8UC1, cv::Scalar(1)));
        else
          dis->calc(c.a, c.b, flow);
        ADD_FAILURE() << "no exception";
      } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, -215);
        EXPECT_EQ(e.err, c.message);
        EXPECT_EQ(e.func, "calc");
        EXPECT_NE(e.file.find("dis_flow"), std::string::npos);
      }
      EXPECT_EQ(cv::norm(flow, before, cv::NORM_INF), 0.0);
    }
  }
}

TEST(DisFlow, UnsupportedSizesAreRejected) {
  // Too narrow for finest scale 1, and too low for the pyramid its width asks for.
  for (cv::Size size : {cv::Size(40, 100), cv::Size(400, 40)}) {
    SCOPED_TRACE(size);
    cv::Mat I(size, CV_8UC1, cv::Scalar(3)), flow;
    EXPECT_THROW(createOptFlow_DIS(2)->calc(I, I, flow), cv::Exception);
  }
}

TEST(DisFlow, CollectGarbageThenCalcAgain) {
  cv::Mat I0, I1;
  shiftedPair(72, 120, 1.f, 0.5f, I0, I1);
  auto fresh = createOptFlow_DIS(2);
  fresh->collectGarbage();  // before any calc
  cv::Mat a, b;
  auto dis = createOptFlow_DIS(2);
  dis->calc(I0, I1, a);
  dis->collectGarbage();
  dis->calc(I0, I1, b);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
}

}  // namespace
