// GPU flow primitives and the GPU patch-match flow against OpenCV's CPU functions doing the
// same job (in the CPU build the kernels run on the stand-in's thread pool):
//  - cuda_optflow::resize (area, halving) vs cv::resize INTER_AREA, 8-bit 1280 by 240 strip;
//  - cuda_optflow::GaussianBlurWidthKernel (15 taps, float flow) vs cv::sepFilter2D;
//  - cuda_optflow::integral vs cv::integral (float sums);
//  - cuda_optflow::medianBlur (5 by 5, float) vs cv::medianBlur;
//  - cuda_opticalflow::OptFlow::calc (both sweep modes) vs the CPU orv::OptFlow::calc, same pair.
// Report the ratio of the medians: --benchmark_repetitions=9 --benchmark_report_aggregates_only.

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "Cuda/OpticalFlow/CudaOptFlow.h"
#include "Cuda/OpticalFlow/CudaOptFlowCu.h"
#include "OpticalFlow/OptFlow.h"

namespace {

using orv::gpu::GpuMat;
using orv::gpu::Stream;

const cv::Size kStrip(240, 1280);  // a seam strip: columns across the seam, rows along it

cv::Mat texture(cv::Size size, int type) {
  cv::Mat m(size, type);
  cv::RNG rng(7);
  rng.fill(m, cv::RNG::UNIFORM, 0, type == CV_8UC1 ? 255 : 1);
  cv::GaussianBlur(m, m, cv::Size(0, 0), 2.0);
  return m;
}

void BM_ResizeArea_Gpu(benchmark::State& state) {
  const GpuMat src(texture(kStrip, CV_8UC1));
  GpuMat dst;
  for (auto _ : state) orv::cuda_optflow::resize(src, dst, kStrip / 2, 0, 0, cv::INTER_AREA, Stream::Null());
}
void BM_ResizeArea_OpenCV(benchmark::State& state) {
  const cv::Mat src = texture(kStrip, CV_8UC1);
  cv::Mat dst;
  for (auto _ : state) cv::resize(src, dst, kStrip / 2, 0, 0, cv::INTER_AREA);
}

void BM_FlowBlur15_Gpu(benchmark::State& state) {
  const GpuMat src(texture(kStrip / 2, CV_32FC2));
  const GpuMat k(cv::getGaussianKernel(15, 8, CV_32F));
  GpuMat dst;
  for (auto _ : state) orv::cuda_optflow::GaussianBlurWidthKernel(src, dst, k, k, 4, Stream::Null());
}
void BM_FlowBlur15_OpenCV(benchmark::State& state) {
  const cv::Mat src = texture(kStrip / 2, CV_32FC2);
  const cv::Mat k = cv::getGaussianKernel(15, 8, CV_32F);
  cv::Mat dst;
  for (auto _ : state) cv::sepFilter2D(src, dst, CV_32F, k, k, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
}

void BM_Integral_Gpu(benchmark::State& state) {
  const GpuMat src(texture(kStrip, CV_8UC1));
  GpuMat dst;
  for (auto _ : state) orv::cuda_optflow::integral(src, dst, Stream::Null());
}
void BM_Integral_OpenCV(benchmark::State& state) {
  const cv::Mat src = texture(kStrip, CV_8UC1);
  cv::Mat dst;
  for (auto _ : state) cv::integral(src, dst, CV_32F);
}

void BM_Median5_Gpu(benchmark::State& state) {
  const GpuMat src(texture(kStrip / 2, CV_32FC1));
  GpuMat dst;
  for (auto _ : state) orv::cuda_optflow::medianBlur(src, dst, 5, Stream::Null());
}
void BM_Median5_OpenCV(benchmark::State& state) {
  const cv::Mat src = texture(kStrip / 2, CV_32FC1);
  cv::Mat dst;
  for (auto _ : state) cv::medianBlur(src, dst, 5);
}

struct Pair {
  cv::Mat I0, I1;
  Pair() {
    I0 = texture(kStrip, CV_8UC1);
    cv::normalize(I0, I0, 0, 255, cv::NORM_MINMAX);
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2.5, 0, 1, -1.25);
    cv::warpAffine(I0, I1, shift, kStrip, cv::INTER_LINEAR, cv::BORDER_REFLECT);
  }
};

// Argument: the sweep flag (0 directional sweeps, 1 the parallel pair).
void BM_PatchMatchFlow_Gpu(benchmark::State& state) {
  const Pair p;
  const GpuMat I0(p.I0), I1(p.I1);
  GpuMat flow;
  for (auto _ : state) {
    orv::cuda_opticalflow::OptFlow of;
    of.setSweepFlag(static_cast<int>(state.range(0)));
    of.calc(I0, I1, flow, GpuMat());
  }
}
void BM_PatchMatchFlow_Cpu(benchmark::State& state) {
  const Pair p;
  cv::Mat flow;
  for (auto _ : state) {
    orv::OptFlow of;
    of.calc(p.I0, p.I1, flow, cv::Mat());
    benchmark::DoNotOptimize(flow.data);
  }
}

BENCHMARK(BM_ResizeArea_Gpu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResizeArea_OpenCV)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlowBlur15_Gpu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlowBlur15_OpenCV)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Integral_Gpu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Integral_OpenCV)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Median5_Gpu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Median5_OpenCV)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PatchMatchFlow_Gpu)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchMatchFlow_Cpu)->Unit(benchmark::kMillisecond);

}  // namespace
