// The raw-buffer remap of the dewarp object against OpenCV's cv::remap (bilinear, float map)
// doing the same job: one lens of the built-in rig, a 2560x1440 picture into a 1920x960
// equirectangular output through a pixel map, on eight threads each. The remap splits rows over
// eight fixed bands while OpenCV balances its work, so on a busy machine the second pair, one
// worker each (a 7680x7 band across the equator: fewer rows than workers go to one of them),
// compares the per-pixel work alone.
// The lens maps (record form on eight workers, double-precision form on one) are measured per
// map point against OpenCV's spherical warper building its sphere-to-camera maps (one thread).
//
//   build/bench/bench_dewarp --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include "Dewarp/Dewarp.h"
#include "rig_strings.h"

namespace {

constexpr int kInW = 2560, kInH = 1440, kOutW = 1920, kOutH = 960;

constexpr int kBandW = 7680, kBandH = 7;

struct Scene {
  orv::Dewarp dewarp;
  const float* map = nullptr;
  cv::Mat mapMat;
  std::vector<float> band;  // kBandW by kBandH points across the equator
  cv::Mat bandMat;
  std::vector<cv::Mat> src;  // indexed by channel count

  Scene() {
    dewarp.setOffset(orv_test::kSixLensRig);
    dewarp.init(std::vector<int>(6, kInW), std::vector<int>(6, kInH), kOutW, kOutH, 0);
    map = dewarp.getMap(0, orv::PIXEL, 0, 0);
    mapMat = cv::Mat(kOutH, kOutW, CV_32FC2, const_cast<float*>(map));
    orv::_LenParam lens;
    lens.cx = 1280;
    lens.cy = 720;
    lens.radius = 1280;
    lens.width = kInW;
    lens.height = kInH;
    lens.type = 12;
    lens.lensesPerImage = 1;
    band.resize(kBandW * kBandH * 2);
    orv::Dewarp::getMap(band.data(), lens, orv::_Euler(), kInW, kInH, kBandW, kBandW / 2, 0,
                        kBandW / 4 - kBandH / 2, kBandW, kBandH, 0, 0, orv::PIXEL);
    bandMat = cv::Mat(kBandH, kBandW, CV_32FC2, band.data());
    src.resize(4);
    cv::RNG rng(1);
    for (int c : {1, 3}) {
      src[c].create(kInH, kInW, CV_8UC(c));
      rng.fill(src[c], cv::RNG::UNIFORM, 0, 256);
    }
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void BM_DewarpGetImage(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  Scene& s = scene();
  std::vector<unsigned char> dst(static_cast<size_t>(kOutW) * kOutH * channels);
  for (auto _ : state) {
    orv::Dewarp::getImage(s.src[channels].data, dst.data(), s.map, kInW, kInH, kOutW, kOutH,
                          channels, orv::PIXEL);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * kOutW * kOutH);
}
BENCHMARK(BM_DewarpGetImage)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvRemap(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  Scene& s = scene();
  cv::setNumThreads(8);
  cv::Mat dst(kOutH, kOutW, CV_8UC(channels));
  for (auto _ : state) {
    cv::remap(s.src[channels], dst, s.mapMat, cv::noArray(), cv::INTER_LINEAR,
              cv::BORDER_CONSTANT);
    benchmark::DoNotOptimize(dst.data);
  }
  state.SetItemsProcessed(state.iterations() * kOutW * kOutH);
}
BENCHMARK(BM_CvRemap)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DewarpGetImageOneWorker(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  Scene& s = scene();
  std::vector<unsigned char> dst(static_cast<size_t>(kBandW) * kBandH * channels);
  for (auto _ : state) {
    orv::Dewarp::getImage(s.src[channels].data, dst.data(), s.band.data(), kInW, kInH, kBandW,
                          kBandH, channels, orv::PIXEL);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * kBandW * kBandH);
}
BENCHMARK(BM_DewarpGetImageOneWorker)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CvRemapOneThread(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  Scene& s = scene();
  cv::setNumThreads(1);
  cv::Mat dst(kBandH, kBandW, CV_8UC(channels));
  for (auto _ : state) {
    cv::remap(s.src[channels], dst, s.bandMat, cv::noArray(), cv::INTER_LINEAR,
              cv::BORDER_CONSTANT);
    benchmark::DoNotOptimize(dst.data);
  }
  cv::setNumThreads(8);
  state.SetItemsProcessed(state.iterations() * kBandW * kBandH);
}
BENCHMARK(BM_CvRemapOneThread)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Lens 0 of the built-in rig (type 12, 2560x1440) at 1024x512.
void BM_DewarpLensMap(benchmark::State& state) {
  constexpr int W = 1024, H = 512;
  orv::_LenParam lens;
  lens.cx = 1280;
  lens.cy = 720;
  lens.radius = 1280;
  lens.width = kInW;
  lens.height = kInH;
  lens.type = 12;
  lens.lensesPerImage = 1;
  std::vector<float> map(W * H * 2);
  const bool exact = state.range(0) == 1;
  float R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  orv::Transform::rotPitch(90, R);
  for (auto _ : state) {
    if (exact) {
      orv::Dewarp::getMap(map.data(), 1280.f, 720.f, 1280.f, kInW, kInH, kInW, kInH, W, H, 12, R,
                          0, 0, 0, 0, 0.f, 0.f, orv::PIXEL);
    } else {
      orv::Dewarp::getMap(map.data(), lens, orv::_Euler(), kInW, kInH, W, H, 0, 0, 0, 0, 0, 0,
                          orv::PIXEL);
    }
    benchmark::DoNotOptimize(map.data());
  }
  state.SetItemsProcessed(state.iterations() * W * H);
}
// 0: record form, eight workers; 1: double-precision form, one thread.
BENCHMARK(BM_DewarpLensMap)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer: sphere-to-camera maps of a 2000x1000 pinhole image (f = 500), about 1024 map
// columns.
void BM_SphericalWarperBuildMaps(benchmark::State& state) {
  cv::Mat K = (cv::Mat_<float>(3, 3) << 500, 0, 1000, 0, 500, 500, 0, 0, 1);
  cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  cv::detail::SphericalWarper warper(static_cast<float>(1024 / (2 * std::atan(2.0))));
  cv::Mat xmap, ymap;
  cv::Rect roi;
  for (auto _ : state) {
    roi = warper.buildMaps(cv::Size(2000, 1000), K, R, xmap, ymap);
    benchmark::DoNotOptimize(xmap.data);
  }
  state.SetItemsProcessed(state.iterations() * roi.area());
}
BENCHMARK(BM_SphericalWarperBuildMaps)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
