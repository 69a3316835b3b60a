// The GPU lens-pair flow driver against the CPU driver on the same strips, and against its own
// steps replayed one by one with the GPU primitives and the CPU dense inverse search.

#include <gtest/gtest.h>

#include <thread>

#include <opencv2/imgproc.hpp>

#include "../optflow_cpu/FlowImages.h"
#include "Cuda/OpticalFlow/CudaOptFlow.h"
#include "Cuda/OpticalFlow/CudaOptFlowCu.h"
#include "Cuda/OpticalFlow/CudaOpticalFlow.h"
#include "OpticalFlow/OpticalFlow.h"
#include "OpticalFlow/dis_flow.h"
#include "mat_checks.h"

namespace {

using orv::OpticalFlow;
using orv::cuda_opticalflow::CudaOpticalFlow;
namespace gpu = orv::gpu;
namespace cof = orv::cuda_optflow;
using namespace flowtest;

constexpr auto DIS = orv::OPTFLOWTYPE_DIS;
constexpr auto SWEEP = orv::OPTFLOWTYPE_SWEEP;

gpu::GpuMat up(const cv::Mat& m) { return gpu::GpuMat(m); }
using orv_test::download;
double maxDiff(const cv::Mat& a, const cv::Mat& b) {
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(a.type(), b.type());
  if (a.size() != b.size() || a.type() != b.type()) return 1e30;
  return cv::norm(a.reshape(1), b.reshape(1), cv::NORM_INF);
}
double meanDiff(const cv::Mat& a, const cv::Mat& b) {
  return cv::norm(a.reshape(1), b.reshape(1), cv::NORM_L1) / double(a.total() * a.channels());
}
cv::Point2f shiftOf(float dx) { return cv::Point2f(dx, 0); }

// The driver's blur, replayed with the same primitive and kernel.
gpu::GpuMat gpuBlur(const CudaOpticalFlow& of, const gpu::GpuMat& src) {
  gpu::GpuMat dst;
  gpu::Stream stream;
  cof::GaussianBlurWidthKernel(src, dst, of.blurKernel, of.blurKernel, 4, stream);
  stream.waitForCompletion();
  return dst;
}
cv::Mat cpuBlur(const cv::Mat& grey) {
  cv::Mat out;
  cv::GaussianBlur(grey, out, cv::Size(5, 5), 0.8f, 0);
  return out;
}

// A strip pair whose right image shows the left one moved by (dx, 0).
struct Strips {
  cv::Mat left, right;
  explicit Strips(float dx, int width = 64, int height = 160) { shiftedPair(width, height, dx, 0.f, left, right); }
};

cv::Mat hostDis(const cv::Mat& from, const cv::Mat& to, cv::Mat flow, const cv::Mat& mask) {
  cv::orvOptflow::createOptFlow_DIS(2)->calc(from, to, flow, mask);
  return flow;
}

TEST(CudaLensPairFlow, BlurMatchesTheCpuDriversBlurToOneGreyLevel) {
  // The GPU passes round to 8 bits in between; OpenCV's 8-bit blur rounds once.
  const Strips s(2.f);
  CudaOpticalFlow of;
  EXPECT_EQ(of.blurKernel.rows, 5);
  EXPECT_EQ(of.blurKernel.cols, 1);
  EXPECT_EQ(of.blurKernel.type(), CV_32F);
  const cv::Mat g = download(gpuBlur(of, up(s.left))), c = cpuBlur(s.left);
  EXPECT_LE(maxDiff(g, c), 1.0);
}

TEST(CudaLensPairFlow, SingleImageDisIgnoresTheEnteringFlowsAndTracksTheCpuDriver) {
  const Strips s(2.f);
  const gpu::GpuMat left = up(s.left), right = up(s.right);
  CudaOpticalFlow of;
  // Replayed: three passes of the CPU dense inverse search on the GPU-blurred strips, starting
  // from zero flow.
  const cv::Mat bl = download(gpuBlur(of, left)), br = download(gpuBlur(of, right));
  cv::Mat expLR, expRL;
  for (int pass = 0; pass < 3; pass++) {
    cv::orvOptflow::createOptFlow_DIS(2)->calc(bl, br, expLR);
    cv::orvOptflow::createOptFlow_DIS(2)->calc(br, bl, expRL);
  }
  // The CPU driver, whose three passes start from zero flow too when its flows enter empty.
  cv::Mat cpuLR, cpuRL;
  OpticalFlow().calcOptFlow(s.left.clone(), s.right.clone(), cpuLR, cpuRL, 0, DIS);

  for (const cv::Scalar& entering : {cv::Scalar(0, 0), cv::Scalar(3, -4)}) {
    SCOPED_TRACE(entering[1]);
    gpu::GpuMat flowLR = up(cv::Mat(s.left.size(), CV_32FC2, entering)), flowRL;
    of.calcOptFlow(left, right, flowLR, flowRL, 0, DIS);
    const cv::Mat lr = download(flowLR), rl = download(flowRL);
    EXPECT_EQ(maxDiff(lr, expLR), 0.0);
    EXPECT_EQ(maxDiff(rl, expRL), 0.0);
    // The blurs differ by a grey level here and there.
    EXPECT_LT(maxDiff(lr, cpuLR), 0.1);
    EXPECT_LT(maxDiff(rl, cpuRL), 0.1);
    EXPECT_LT(meanDiff(lr, cpuLR), 0.005);
    EXPECT_LT(meanDiff(rl, cpuRL), 0.005);
    EXPECT_LT(flowError(lr, 12, [](int, int) { return shiftOf(2); }).mean, 0.15);
    EXPECT_LT(flowError(rl, 12, [](int, int) { return shiftOf(-2); }).mean, 0.15);
  }
  // The inputs are left as they were.
  EXPECT_EQ(maxDiff(download(left), s.left), 0.0);
  EXPECT_EQ(maxDiff(download(right), s.right), 0.0);
}

TEST(CudaLensPairFlow, FlowsLandInTheStorageOfViews) {
  // The seamless blender hands in views of its lens-stacked flow images.
  const Strips s(1.5f);
  const cv::Size size = s.left.size();
  gpu::GpuMat stackLR = up(cv::Mat::zeros(size.height * 3, size.width, CV_32FC2));
  gpu::GpuMat stackRL = up(cv::Mat::zeros(size.height * 3, size.width, CV_32FC2));
  for (orv::OPTFLOWTYPE type : {DIS, SWEEP}) {
    SCOPED_TRACE(type);
    gpu::GpuMat viewLR = stackLR.rowRange(size.height, 2 * size.height);
    gpu::GpuMat viewRL = stackRL.rowRange(size.height, 2 * size.height);
    const uchar* before = viewLR.data;
    CudaOpticalFlow of;
    of.calcFrameOptFlow(up(s.left), up(s.right), viewLR, viewRL, 1, type);
    of.calcFrameOptFlow(up(s.left), up(s.right), viewLR, viewRL, 1, type);
    EXPECT_EQ(viewLR.data, before);
    const cv::Mat lr = download(stackLR), rl = download(stackRL);
    EXPECT_LT(flowError(lr.rowRange(size.height, 2 * size.height), 12, [](int, int) { return shiftOf(1.5f); }).mean,
              0.2);
    EXPECT_LT(flowError(rl.rowRange(size.height, 2 * size.height), 12, [](int, int) { return shiftOf(-1.5f); }).mean,
              0.2);
    EXPECT_EQ(cv::countNonZero(lr.rowRange(0, size.height).reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(rl.rowRange(2 * size.height, 3 * size.height).reshape(1)), 0);
  }
}

TEST(CudaLensPairFlow, SingleImageSweepIsOneGpuFlowObjectOnTheBlurredStrips) {
  const Strips s(2.f);
  const gpu::GpuMat left = up(s.left), right = up(s.right);
  CudaOpticalFlow of;
  gpu::GpuMat flowLR, flowRL;
  of.calcOptFlow(left, right, flowLR, flowRL, 0, SWEEP);

  orv::cuda_opticalflow::OptFlow replay;
  gpu::GpuMat lr, rl;
  const gpu::GpuMat bl = gpuBlur(of, left), br = gpuBlur(of, right);
  replay.calc(bl, br, lr, gpu::GpuMat());
  replay.calc(br, bl, rl, gpu::GpuMat());
  EXPECT_EQ(maxDiff(download(flowLR), download(lr)), 0.0);
  EXPECT_EQ(maxDiff(download(flowRL), download(rl)), 0.0);

  // Against the CPU driver: another implementation of the same method.
  cv::Mat cpuLR, cpuRL;
  OpticalFlow().calcOptFlow(s.left.clone(), s.right.clone(), cpuLR, cpuRL, 0, SWEEP);
  for (const cv::Mat& f : {download(flowLR), cpuLR})
    EXPECT_LT(flowError(f, 12, [](int, int) { return shiftOf(2); }).mean, 0.2);
  for (const cv::Mat& f : {download(flowRL), cpuRL})
    EXPECT_LT(flowError(f, 12, [](int, int) { return shiftOf(-2); }).mean, 0.2);
  EXPECT_LT(meanDiff(download(flowLR), cpuLR), 0.2);
  EXPECT_LT(meanDiff(download(flowRL), cpuRL), 0.2);
  EXPECT_EQ(maxDiff(download(left), s.left), 0.0);
}

TEST(CudaLensPairFlow, UnknownTypeOnSingleImagesChangesNothing) {
  const Strips s(1.f);
  const cv::Mat entering(s.left.size(), CV_32FC2, cv::Scalar(3, 4));
  gpu::GpuMat flowLR = up(entering), flowRL;
  CudaOpticalFlow().calcOptFlow(up(s.left), up(s.right), flowLR, flowRL, 0, static_cast<orv::OPTFLOWTYPE>(2));
  EXPECT_EQ(maxDiff(download(flowLR), entering), 0.0);
  EXPECT_TRUE(flowRL.empty());
}

// Frame 1: both halves moved by 2. Frame 2: the top half moves by 4, the bottom half does not
// change, so it keeps last frame's flow.
struct Video {
  Strips a{2.f}, b{4.f};
  cv::Mat left2, right2;
  Video() {
    left2 = a.left.clone();
    right2 = a.right.clone();
    b.right.rowRange(0, 80).copyTo(right2.rowRange(0, 80));
  }
};

TEST(CudaLensPairFlow, DisVideoFollowsItsStepsAndTracksTheCpuDriver) {
  const Video v;
  CudaOpticalFlow of;
  const gpu::GpuMat l1 = up(v.a.left), r1 = up(v.a.right);
  gpu::GpuMat flowLR, flowRL;
  of.calcFrameOptFlow(l1, r1, flowLR, flowRL, 3, DIS);

  // First frame: a single-image call; the references are copies of the unblurred strips.
  gpu::GpuMat singleLR, singleRL;
  CudaOpticalFlow().calcOptFlow(l1, r1, singleLR, singleRL, 3, DIS);
  EXPECT_EQ(maxDiff(download(flowLR), download(singleLR)), 0.0);
  EXPECT_EQ(maxDiff(download(flowRL), download(singleRL)), 0.0);
  EXPECT_EQ(maxDiff(download(of.prevLeft[3]), v.a.left), 0.0);
  EXPECT_EQ(maxDiff(download(of.prevRight[3]), v.a.right), 0.0);
  EXPECT_NE(of.prevLeft[3].data, l1.data);
  EXPECT_NE(of.prevRight[3].data, r1.data);
  EXPECT_TRUE(of.prevLeft[2].empty());
  const cv::Mat prevLR = download(flowLR), prevRL = download(flowRL);

  // Second frame, replayed: mask of the blurred strips against the unblurred references (the
  // CPU driver's integer form), then one mask-guided pass from last frame's flows.
  const gpu::GpuMat l2 = up(v.left2), r2 = up(v.right2);
  const cv::Mat bl = download(gpuBlur(of, l2)), br = download(gpuBlur(of, r2));
  cv::Mat refL = v.a.left.clone(), refR = v.a.right.clone(), motion;
  OpticalFlow().calcMotion(bl, br, refL, refR, motion);
  const cv::Mat expLR = hostDis(bl, br, prevLR.clone(), motion);
  const cv::Mat expRL = hostDis(br, bl, prevRL.clone(), motion);

  of.calcFrameOptFlow(l2, r2, flowLR, flowRL, 3, DIS);
  const cv::Mat lr = download(flowLR), rl = download(flowRL);
  EXPECT_EQ(maxDiff(lr, expLR), 0.0);
  EXPECT_EQ(maxDiff(rl, expRL), 0.0);
  // References: 0.7 of the unblurred strip plus 0.3 of the blurred one, rounded.
  cv::Mat expRef;
  cv::addWeighted(v.a.left, 0.7f, bl, 0.3f, 0.0, expRef);
  EXPECT_LE(maxDiff(download(of.prevLeft[3]), expRef), 1.0);
  cv::addWeighted(v.a.right, 0.7f, br, 0.3f, 0.0, expRef);
  EXPECT_LE(maxDiff(download(of.prevRight[3]), expRef), 1.0);

  // The CPU driver on the same frames: its references start blurred, so its masks differ at
  // edges; both follow the moving top and keep the still bottom.
  OpticalFlow cpu;
  cv::Mat cpuLR, cpuRL;
  cpu.calcFrameOptFlow(v.a.left.clone(), v.a.right.clone(), cpuLR, cpuRL, 3, DIS);
  cpu.calcFrameOptFlow(v.left2.clone(), v.right2.clone(), cpuLR, cpuRL, 3, DIS);
  for (const cv::Mat& f : {lr, cpuLR}) {
    EXPECT_LT(flowError(f.rowRange(0, 60), 12, [](int, int) { return shiftOf(4); }).mean, 0.25);
    EXPECT_LT(flowError(f.rowRange(110, 160), 12, [](int, int) { return shiftOf(2); }).mean, 0.15);
  }
  EXPECT_LT(meanDiff(lr.rowRange(110, 160), cpuLR.rowRange(110, 160)), 0.1);
  EXPECT_LT(meanDiff(rl.rowRange(110, 160), cpuRL.rowRange(110, 160)), 0.1);
}

TEST(CudaLensPairFlow, SweepVideoFollowsItsSteps) {
  const Video v;
  for (int type : {0, 2}) {  // values outside the enumeration take the patch-match path
    SCOPED_TRACE(type);
    CudaOpticalFlow of;
    const gpu::GpuMat l1 = up(v.a.left), r1 = up(v.a.right);
    gpu::GpuMat flowLR, flowRL;
    of.calcFrameOptFlow(l1, r1, flowLR, flowRL, 0, static_cast<orv::OPTFLOWTYPE>(type));

    // First frame: once-blurred references, flows from twice-blurred strips.
    const gpu::GpuMat bl1 = gpuBlur(of, l1), br1 = gpuBlur(of, r1);
    EXPECT_EQ(maxDiff(download(of.prevLeft[0]), download(bl1)), 0.0);
    EXPECT_EQ(maxDiff(download(of.prevRight[0]), download(br1)), 0.0);
    gpu::GpuMat expLR, expRL;
    {
      orv::cuda_opticalflow::OptFlow replay;
      const gpu::GpuMat bbl = gpuBlur(of, bl1), bbr = gpuBlur(of, br1);
      replay.calc(bbl, bbr, expLR, gpu::GpuMat());
      replay.calc(bbr, bbl, expRL, gpu::GpuMat());
    }
    EXPECT_EQ(maxDiff(download(flowLR), download(expLR)), 0.0);
    EXPECT_EQ(maxDiff(download(flowRL), download(expRL)), 0.0);
    EXPECT_LT(flowError(download(flowLR), 12, [](int, int) { return shiftOf(2); }).mean, 0.2);

    // Second frame, replayed: GPU mask, reference update, then sweep flag 1 with the mask.
    const gpu::GpuMat l2 = up(v.left2), r2 = up(v.right2);
    const gpu::GpuMat bl2 = gpuBlur(of, l2), br2 = gpuBlur(of, r2);
    gpu::GpuMat refL = bl1.clone(), refR = br1.clone(), motion;
    cof::calcMotion(bl2, br2, refL, refR, motion, 10, 0.2f);
    cof::multiplyAlpha(refL, bl2, refL, 0.7f, 0.3f);
    cof::multiplyAlpha(refR, br2, refR, 0.7f, 0.3f);
    {
      orv::cuda_opticalflow::OptFlow replay;
      replay.setSweepFlag(1);
      replay.calc(bl2, br2, expLR, motion);
      replay.calc(br2, bl2, expRL, motion);
    }
    of.calcFrameOptFlow(l2, r2, flowLR, flowRL, 0, static_cast<orv::OPTFLOWTYPE>(type));
    EXPECT_EQ(maxDiff(download(flowLR), download(expLR)), 0.0);
    EXPECT_EQ(maxDiff(download(flowRL), download(expRL)), 0.0);
    EXPECT_EQ(maxDiff(download(of.prevLeft[0]), download(refL)), 0.0);
    EXPECT_EQ(maxDiff(download(of.prevRight[0]), download(refR)), 0.0);
    const cv::Mat lr = download(flowLR);
    EXPECT_LT(flowError(lr.rowRange(0, 60), 12, [](int, int) { return shiftOf(4); }).mean, 0.3);
    EXPECT_LT(flowError(lr.rowRange(110, 160), 12, [](int, int) { return shiftOf(2); }).mean, 0.2);
  }
}

TEST(CudaLensPairFlow, RunningReferencesBlendSevenToThreeAsOnTheCpu) {
  for (orv::OPTFLOWTYPE type : {DIS, SWEEP}) {
    SCOPED_TRACE(type);
    CudaOpticalFlow gpuOf;
    OpticalFlow cpuOf;
    const cv::Size size(64, 96);
    gpu::GpuMat flowLR, flowRL;
    cv::Mat cpuLR, cpuRL;
    for (const int value : {100, 200, 200, 0}) {  // flat strips: the blur keeps their value
      const cv::Mat strip(size, CV_8UC1, cv::Scalar(value));
      gpuOf.calcFrameOptFlow(up(strip), up(strip), flowLR, flowRL, 2, type);
      cpuOf.calcFrameOptFlow(strip.clone(), strip.clone(), cpuLR, cpuRL, 2, type);
      EXPECT_EQ(maxDiff(download(gpuOf.prevLeft[2]), cpuOf.prevLeft[2]), 0.0) << value;
      EXPECT_EQ(maxDiff(download(gpuOf.prevRight[2]), cpuOf.prevRight[2]), 0.0) << value;
    }
    EXPECT_EQ(download(gpuOf.prevLeft[2]).at<uchar>(40, 30), 106);
  }
}

TEST(CudaLensPairFlow, ResetAndSetNumsStartEveryPairOver) {
  const Strips s(1.f, 64, 96);
  CudaOpticalFlow of;
  gpu::GpuMat flowLR, flowRL;
  for (int i = 0; i < 6; i++) of.calcFrameOptFlow(up(s.left), up(s.right), flowLR, flowRL, i, DIS);
  for (int i = 0; i < 6; i++) EXPECT_FALSE(of.prevLeft[i].empty());
  of.resetFrameOptFlow();
  ASSERT_EQ(of.prevLeft.size(), 6u);
  ASSERT_EQ(of.nums, 6);
  for (int i = 0; i < 6; i++) EXPECT_TRUE(of.prevLeft[i].empty() && of.prevRight[i].empty());
  const gpu::GpuMat l = up(s.left), r = up(s.right);
  of.calcFrameOptFlow(l, r, flowLR, flowRL, 5, DIS);
  EXPECT_EQ(maxDiff(download(of.prevLeft[5]), s.left), 0.0);  // the first-frame branch: unblurred
  of.setNums(4);
  EXPECT_EQ(of.prevLeft.size(), 4u);
  EXPECT_EQ(of.prevRight.size(), 4u);
  EXPECT_TRUE(of.prevLeft[3].empty());
}

TEST(CudaLensPairFlow, StripsWrittenOverForTheNextFrameGiveTheFlowsOfFreshStrips) {
  // The seamless blender writes each frame's strips into the images of the last one.
  const Strips frames[4] = {Strips(1.f, 64, 96), Strips(2.f, 64, 96), Strips(3.f, 64, 96), Strips(1.5f, 64, 96)};
  for (orv::OPTFLOWTYPE type : {DIS, SWEEP}) {
    SCOPED_TRACE(type);
    CudaOpticalFlow fresh, reused;
    gpu::GpuMat freshLR, freshRL, reusedLR, reusedRL;
    gpu::GpuMat left, right;
    for (const Strips& f : frames) {
      fresh.calcFrameOptFlow(up(f.left), up(f.right), freshLR, freshRL, 1, type);
      left.upload(f.left);
      right.upload(f.right);
      reused.calcFrameOptFlow(left, right, reusedLR, reusedRL, 1, type);
      EXPECT_EQ(maxDiff(download(reusedLR), download(freshLR)), 0.0);
      EXPECT_EQ(maxDiff(download(reusedRL), download(freshRL)), 0.0);
      EXPECT_EQ(maxDiff(download(reused.prevLeft[1]), download(fresh.prevLeft[1])), 0.0);
      EXPECT_EQ(maxDiff(download(reused.prevRight[1]), download(fresh.prevRight[1])), 0.0);
    }
  }
}

TEST(CudaLensPairFlow, ResizedStripsStartThePairOver) {
  for (orv::OPTFLOWTYPE type : {DIS, SWEEP}) {
    SCOPED_TRACE(type);
    CudaOpticalFlow of;
    gpu::GpuMat flowLR, flowRL;
    const Strips a(1.f, 64, 128), b(1.f, 48, 96);
    of.calcFrameOptFlow(up(a.left), up(a.right), flowLR, flowRL, 0, type);
    of.calcFrameOptFlow(up(b.left), up(b.right), flowLR, flowRL, 0, type);
    EXPECT_EQ(of.prevLeft[0].size(), b.left.size());
    EXPECT_EQ(flowLR.size(), b.left.size());
    EXPECT_LT(flowError(download(flowLR), 12, [](int, int) { return shiftOf(1); }).mean, 0.2);
  }
}

TEST(CudaLensPairFlow, PairsRunAtTheSameTimeAsOneAfterTheOther) {
  // The seamless blender runs one worker per lens pair on one driver.
  const Strips s[2] = {Strips(1.f, 64, 96), Strips(2.5f, 64, 96)};
  for (orv::OPTFLOWTYPE type : {DIS, SWEEP}) {
    SCOPED_TRACE(type);
    auto run = [&](CudaOpticalFlow& of, int i, gpu::GpuMat& lr, gpu::GpuMat& rl) {
      for (int frame = 0; frame < 2; frame++) of.calcFrameOptFlow(up(s[i].left), up(s[i].right), lr, rl, i, type);
    };
    CudaOpticalFlow sequential, parallel;
    gpu::GpuMat seq[2][2], par[2][2];
    for (int i = 0; i < 2; i++) run(sequential, i, seq[i][0], seq[i][1]);
    std::thread t0([&] { run(parallel, 0, par[0][0], par[0][1]); });
    std::thread t1([&] { run(parallel, 1, par[1][0], par[1][1]); });
    t0.join();
    t1.join();
    for (int i = 0; i < 2; i++)
      for (int d = 0; d < 2; d++) EXPECT_EQ(maxDiff(download(seq[i][d]), download(par[i][d])), 0.0);
  }
}

TEST(CudaLensPairFlow, BadInputsGiveAnErrorAndChangeNothing) {
  const Strips s(1.f, 64, 96);
  CudaOpticalFlow of;
  const cv::Mat entering(s.left.size(), CV_32FC2, cv::Scalar(1, 2));
  gpu::GpuMat flowLR = up(entering), flowRL = up(entering);
  cv::Mat wide;
  s.left.convertTo(wide, CV_32F);
  for (orv::OPTFLOWTYPE type : {DIS, SWEEP}) {
    EXPECT_THROW(of.calcOptFlow(up(wide), up(wide), flowLR, flowRL, 0, type), cv::Exception);
    EXPECT_THROW(of.calcFrameOptFlow(up(wide), up(wide), flowLR, flowRL, 0, type), cv::Exception);
    EXPECT_THROW(of.calcOptFlow(up(s.left), up(s.right.rowRange(0, 90)), flowLR, flowRL, 0, type),
                 cv::Exception);
  }
  EXPECT_EQ(maxDiff(download(flowLR), entering), 0.0);
  EXPECT_TRUE(of.prevLeft[0].empty());

  // A later DIS frame needs last frame's flows: an empty one is rejected after both workers end.
  of.calcFrameOptFlow(up(s.left), up(s.right), flowLR, flowRL, 0, DIS);
  gpu::GpuMat none;
  EXPECT_THROW(of.calcFrameOptFlow(up(s.left), up(s.right), none, flowRL, 0, DIS), cv::Exception);
}

// A shift of a sixth of the strip width, as between neighbouring lenses with strong parallax:
// the GPU driver recovers it as the CPU driver does from the zero flows the CPU blender hands in.
// (Near the search's range, whether a shift like this is found depends on the strips and on where
// the passes start, for both drivers alike.)
TEST(CudaLensPairFlow, SingleImageDisRecoversALargeShiftAsTheCpuDriverDoes) {
  constexpr int w = 216, h = 600, dx = 36;
  cv::Mat wide(h, w + 80, CV_32F);
  cv::RNG rng(1);
  rng.fill(wide, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(wide, wide, cv::Size(0, 0), 6.0);
  cv::normalize(wide, wide, 20, 235, cv::NORM_MINMAX);
  wide.convertTo(wide, CV_8U);
  // Pixel x of the left strip is pixel x + dx of the right one.
  const cv::Mat left = wide(cv::Rect(40, 0, w, h)).clone(), right = wide(cv::Rect(40 - dx, 0, w, h)).clone();
  cv::Mat cpuLR(left.size(), CV_32FC2, cv::Scalar(0, 0)), cpuRL = cpuLR.clone();
  OpticalFlow().calcOptFlow(left.clone(), right.clone(), cpuLR, cpuRL, 0, DIS);
  CudaOpticalFlow of;
  gpu::GpuMat flowLR, flowRL;
  of.calcOptFlow(up(left), up(right), flowLR, flowRL, 0, DIS);
  const cv::Mat lr = download(flowLR), rl = download(flowRL);
  const auto shift = [](float x) { return [x](int, int) { return shiftOf(x); }; };
  const cv::Rect seen(40, 40, w - 80, h - 80);
  EXPECT_LT(flowError(cpuLR(seen), 0, shift(dx)).mean, 0.1);
  EXPECT_LT(flowError(lr(seen), 0, shift(dx)).mean, 0.1);
  EXPECT_LT(meanDiff(lr(seen), cpuLR(seen)), 0.1);
  // The reverse flow, over the part of the right strip that the left one shows.
  const cv::Rect seenRL(dx + 40, 40, w - dx - 80, h - 80);
  EXPECT_LT(flowError(rl(seenRL), 0, shift(-dx)).mean, 0.5);
  EXPECT_LT(meanDiff(rl(seenRL), cpuRL(seenRL)), 0.5);
}

TEST(CudaLensPairFlowDeathTest, PairIndexAndChannelsAreChecked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Strips s(1.f, 64, 96);
  CudaOpticalFlow of;
  of.setNums(4);
  gpu::GpuMat flowLR, flowRL;
  const gpu::GpuMat l = up(s.left), r = up(s.right);
  of.calcOptFlow(l, r, flowLR, flowRL, 3, DIS);
  EXPECT_DEATH(of.calcOptFlow(l, r, flowLR, flowRL, 4, DIS), "index >= 0 && index < nums");
  EXPECT_DEATH(of.calcFrameOptFlow(l, r, flowLR, flowRL, -1, DIS), "index >= 0 && index < nums");
  cv::Mat colour;
  cv::cvtColor(s.right, colour, cv::COLOR_GRAY2BGR);
  EXPECT_DEATH(of.calcOptFlow(l, up(colour), flowLR, flowRL, 0, DIS), "left_.channels\\(\\) == right_.channels\\(\\)");
  EXPECT_DEATH(of.calcFrameOptFlow(l, up(colour), flowLR, flowRL, 0, SWEEP),
               "left_.channels\\(\\) == right_.channels\\(\\)");
}

}  // namespace
