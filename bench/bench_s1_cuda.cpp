// The CUDA remap and lens map through the GPU layer (on this machine its CPU stand-in), against
// their CPU twins and OpenCV:
// - cuda_orv::mapImageTexture cutting a 216x1710 strip out of a 2560x1440 8-bit plane, against
//   Transform::getImageNorm (8 threads) and cv::remap (INTER_LINEAR, replicated border) on the
//   same source positions;
// - cuda_orv::getMapNorm for one lens at 800x400, against Dewarp::getMap (8 threads).
//
//   build/bench/bench_s1_cuda --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Cuda/Dewarp/CudaDewarp.h"
#include "Cuda/Dewarp/CudaTexture.h"
#include "Dewarp/Dewarp.h"
#include "Transform/Transform.h"

namespace {

constexpr int kSrcWidth = 2560, kSrcHeight = 1440;
constexpr int kStripWidth = 216, kStripHeight = 1710;

// A gently curved band down the picture, as each remap wants its positions: normalised by the
// size for the texture, by the size minus one for getImageNorm, and in pixels for cv::remap.
struct StripMaps {
  cv::Mat texture, norm, pixel;
  StripMaps()
      : texture(kStripHeight, kStripWidth, CV_32FC2),
        norm(kStripHeight, kStripWidth, CV_32FC2),
        pixel(kStripHeight, kStripWidth, CV_32FC2) {
    for (int i = 0; i < kStripHeight; ++i)
      for (int j = 0; j < kStripWidth; ++j) {
        const double t = double(i) / (kStripHeight - 1);
        const double x = 1500 + 1.8 * j + 300 * std::sin(3 * t), y = 20 + 1390 * t + 0.2 * j;
        pixel.at<cv::Vec2f>(i, j) = cv::Vec2f(float(x), float(y));
        norm.at<cv::Vec2f>(i, j) = cv::Vec2f(float(x / (kSrcWidth - 1)), float(y / (kSrcHeight - 1)));
        texture.at<cv::Vec2f>(i, j) = cv::Vec2f(float(x / kSrcWidth), float(y / kSrcHeight));
      }
  }
};

const StripMaps& strip() {
  static const StripMaps m;
  return m;
}

cv::Mat plane() {
  cv::Mat src(kSrcHeight, kSrcWidth, CV_8UC1);
  cv::randu(src, 0, 256);
  cv::GaussianBlur(src, src, cv::Size(5, 5), 0);
  return src;
}

void BM_mapImageTexture(benchmark::State& state) {
  const orv::gpu::GpuMat src(plane());
  cudaTextureAddressMode modes[3] = {cudaAddressModeClamp, cudaAddressModeClamp, cudaAddressModeClamp};
  const cudaResourceDesc res = orv::cudaTexture::createResDescFromGpuMat(src);
  const cudaTextureDesc desc =
      orv::cudaTexture::createTextureDesc(modes, cudaFilterModeLinear, cudaReadModeNormalizedFloat, 1);
  cudaTextureObject_t tex = 0;
  if (cudaCreateTextureObject(&tex, &res, &desc, nullptr) != cudaSuccess) {
    state.SkipWithError("texture");
    return;
  }
  const orv::gpu::GpuMat map(strip().texture);
  orv::gpu::GpuMat out(kStripHeight, kStripWidth, CV_8UC1);
  const int w = kSrcWidth, h = kSrcHeight;
  for (auto _ : state) {
    orv::cuda_orv::mapImageTexture(tex, out, map, w, h, orv::gpu::Stream::Null());
    benchmark::DoNotOptimize(out.data);
  }
  cudaDestroyTextureObject(tex);
  state.SetItemsProcessed(state.iterations() * kStripWidth * kStripHeight);
}

void BM_getImageNorm(benchmark::State& state) {
  const cv::Mat src = plane();
  cv::Mat out(kStripHeight, kStripWidth, CV_8UC1);
  for (auto _ : state) {
    orv::Transform::getImageNorm(src, out, strip().norm, 8);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * kStripWidth * kStripHeight);
}

void BM_cvRemap(benchmark::State& state) {
  const cv::Mat src = plane();
  cv::Mat out(kStripHeight, kStripWidth, CV_8UC1);
  const int saved = cv::getNumThreads();
  cv::setNumThreads(8);
  for (auto _ : state) {
    cv::remap(src, out, strip().pixel, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(out.data);
  }
  cv::setNumThreads(saved);
  state.SetItemsProcessed(state.iterations() * kStripWidth * kStripHeight);
}

BENCHMARK(BM_mapImageTexture)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_getImageNorm)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cvRemap)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Lens 0 of the built-in rig (type 12, 2560x1440, circle radius 1280) at the default 800x400.
constexpr int kMapWidth = 800, kMapHeight = 400;

cv::Mat lensRotation() {
  cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  orv::Transform::rotPitch(90, R.ptr<float>());
  return R;
}

void BM_getMapNorm(benchmark::State& state) {
  orv::gpu::GpuMat map(kMapHeight, kMapWidth, CV_32FC2);
  orv::gpu::GpuMat R(lensRotation());
  for (auto _ : state) {
    map.setTo(cv::Scalar::all(0));
    orv::cuda_orv::getMapNorm(map, 1280, 720, 1280, kSrcWidth, kSrcHeight, kMapWidth, kMapHeight, 12, R, 0, 0, 0, 0,
                              0.f, 0.f, orv::gpu::Stream::Null());
    benchmark::DoNotOptimize(map.data);
  }
  state.SetItemsProcessed(state.iterations() * kMapWidth * kMapHeight);
}

void BM_DewarpGetMap(benchmark::State& state) {
  cv::Mat sphere(kMapHeight, kMapWidth, CV_32FC3);
  for (int i = 0; i < kMapHeight; ++i)
    for (int j = 0; j < kMapWidth; ++j) {
      const double polar = i * CV_PI / kMapHeight, azimuth = 2 * CV_PI - j * 2 * CV_PI / kMapWidth;
      sphere.at<cv::Vec3f>(i, j) = cv::Vec3f(float(std::cos(azimuth) * std::sin(polar)),
                                             float(std::sin(azimuth) * std::sin(polar)), float(std::cos(polar)));
    }
  const cv::Mat R = lensRotation();
  cv::Mat map(kMapHeight, kMapWidth, CV_32FC2);
  for (auto _ : state) {
    map.setTo(cv::Scalar::all(0));
    orv::Dewarp::getMap(map, sphere, 1280, 720, 1280, 12, kSrcWidth, kSrcHeight, kMapWidth, kMapHeight, R);
    benchmark::DoNotOptimize(map.data);
  }
  state.SetItemsProcessed(state.iterations() * kMapWidth * kMapHeight);
}

BENCHMARK(BM_getMapNorm)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DewarpGetMap)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
