// The parallel sweep of the GPU patch-match flow (the one the GPU lens-pair driver runs on every
// video frame after the first) against the CPU flow and the CPU driver: a large shift found
// without a previous flow, and a strip of the seamless blender's size whose motion changes in
// the middle of a video.

#include <gtest/gtest.h>

#include "../optflow_cpu/FlowImages.h"
#include "Cuda/OpticalFlow/CudaOptFlow.h"
#include "Cuda/OpticalFlow/CudaOpticalFlow.h"
#include "OpticalFlow/OptFlow.h"
#include "OpticalFlow/OpticalFlow.h"
#include "mat_checks.h"

namespace {

namespace gpu = orv::gpu;
using orv::cuda_opticalflow::CudaOpticalFlow;
using namespace flowtest;

using orv_test::download;

// Share of interior pixels whose flow is more than a pixel off (dx, dy).
double shareOver1(const cv::Mat& flow, int margin, float dx, float dy) {
  int over = 0, n = 0;
  for (int y = margin; y < flow.rows - margin; ++y)
    for (int x = margin; x < flow.cols - margin; ++x, ++n) {
      const cv::Vec2f f = flow.at<cv::Vec2f>(y, x);
      over += std::hypot(f[0] - dx, f[1] - dy) > 1;
    }
  return double(over) / n;
}

TEST(CudaParallelSweep, FindsALargeShiftWithoutAPreviousFlowAsTheCpuFlowDoes) {
  // A fine texture moved by (12.4, 5.2): the coarse levels see little of it, so the shift is
  // found at the fine levels and has to travel across the image within a level's passes.
  const float dx = 12.4f, dy = 5.2f;
  cv::Mat I0, I1;
  noisePair(400, 300, 2, dx, dy, I0, I1);
  const auto truth = [&](int, int) { return cv::Point2f(dx, dy); };
  cv::Mat cpu;
  orv::OptFlow().calc(I0, I1, cpu, cv::Mat());
  orv::cuda_opticalflow::OptFlow parallel;
  parallel.setSweepFlag(1);
  gpu::GpuMat flow;
  parallel.calc(gpu::GpuMat(I0), gpu::GpuMat(I1), flow, gpu::GpuMat());
  const cv::Mat got = download(flow);
  const double cpuError = flowError(cpu, 16, truth).mean, gpuError = flowError(got, 16, truth).mean;
  EXPECT_LT(cpuError, 0.5);
  EXPECT_LE(gpuError, 1.5 * cpuError);
  EXPECT_LE(shareOver1(got, 16, dx, dy), 0.02);
}

TEST(CudaParallelSweep, StripVideoFollowsAMotionChangeAsTheCpuDriverDoes) {
  // A strip pair of the seamless blender's flow size at speed FAST (72 by 570), moving by (2, 0)
  // for two frames and by (6, 1) from then on. Both drivers run the patch-match flow; every
  // frame after the change the GPU driver's error stays within 1.5 times the CPU driver's.
  const int width = 72, height = 570, frames = 4, change = 2;
  orv::OpticalFlow cpu;
  CudaOpticalFlow cuda;
  cv::Mat cpuLR, cpuRL;
  gpu::GpuMat gpuLR, gpuRL;
  for (int frame = 0; frame < frames; ++frame) {
    SCOPED_TRACE(frame);
    const cv::Point2f shift = frame < change ? cv::Point2f(2, 0) : cv::Point2f(6, 1);
    cv::Mat left, right;
    noisePair(width, height, 1, shift.x, shift.y, left, right);
    cuda.calcFrameOptFlow(gpu::GpuMat(left), gpu::GpuMat(right), gpuLR, gpuRL, 0, orv::OPTFLOWTYPE_SWEEP);
    cpu.calcFrameOptFlow(left.clone(), right.clone(), cpuLR, cpuRL, 0, orv::OPTFLOWTYPE_SWEEP);
    const auto lr = [&](int, int) { return shift; };
    const auto rl = [&](int, int) { return -shift; };
    const double cpuErrorLR = flowError(cpuLR, 12, lr).mean, cpuErrorRL = flowError(cpuRL, 12, rl).mean;
    EXPECT_LT(cpuErrorLR, 0.2);
    EXPECT_LT(cpuErrorRL, 0.2);
    EXPECT_LE(flowError(download(gpuLR), 12, lr).mean, 1.5 * cpuErrorLR);
    EXPECT_LE(flowError(download(gpuRL), 12, rl).mean, 1.5 * cpuErrorRL);
  }
}

}  // namespace
