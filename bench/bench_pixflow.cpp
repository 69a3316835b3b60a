// Pixel flow against OpenCV doing the same job on the same image pair:
//  - surround360::optical_flow::PixFlow ("pixflow_low", and "pixflow_search_20" with a
//    rightward hint) on the BGRA pair,
//  - cv::DISOpticalFlow (PRESET_MEDIUM) and cv::calcOpticalFlowFarneback (pyramid 0.5, 3
//    levels, window 15, 3 iterations, polyN 5, sigma 1.2) on its grey form,
// all on one thread (the pixel flow is sequential; OpenCV's own loops are held to one thread
// as well). Images: blurred noise and a copy moved by (2.5, -1.25) pixels, 320 by 240 and
// 640 by 480 (argument 0 selects).
// Report the ratio of the medians: --benchmark_repetitions=9 --benchmark_report_aggregates_only.

#include <benchmark/benchmark.h>

#include <memory>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "OpticalFlow/OpticalFlow.h"

namespace {

using surround360::optical_flow::OpticalFlowInterface;

struct FlowPair {
  cv::Mat grey0, grey1, bgra0, bgra1;
  explicit FlowPair(cv::Size size) {
    cv::Mat noise(size, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(noise, grey0, cv::Size(0, 0), 2.0);
    cv::normalize(grey0, grey0, 0, 255, cv::NORM_MINMAX);
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2.5, 0, 1, -1.25);
    cv::warpAffine(grey0, grey1, shift, size, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    cv::cvtColor(grey0, bgra0, cv::COLOR_GRAY2BGRA);
    cv::cvtColor(grey1, bgra1, cv::COLOR_GRAY2BGRA);
  }
};

cv::Size sizeOf(int which) { return which == 0 ? cv::Size(320, 240) : cv::Size(640, 480); }

struct OneThread {
  int saved = cv::getNumThreads();
  OneThread() { cv::setNumThreads(1); }
  ~OneThread() { cv::setNumThreads(saved); }
};

void runPixFlow(benchmark::State& state, const char* name, OpticalFlowInterface::DirectionHint hint) {
  const FlowPair pair(sizeOf(static_cast<int>(state.range(0))));
  const OneThread one;
  std::unique_ptr<OpticalFlowInterface> of(surround360::optical_flow::makeOpticalFlowByName(name));
  cv::Mat flow;
  for (auto _ : state) {
    of->computeOpticalFlow(pair.bgra0, pair.bgra1, cv::Mat(), cv::Mat(), cv::Mat(), flow, hint);
    benchmark::DoNotOptimize(flow.data);
  }
}

void BM_PixFlow_Low(benchmark::State& state) {
  runPixFlow(state, "pixflow_low", OpticalFlowInterface::DIRECTION_NONE);
}
void BM_PixFlow_Search20(benchmark::State& state) {
  runPixFlow(state, "pixflow_search_20", OpticalFlowInterface::DIRECTION_RIGHT);
}

void BM_DIS_OpenCV(benchmark::State& state) {
  const FlowPair pair(sizeOf(static_cast<int>(state.range(0))));
  const OneThread one;
  auto dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  cv::Mat flow;
  for (auto _ : state) {
    flow.release();  // no incoming flow: every call starts from scratch
    dis->calc(pair.grey0, pair.grey1, flow);
    benchmark::DoNotOptimize(flow.data);
  }
}

void BM_Farneback_OpenCV(benchmark::State& state) {
  const FlowPair pair(sizeOf(static_cast<int>(state.range(0))));
  const OneThread one;
  cv::Mat flow;
  for (auto _ : state) {
    cv::calcOpticalFlowFarneback(pair.grey0, pair.grey1, flow, 0.5, 3, 15, 3, 5, 1.2, 0);
    benchmark::DoNotOptimize(flow.data);
  }
}

BENCHMARK(BM_PixFlow_Low)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixFlow_Search20)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DIS_OpenCV)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Farneback_OpenCV)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
