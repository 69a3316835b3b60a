// The CUDA template blender against cv::remap-based blending of the same inputs: six lens
// pictures of the built-in rig (1280x720) into a 1920x960 equirectangular panorama, a BGR
// frame (image path: three-channel images have no textures) and a grey plane (texture path).
//
// The peer is what one would write with OpenCV alone: per-lens maps and normalised weights
// precomputed at the output resolution from the blender's own tables, then per frame one
// bilinear cv::remap per lens and a weighted accumulation in float, on OpenCV's parallel loop.
// Without a board the kernels run on the GPU stand-in (a CPU pool over all cores), so the
// ratio measures the kernels' work per pixel, not the device.
//
//   build/bench/bench_template_cuda --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Cuda/TemplateBlender/BlenderBGR/CudaTemplateBlenderBGR.h"
#include "rig_strings.h"

namespace {

constexpr int kInW = 1280, kInH = 720, kOutW = 1920, kOutH = 960, kLenses = 6;

struct Scene {
  orv::CudaTemplateBlenderBGR blender;
  std::vector<cv::Mat> images, greys;
  std::vector<orv::gpu::GpuMat> gpuImages, gpuGreys;
  orv::gpu::GpuMat out, grey;
  std::vector<cv::Mat> mapX, mapY, weight, weight3;

  Scene() {
    blender.init(orv_test::kSixLensRig);
    cv::RNG rng(7);
    for (int i = 0; i < kLenses; ++i) {
      cv::Mat image(kInH, kInW, CV_8UC3), g;
      rng.fill(image, cv::RNG::UNIFORM, 0, 256);
      cv::GaussianBlur(image, image, cv::Size(5, 5), 0);
      cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
      images.push_back(image);
      greys.push_back(g);
      gpuImages.emplace_back(image);
      gpuGreys.emplace_back(g);
    }
    out.create(kOutH, kOutW, CV_8UC3);
    grey.create(kOutH, kOutW, CV_8UC1);
    cv::Mat maps, alphas;
    blender.getFisheye2SphereMap().download(maps);
    blender.getSphereAlpha().download(alphas);
    const int H = maps.rows / kLenses;
    cv::Mat sum = cv::Mat::zeros(kOutH, kOutW, CV_32FC1);
    for (int i = 0; i < kLenses; ++i) {
      cv::Mat m, w;
      cv::resize(maps.rowRange(i * H, (i + 1) * H), m, cv::Size(kOutW, kOutH), 0, 0, cv::INTER_LINEAR);
      cv::resize(alphas.rowRange(i * H, (i + 1) * H), w, cv::Size(kOutW, kOutH), 0, 0, cv::INTER_LINEAR);
      std::vector<cv::Mat> xy;
      cv::split(m, xy);
      mapX.push_back(xy[0] * (kInW - 1));
      mapY.push_back(xy[1] * (kInH - 1));
      weight.push_back(w);
      sum += w;
    }
    cv::max(sum, 1e-6, sum);
    for (cv::Mat& w : weight) {
      w /= sum;
      cv::Mat w3;
      cv::merge(std::vector<cv::Mat>(3, w), w3);
      weight3.push_back(w3);
    }
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void rate(benchmark::State& state) {
  state.counters["Mpix/s"] =
      benchmark::Counter(double(kOutW) * kOutH * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_CudaTemplateBlendBGR(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) s.blender.blend(orv::gpu_array::input(s.gpuImages), s.out, 0);
  rate(state);
}

void BM_CudaTemplateBlendGreyTexture(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) s.blender.blend(orv::gpu_array::input(s.gpuGreys), s.grey, 0);
  rate(state);
}

void remapAndAccumulate(const std::vector<cv::Mat>& images, const std::vector<cv::Mat>& mapX,
                        const std::vector<cv::Mat>& mapY, const std::vector<cv::Mat>& weights, cv::Mat& acc,
                        cv::Mat& out) {
  cv::Mat warped, warpedF;
  acc.setTo(0);
  for (size_t i = 0; i < images.size(); ++i) {
    cv::remap(images[i], warped, mapX[i], mapY[i], cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    warped.convertTo(warpedF, CV_32F);
    cv::accumulateProduct(warpedF, weights[i], acc);
  }
  acc.convertTo(out, CV_8U);
}

void BM_RemapAndAccumulateBGR(benchmark::State& state) {
  Scene& s = scene();
  cv::Mat acc(kOutH, kOutW, CV_32FC3), out;
  for (auto _ : state) {
    remapAndAccumulate(s.images, s.mapX, s.mapY, s.weight3, acc, out);
    benchmark::DoNotOptimize(out.data);
  }
  rate(state);
}

void BM_RemapAndAccumulateGrey(benchmark::State& state) {
  Scene& s = scene();
  cv::Mat acc(kOutH, kOutW, CV_32FC1), out;
  for (auto _ : state) {
    remapAndAccumulate(s.greys, s.mapX, s.mapY, s.weight, acc, out);
    benchmark::DoNotOptimize(out.data);
  }
  rate(state);
}

}  // namespace

BENCHMARK(BM_CudaTemplateBlendBGR)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemapAndAccumulateBGR)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CudaTemplateBlendGreyTexture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemapAndAccumulateGrey)->Unit(benchmark::kMillisecond)->UseRealTime();
