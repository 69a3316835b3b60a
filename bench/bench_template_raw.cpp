// The Bayer raw path against OpenCV doing the same jobs on one 2560x1440 16-bit RGGB frame:
// - splitRaw (hot-pixel repair on a bordered copy, then red, blue and full-size green planes
//   with bilinear green at red and blue sites) against cv::demosaicing with bilinear
//   interpolation (COLOR_BayerBG2BGR, OpenCV's name for a mosaic whose first row reads R G),
//   which also builds every colour at every site;
// - fixBadPixels (hot-pixel repair in place) against a 3x3 cv::medianBlur, the usual OpenCV
//   way of removing isolated hot pixels.
// Each runs on 1 thread and on 6 (the raw blender's row-band count; OpenCV's parallel loop set
// to 6 threads), so that the 1-thread ratio stays readable on a loaded machine.
//
//   build/bench/bench_template_raw --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "TemplateBlender/BlenderRaw/TemplateBlenderRaw.h"

namespace {

constexpr int kW = 2560, kH = 1440;

// OpenCV's thread count for one benchmark, restored afterwards.
struct OpenCVThreads {
  explicit OpenCVThreads(int n) : before(cv::getNumThreads()) { cv::setNumThreads(n); }
  ~OpenCVThreads() { cv::setNumThreads(before); }
  int before;
};

// A smooth mosaic with a few hot samples.
const cv::Mat& frame() {
  static const cv::Mat raw = [] {
    cv::Mat m(kH, kW, CV_16UC1);
    cv::RNG rng(3);
    rng.fill(m, cv::RNG::UNIFORM, 8000, 40000);
    cv::GaussianBlur(m, m, cv::Size(7, 7), 0);
    for (int k = 0; k < 2000; ++k) m.at<ushort>(rng.uniform(0, kH), rng.uniform(0, kW)) = 65535;
    return m;
  }();
  return raw;
}

void BM_SplitRaw(benchmark::State& state) {
  cv::Mat green, red, blue;
  for (auto _ : state) {
    orv::TemplateBlenderRaw::splitRaw(frame(), green, red, blue, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(green.data);
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_SplitRaw)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerDemosaicing(benchmark::State& state) {
  const OpenCVThreads threads(static_cast<int>(state.range(0)));
  cv::Mat bgr;
  for (auto _ : state) {
    cv::demosaicing(frame(), bgr, cv::COLOR_BayerBG2BGR);
    benchmark::DoNotOptimize(bgr.data);
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_PeerDemosaicing)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FixBadPixels(benchmark::State& state) {
  cv::Mat raw;
  for (auto _ : state) {
    state.PauseTiming();
    frame().copyTo(raw);
    state.ResumeTiming();
    orv::TemplateBlenderRaw::fixBadPixels(raw, 1.6f, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(raw.data);
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_FixBadPixels)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerMedianBlur3(benchmark::State& state) {
  const OpenCVThreads threads(static_cast<int>(state.range(0)));
  cv::Mat out;
  for (auto _ : state) {
    cv::medianBlur(frame(), out, 3);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_PeerMedianBlur3)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
