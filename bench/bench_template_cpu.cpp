// The CPU template blender against cv::remap-based blending of the same inputs: six lens
// pictures of the built-in rig (1280x720, BGR) into a 1920x960 equirectangular panorama.
//
// The blender samples its map-resolution tables (800x400) at every output pixel and visits
// only the lenses its lens index names. The peer is what one would write with OpenCV alone:
// per-lens maps and normalised weights precomputed at the output resolution (built from the
// blender's own tables, so both sides compute the same panorama), then per frame one bilinear
// cv::remap per lens and a weighted accumulation in float. Both run on all cores (the blender
// on its row-band workers, OpenCV on its parallel loop).
//
//   build/bench/bench_template_cpu --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "TemplateBlender/BlenderBGR/TemplateBlenderBGR.h"
#include "TemplateBlender/BlenderYUV420P/TemplateBlenderYUV420P.h"
#include "rig_strings.h"

namespace {

constexpr int kInW = 1280, kInH = 720, kOutW = 1920, kOutH = 960, kLenses = 6;

struct Scene {
  orv::TemplateBlenderBGR blender;
  std::vector<cv::Mat> images;
  cv::Mat out;
  // Peer tables at the output resolution.
  std::vector<cv::Mat> mapX, mapY, weight3;

  Scene() {
    blender.init(orv_test::kSixLensRig);
    cv::RNG rng(7);
    for (int i = 0; i < kLenses; ++i) {
      cv::Mat image(kInH, kInW, CV_8UC3);
      rng.fill(image, cv::RNG::UNIFORM, 0, 256);
      cv::GaussianBlur(image, image, cv::Size(5, 5), 0);
      images.push_back(image);
    }
    out.create(kOutH, kOutW, CV_8UC3);
    const cv::Mat maps = blender.getFisheye2SphereMap(), alphas = blender.getSphereAlpha();
    const int H = maps.rows / kLenses;
    cv::Mat sum = cv::Mat::zeros(kOutH, kOutW, CV_32FC1);
    std::vector<cv::Mat> weights;
    for (int i = 0; i < kLenses; ++i) {
      cv::Mat m, w;
      cv::resize(maps.rowRange(i * H, (i + 1) * H), m, out.size(), 0, 0, cv::INTER_LINEAR);
      cv::resize(alphas.rowRange(i * H, (i + 1) * H), w, out.size(), 0, 0, cv::INTER_LINEAR);
      std::vector<cv::Mat> xy;
      cv::split(m, xy);
      mapX.push_back(xy[0] * (kInW - 1));
      mapY.push_back(xy[1] * (kInH - 1));
      weights.push_back(w);
      sum += w;
    }
    cv::max(sum, 1e-6, sum);
    for (cv::Mat& w : weights) {
      cv::Mat w3;
      cv::merge(std::vector<cv::Mat>(3, w / sum), w3);
      weight3.push_back(w3);
    }
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void BM_TemplateBlenderBGR(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) {
    s.blender.blendImage(orv::InputArrayList{s.images}, orv::InputOutputArrayList{s.out});
    benchmark::DoNotOptimize(s.out.data);
  }
  state.counters["Mpix/s"] =
      benchmark::Counter(double(kOutW) * kOutH * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_RemapAndAccumulateBGR(benchmark::State& state) {
  Scene& s = scene();
  cv::Mat warped, warpedF, acc(kOutH, kOutW, CV_32FC3);
  for (auto _ : state) {
    acc.setTo(0);
    for (int i = 0; i < kLenses; ++i) {
      cv::remap(s.images[i], warped, s.mapX[i], s.mapY[i], cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      warped.convertTo(warpedF, CV_32F);
      cv::accumulateProduct(warpedF, s.weight3[i], acc);
    }
    acc.convertTo(s.out, CV_8U);
    benchmark::DoNotOptimize(s.out.data);
  }
  state.counters["Mpix/s"] =
      benchmark::Counter(double(kOutW) * kOutH * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// A 4:2:0 frame: Y at full size and two quarter-size chroma planes, planes in parallel.
void BM_TemplateBlenderYUV420P(benchmark::State& state) {
  static orv::TemplateBlenderYUV420P blender;
  static bool ready = false;
  if (!ready) {
    blender.init(orv_test::kSixLensRig);
    ready = true;
  }
  std::vector<cv::Mat> ys, us, vs;
  for (const cv::Mat& image : scene().images) {
    cv::Mat yuv;
    cv::cvtColor(image, yuv, cv::COLOR_BGR2YUV);
    std::vector<cv::Mat> p;
    cv::split(yuv, p);
    ys.push_back(p[0]);
    cv::Mat u, v;
    cv::resize(p[1], u, cv::Size(kInW / 2, kInH / 2), 0, 0, cv::INTER_AREA);
    cv::resize(p[2], v, cv::Size(kInW / 2, kInH / 2), 0, 0, cv::INTER_AREA);
    us.push_back(u);
    vs.push_back(v);
  }
  cv::Mat y(kOutH, kOutW, CV_8UC1), u(kOutH / 2, kOutW / 2, CV_8UC1), v(kOutH / 2, kOutW / 2, CV_8UC1);
  for (auto _ : state) {
    blender.blendImage(orv::InputArrayList{ys, us, vs}, orv::InputOutputArrayList{y, u, v});
    benchmark::DoNotOptimize(y.data);
  }
  state.counters["Mpix/s"] =
      benchmark::Counter(double(kOutW) * kOutH * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_TemplateBlenderBGR)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemapAndAccumulateBGR)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemplateBlenderYUV420P)->Unit(benchmark::kMillisecond)->UseRealTime();
