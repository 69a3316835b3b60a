// CPU optical flow against OpenCV doing the same job:
//  - cv::orvOptflow DIS (preset 2) vs cv::DISOpticalFlow (PRESET_MEDIUM, the same parameters),
//    same image pair, same OpenCV thread count (argument 1: 1 or 4 threads). Images: a 640 by
//    480 frame and a 240 by 1280 overlap strip (argument 0 selects), blurred noise and a copy
//    moved by (2.5, -1.25) pixels.
// Report the ratio of the medians: --benchmark_repetitions=9 --benchmark_report_aggregates_only.

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "OpticalFlow/dis_flow.h"

namespace {

struct FlowPair {
  cv::Mat I0, I1;
  explicit FlowPair(cv::Size size) {
    cv::Mat noise(size, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(noise, I0, cv::Size(0, 0), 2.0);
    cv::normalize(I0, I0, 0, 255, cv::NORM_MINMAX);
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2.5, 0, 1, -1.25);
    cv::warpAffine(I0, I1, shift, size, cv::INTER_LINEAR, cv::BORDER_REFLECT);
  }
};

cv::Size sizeOf(int which) { return which == 0 ? cv::Size(640, 480) : cv::Size(240, 1280); }

template <typename Make>
void runFlow(benchmark::State& state, Make make) {
  const FlowPair pair(sizeOf(static_cast<int>(state.range(0))));
  const int saved = cv::getNumThreads();
  cv::setNumThreads(static_cast<int>(state.range(1)));
  auto dis = make();
  cv::Mat flow;
  for (auto _ : state) {
    flow.release();  // no incoming flow: every call starts from scratch
    dis->calc(pair.I0, pair.I1, flow);
    benchmark::DoNotOptimize(flow.data);
  }
  cv::setNumThreads(saved);
}

void BM_DIS_Orv(benchmark::State& state) {
  runFlow(state, [] { return cv::orvOptflow::createOptFlow_DIS(2); });
}
void BM_DIS_OpenCV(benchmark::State& state) {
  runFlow(state, [] { return cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM); });
}

BENCHMARK(BM_DIS_Orv)->ArgsProduct({{0, 1}, {1, 4}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DIS_OpenCV)->ArgsProduct({{0, 1}, {1, 4}})->Unit(benchmark::kMillisecond);

}  // namespace
