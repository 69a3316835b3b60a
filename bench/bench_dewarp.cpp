// The raw-buffer remap of the dewarp object against OpenCV's cv::remap (bilinear, float map)
// doing the same job: one lens of the built-in rig, a 2560x1440 picture into a 1920x960
// equirectangular output through a pixel map, on eight threads each. The remap splits rows over
// eight fixed bands while OpenCV balances its work, so on a busy machine the second pair, one
// worker each (a 7680x7 band across the equator: fewer rows than workers go to one of them),
// compares the per-pixel work alone.
//
//   build/bench/bench_dewarp --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Dewarp/Dewarp.h"

namespace {

constexpr int kInW = 2560, kInH = 1440, kOutW = 1920, kOutH = 960;

const char* const kSixLens =
    "6_1280.000_1280.000_720.000_0.000_-0.000_-0.000_2560_1440_12_"
    "1280.000_1280.000_720.000_60.000_-0.000_-0.000_2560_1440_12_"
    "1280.000_1280.000_720.000_60.000_-180.000_-180.000_2560_1440_12_"
    "1280.000_1280.000_720.000_-0.000_-180.000_-180.000_2560_1440_12_"
    "1280.000_1280.000_720.000_-60.000_-180.000_-180.000_2560_1440_12_"
    "1280.000_1280.000_720.000_-60.000_-0.000_-0.000_2560_1440_12_7";

constexpr int kBandW = 7680, kBandH = 7;

struct Scene {
  orv::Dewarp dewarp;
  const float* map = nullptr;
  cv::Mat mapMat;
  std::vector<float> band;  // kBandW by kBandH points across the equator
  cv::Mat bandMat;
  std::vector<cv::Mat> src;  // indexed by channel count

  Scene() {
    dewarp.setOffset(kSixLens);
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

}  // namespace
