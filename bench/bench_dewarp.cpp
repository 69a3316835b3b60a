// The raw-buffer remap of the dewarp object against OpenCV's cv::remap (bilinear, float map)
// doing the same job: one lens of the built-in rig, a 2560x1440 picture into a 1920x960
// equirectangular output through a pixel map, on eight threads each.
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

struct Scene {
  orv::Dewarp dewarp;
  const float* map = nullptr;
  cv::Mat mapMat;
  std::vector<cv::Mat> src;  // indexed by channel count

  Scene() {
    dewarp.setOffset(kSixLens);
    dewarp.init(std::vector<int>(6, kInW), std::vector<int>(6, kInH), kOutW, kOutH, 0);
    map = dewarp.getMap(0, orv::PIXEL, 0, 0);
    mapMat = cv::Mat(kOutH, kOutW, CV_32FC2, const_cast<float*>(map));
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

}  // namespace
