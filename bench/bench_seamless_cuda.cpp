// The per-frame zone rewrite of the CUDA seamless blender (cuda_orv_seamless::
// gpu_getLineSphereMap) against cv::remap doing the flow-free part of the same job: one lens
// block of an 800 by 400 fisheye-to-sphere map, read from a 72 by 570 fisheye-to-strip map at
// the zone pixels' strip positions. The rewrite also samples the flow and touches only the
// zone pixels (about a tenth of the block); cv::remap reads the map at every pixel.
// Without a board the kernel runs on the GPU stand-in (a CPU pool over all cores), so the ratio
// measures the kernel's work per pixel, not the device.
//
//   build/bench/bench_seamless_cuda --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessBlenderImplCu.h"

namespace {

constexpr int kMapW = 800, kMapH = 400, kStripW = 72, kStripH = 570;

struct Scene {
  cv::Mat line2fish, flow, alpha, line2sphere, out;
  orv::gpu::GpuMat gLine2fish, gFlow, gAlpha, gLine2sphere, gOut;

  Scene() {
    cv::RNG rng(3);
    line2fish.create(kStripH, kStripW, CV_32FC2);
    rng.fill(line2fish, cv::RNG::UNIFORM, 0.f, 1.f);
    flow.create(kStripH, kStripW, CV_32FC2);
    rng.fill(flow, cv::RNG::UNIFORM, -4.f, 4.f);
    line2sphere.create(kMapH, kMapW, CV_32FC2);
    rng.fill(line2sphere, cv::RNG::UNIFORM, 0.f, static_cast<float>(kStripW - 1));
    // A zone 80 columns wide with a ramp across it.
    alpha = cv::Mat::zeros(kMapH, kMapW, CV_32FC1);
    for (int r = 0; r < kMapH; ++r)
      for (int c = 300; c < 380; ++c) alpha.at<float>(r, c) = (c - 299) / 81.f;
    out.create(kMapH, kMapW, CV_32FC2);
    gLine2fish.upload(line2fish);
    gFlow.upload(flow);
    gAlpha.upload(alpha);
    gLine2sphere.upload(line2sphere);
    gOut.upload(cv::Mat::zeros(kMapH, kMapW, CV_32FC2));
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void BM_ZoneRewrite_Cuda(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state)
    orv::cuda_orv_seamless::gpu_getLineSphereMap(s.gLine2fish, s.gFlow, s.gAlpha, s.gLine2sphere, s.gOut, kStripW,
                                                 kStripH, kMapW, kMapH, orv::gpu::Stream::Null());
}
BENCHMARK(BM_ZoneRewrite_Cuda)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ZoneRewrite_CvRemap(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state)
    cv::remap(s.line2fish, s.out, s.line2sphere, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
}
BENCHMARK(BM_ZoneRewrite_CvRemap)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
