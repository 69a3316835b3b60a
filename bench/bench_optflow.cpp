// The seam flow of the stitcher against OpenCV doing the same job: cv::orvOptflow DIS (preset 2,
// what the seamless blenders run) against cv::DISOpticalFlow (PRESET_MEDIUM: the same patch
// size 8, finest scale 1, stride 3, 25 descent and 5 refinement iterations), on strips of the
// stitcher's flow size at speed FAST (72 columns across the seam by 570 along it: a third of
// the 216 by 1710 seam strips of a 20-degree blend zone).
//
// Strips: a 72x570 crop of a lens picture of the built-in rig (rendered from the sample maker's
// scene, grey) and a copy moved by (2.5, -1.25) pixels. Each lens pair's flow is both
// directions at once on two threads, as the blenders run it, from zero flow (one pass). The
// argument is the number of lens pairs computed at the same time: 1, or 6 as in every stitched
// frame. Both sides run with OpenCV's thread count at all cores.
//
// At start-up both flows are checked against the known shift (mean end-point error away from
// the strip border, on standard error). Each iteration runs both sides, alternating which goes
// first; counters: peer_ms, ratio (wall, ours / peer), cpu_ratio.
//
//   build/bench/bench_optflow --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "OpticalFlow/dis_flow.h"
#include "WorkerGroup.h"
#include "bench_common.h"

namespace {

const cv::Size kStrip(72, 570);
const cv::Point2f kShift(2.5f, -1.25f);

struct StripPair {
  cv::Mat a, b;
  StripPair() {
    cv::Mat grey;
    cv::cvtColor(orv_bench::rigPictures()[0], grey, cv::COLOR_BGR2GRAY);
    const cv::Rect crop((grey.cols - kStrip.width) / 2, (grey.rows - kStrip.height) / 2, kStrip.width,
                        kStrip.height);
    a = grey(crop).clone();
    const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, kShift.x, 0, 1, kShift.y);
    cv::warpAffine(a, b, move, kStrip, cv::INTER_LINEAR, cv::BORDER_REFLECT);
  }
};

const StripPair& strips() {
  static const StripPair s;
  return s;
}

// One lens pair: both directions on two threads, each from zero flow.
template <typename Make>
void pairFlow(Make make, const StripPair& s, cv::Mat& ab, cv::Mat& ba) {
  orv::inner::runPair([&] { ab.release(), make()->calc(s.a, s.b, ab); },
                      [&] { ba.release(), make()->calc(s.b, s.a, ba); });
}

auto ours = [] { return cv::orvOptflow::createOptFlow_DIS(2); };
auto peer = [] { return cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM); };

// Mean end-point error against the known shift, 8 pixels away from the border.
double endPointError(const cv::Mat& flow, cv::Point2f truth) {
  const cv::Rect inner(8, 8, flow.cols - 16, flow.rows - 16);
  double sum = 0;
  for (int y = inner.y; y < inner.br().y; ++y)
    for (int x = inner.x; x < inner.br().x; ++x) {
      const cv::Point2f d = flow.at<cv::Point2f>(y, x) - truth;
      sum += std::sqrt(d.dot(d));
    }
  return sum / static_cast<double>(inner.area());
}

// Both sides' accuracy, once; stops the run when ours is far off.
void checkAccuracy() {
  static bool done = false;
  if (done) return;
  done = true;
  const StripPair& s = strips();
  cv::Mat ab, ba, pab, pba;
  pairFlow(ours, s, ab, ba);
  pairFlow(peer, s, pab, pba);
  const double e[4] = {endPointError(ab, kShift), endPointError(ba, -kShift), endPointError(pab, kShift),
                       endPointError(pba, -kShift)};
  std::fprintf(stderr,
               "mean end-point error (pixels) on a (%.2f, %.2f) shift: ours %.3f and %.3f, OpenCV %.3f and %.3f\n",
               kShift.x, kShift.y, e[0], e[1], e[2], e[3]);
  if (std::max(e[0], e[1]) > std::max(0.25, 2 * std::max(e[2], e[3]))) {
    std::fprintf(stderr, "our flow is off: the comparison would be meaningless\n");
    std::exit(1);
  }
}

template <typename Make>
void pairs(Make make, int n) {
  const StripPair& s = strips();
  orv::inner::WorkerGroup group;
  std::vector<cv::Mat> flows(2 * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) group.run([&, i] { pairFlow(make, s, flows[2 * i], flows[2 * i + 1]); });
  group.join();
}

void BM_DIS(benchmark::State& state) {
  cv::setNumThreads(orv_bench::availableCores());
  checkAccuracy();
  const int n = static_cast<int>(state.range(0));
  orv_bench::interleave(state, [&] { pairs(ours, n); }, [&] { pairs(peer, n); });
}

}  // namespace

BENCHMARK(BM_DIS)->ArgName("pairs")->Arg(1)->Arg(6)->UseManualTime()->Unit(benchmark::kMillisecond);
