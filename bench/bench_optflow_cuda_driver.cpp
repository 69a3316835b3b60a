// GPU lens-pair flow driver (dense inverse search road) against OpenCV doing the same job on the
// CPU: both strips blurred 5 by 5 (cv::GaussianBlur), then cv::DISOpticalFlow (PRESET_MEDIUM, the
// parameters of preset 2) in both directions on two threads, three passes each for a single
// image, one pass from last frame's flow for a video frame (OpenCV's DIS has no motion mask).
// Strip: 240 by 1280, blurred noise and a copy moved by (2.5, -1.25) pixels. In the CPU build
// the GPU steps run on the emulator's CPU pool.
// Report the ratio of the medians: --benchmark_repetitions=9 --benchmark_report_aggregates_only.

#include <benchmark/benchmark.h>

#include <thread>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "Cuda/OpticalFlow/CudaOpticalFlow.h"

namespace {

namespace gpu = orv::gpu;

struct StripPair {
  cv::Mat left, right;
  StripPair() {
    const cv::Size size(240, 1280);
    cv::Mat noise(size, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(noise, left, cv::Size(0, 0), 2.0);
    cv::normalize(left, left, 0, 255, cv::NORM_MINMAX);
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2.5, 0, 1, -1.25);
    cv::warpAffine(left, right, shift, size, cv::INTER_LINEAR, cv::BORDER_REFLECT);
  }
};

void BM_Driver_Orv(benchmark::State& state) {
  const bool frame = state.range(0) != 0;
  const StripPair s;
  const gpu::GpuMat left(s.left), right(s.right);
  orv::cuda_opticalflow::CudaOpticalFlow of;
  gpu::GpuMat flowLR, flowRL;
  if (frame) of.calcFrameOptFlow(gpu::GpuMat(s.left), gpu::GpuMat(s.right), flowLR, flowRL, 0, orv::OPTFLOWTYPE_DIS);
  for (auto _ : state) {
    if (frame)
      of.calcFrameOptFlow(gpu::GpuMat(s.left), gpu::GpuMat(s.right), flowLR, flowRL, 0, orv::OPTFLOWTYPE_DIS);
    else
      of.calcOptFlow(left, right, flowLR, flowRL, 0, orv::OPTFLOWTYPE_DIS);
    benchmark::DoNotOptimize(flowLR.data);
  }
}

void BM_Driver_OpenCV(benchmark::State& state) {
  const bool frame = state.range(0) != 0;
  const StripPair s;
  cv::Mat flowLR(s.left.size(), CV_32FC2, cv::Scalar(0, 0)), flowRL = flowLR.clone();
  auto one = [&](const cv::Mat& from, const cv::Mat& to, cv::Mat& flow) {
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    // A flow of the image size and CV_32FC2 enters as initial flow.
    if (!frame) flow.release();
    for (int pass = 0; pass < (frame ? 1 : 3); pass++) dis->calc(from, to, flow);
  };
  for (auto _ : state) {
    cv::Mat bl, br;
    cv::GaussianBlur(s.left, bl, cv::Size(5, 5), 0.8f, 0);
    cv::GaussianBlur(s.right, br, cv::Size(5, 5), 0.8f, 0);
    std::thread a([&] { one(bl, br, flowLR); });
    std::thread b([&] { one(br, bl, flowRL); });
    a.join();
    b.join();
    benchmark::DoNotOptimize(flowLR.data);
  }
}

// Argument: 0 single image, 1 later video frame.
BENCHMARK(BM_Driver_Orv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Driver_OpenCV)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
