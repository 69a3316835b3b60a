// The CPU seamless blender for raw frames against OpenCV demosaicing on the built-in rig (six
// 16-bit RGGB lens frames of 1280x720, 12-bit samples; 800x400 maps, strips at speed 0, DIS):
//
//   Planes: the raw class's per-frame preparation of six frames, splitRaw (hot-pixel repair,
//     red, blue and full-size green planes) and the 8-bit green guide flow is measured on;
//     the peer is cv::demosaicing (bilinear, COLOR_BayerBG2BGR, OpenCV's name for a mosaic
//     whose first row reads R G) with a grey 8-bit copy from cv::cvtColor and convertTo.
//   Frame: one whole still frame into a 1920x960 raw panorama, against demosaicing the six
//     frames with OpenCV to 8-bit BGR and stitching those with the seamless BGR blender into a
//     1920x960 BGR panorama (the BGR blender prints its time on standard output).
// OpenCV's parallel loop runs on 6 threads, the raw path's row-band count.
//
//   build/bench/bench_seamless_raw --benchmark_repetitions=10
//   --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "SeamlessBlender/BlenderBGR/SeamlessBlenderBGR.h"
#include "SeamlessBlender/BlenderRaw/SeamlessBlenderRaw.h"
#include "TemplateBlender/BlenderRaw/TemplateBlenderRaw.h"
#include "llog.h"
#include "rig_strings.h"

namespace {

constexpr int kLenses = 6, kW = 1280, kH = 720;
const cv::Size kPano(1920, 960);

struct Scene {
  std::vector<cv::Mat> frames;
  orv::SeamlessBlenderRaw raw;
  orv::SeamlessBlenderBGR bgr;
  Scene() {
    cv::setNumThreads(6);
    orv::Configuration::GetInstance()->Configure(0, "WARNING");  // no per-frame INFO lines
    cv::RNG rng(5);
    for (int i = 0; i < kLenses; ++i) {
      cv::Mat m(kH, kW, CV_16UC1);
      rng.fill(m, cv::RNG::UNIFORM, 200, 3900);
      cv::GaussianBlur(m, m, cv::Size(9, 9), 0);
      frames.push_back(m);
    }
    for (orv::SeamlessBlenderImpl* b : {static_cast<orv::SeamlessBlenderImpl*>(&raw),
                                        static_cast<orv::SeamlessBlenderImpl*>(&bgr)}) {
      b->setSpeed(orv::FAST);
      b->setOptflowType(orv::OPTFLOWTYPE_DIS);
      b->init(orv_test::kSixLensRig);
    }
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void BM_RawPlanesAndGuides(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) {
    for (const cv::Mat& frame : s.frames) {
      cv::Mat green, red, blue, guide;
      orv::TemplateBlenderRaw::splitRaw(frame, green, red, blue, 6);
      green.convertTo(guide, CV_8U, 1.0 / 16);
      benchmark::DoNotOptimize(guide.data);
    }
  }
}
BENCHMARK(BM_RawPlanesAndGuides)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerDemosaicAndGrey(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) {
    for (const cv::Mat& frame : s.frames) {
      cv::Mat bgr, grey, guide;
      cv::demosaicing(frame, bgr, cv::COLOR_BayerBG2BGR);
      cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
      grey.convertTo(guide, CV_8U, 1.0 / 16);
      benchmark::DoNotOptimize(guide.data);
    }
  }
}
BENCHMARK(BM_PeerDemosaicAndGrey)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeamlessRawFrame(benchmark::State& state) {
  Scene& s = scene();
  cv::Mat out(kPano, CV_16UC1);
  for (auto _ : state) {
    s.raw.blendImage(orv::InputArrayList{s.frames}, orv::InputOutputArrayList{out});
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_SeamlessRawFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerDemosaicThenSeamlessBGR(benchmark::State& state) {
  Scene& s = scene();
  cv::Mat out(kPano, CV_8UC3);
  for (auto _ : state) {
    std::vector<cv::Mat> images;
    for (const cv::Mat& frame : s.frames) {
      cv::Mat bgr16, bgr;
      cv::demosaicing(frame, bgr16, cv::COLOR_BayerBG2BGR);
      bgr16.convertTo(bgr, CV_8U, 1.0 / 16);
      images.push_back(bgr);
    }
    s.bgr.blendImage(orv::InputArrayList{images}, orv::InputOutputArrayList{out});
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_PeerDemosaicThenSeamlessBGR)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
