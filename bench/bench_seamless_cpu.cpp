// The per-frame map work of the CPU seamless blender against the same work written with
// OpenCV's cv::remap, on the built-in rig (800x400 maps, strips at speed 0: 72x570, grey
// 1280x720 lens pictures).
//
//   Strips: for each of the six lens pairs, both seam strips remapped out of the lens pictures
//     at the full strip size (216x1710) and shrunk by area averaging to the flow size; the
//     peer remaps with cv::remap (bilinear) through the same maps scaled to pixels.
//   Zones: the rewrite of all twelve blend zones of the fisheye-to-sphere map from given flows;
//     the peer does the same with two cv::remap calls per zone (flow at the strip position,
//     then the strip map at the moved position) over the lens's block, and a masked copy.
//
//   build/bench/bench_seamless_cpu --benchmark_repetitions=10
//   --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "SeamlessBlender/BlenderBase/SeamlessBlenderImpl.h"
#include "Transform/Transform.h"
#include "rig_strings.h"

namespace {

struct Blender : orv::SeamlessBlenderImpl {
  using SeamlessBlenderImpl::fisheye2SphereMap;
  using SeamlessBlenderImpl::leftFisheye2LineMap;
  using SeamlessBlenderImpl::leftLine2SphereMap;
  using SeamlessBlenderImpl::leftSphereAlpha;
  using SeamlessBlenderImpl::rightFisheye2LineMap;
  using SeamlessBlenderImpl::rightLine2SphereMap;
  using SeamlessBlenderImpl::rightSphereAlpha;
  using SeamlessBlenderImpl::sphereRois;
  using SeamlessBlenderImpl::stripRois;
};

constexpr int kLenses = 6;

struct Scene {
  Blender blender;
  std::vector<cv::Mat> images;
  cv::Mat flows;  // one 72x570 flow per zone side and lens, stacked like the strip maps
  Scene() {
    blender.setSpeed(orv::FAST);
    blender.init(orv_test::kSixLensRig);
    cv::RNG rng(3);
    for (int i = 0; i < kLenses; ++i) {
      cv::Mat image(720, 1280, CV_8UC1);
      rng.fill(image, cv::RNG::UNIFORM, 0, 256);
      cv::GaussianBlur(image, image, cv::Size(5, 5), 0);
      images.push_back(image);
    }
    flows.create(blender.leftFisheye2LineMap.size(), CV_32FC2);
    rng.fill(flows, cv::RNG::UNIFORM, -4.f, 4.f);
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void BM_SeamlessStrips(benchmark::State& state) {
  Scene& s = scene();
  const cv::Size full(216, 1710), small(72, 570);
  for (auto _ : state) {
    for (int i = 0; i < kLenses; ++i) {
      for (const cv::Mat* map : {&s.blender.rightFisheye2LineMap, &s.blender.leftFisheye2LineMap}) {
        cv::Mat strip(full, CV_8UC1), out;
        orv::Transform::getImageNorm(s.images[i], strip, (*map)(s.blender.stripRois[i]), 2);
        cv::resize(strip, out, small, 0, 0, cv::INTER_AREA);
        benchmark::DoNotOptimize(out.data);
      }
    }
  }
}

void BM_OpenCVStrips(benchmark::State& state) {
  Scene& s = scene();
  const cv::Size full(216, 1710), small(72, 570);
  // Pixel maps at the full strip size, made once (the blender's are normalised and small).
  std::vector<cv::Mat> pixelMaps;
  for (int i = 0; i < kLenses; ++i)
    for (const cv::Mat* map : {&s.blender.rightFisheye2LineMap, &s.blender.leftFisheye2LineMap}) {
      cv::Mat m;
      cv::resize((*map)(s.blender.stripRois[i]), m, full, 0, 0, cv::INTER_LINEAR);
      std::vector<cv::Mat> xy;
      cv::split(m, xy);
      xy[0] *= 1279.f;
      xy[1] *= 719.f;
      cv::merge(xy, m);
      pixelMaps.push_back(m);
    }
  for (auto _ : state) {
    for (int i = 0; i < kLenses; ++i)
      for (int side = 0; side < 2; ++side) {
        cv::Mat strip, out;
        cv::remap(s.images[i], strip, pixelMaps[2 * i + side], cv::noArray(), cv::INTER_LINEAR,
                  cv::BORDER_REPLICATE);
        cv::resize(strip, out, small, 0, 0, cv::INTER_AREA);
        benchmark::DoNotOptimize(out.data);
      }
  }
}

void BM_SeamlessZones(benchmark::State& state) {
  Scene& s = scene();
  Blender& b = s.blender;
  for (auto _ : state) {
    for (int i = 0; i < kLenses; ++i) {
      cv::Mat block = b.fisheye2SphereMap(b.sphereRois[i]);
      orv::SeamlessBlenderImpl::getLineSphereMap(
          b.rightFisheye2LineMap(b.stripRois[i]), s.flows(b.stripRois[i]),
          b.rightSphereAlpha(b.sphereRois[i]), b.rightLine2SphereMap, block, i, 2);
      orv::SeamlessBlenderImpl::getLineSphereMap(
          b.leftFisheye2LineMap(b.stripRois[i]), s.flows(b.stripRois[i]),
          b.leftSphereAlpha(b.sphereRois[i]), b.leftLine2SphereMap, block, i, 2);
    }
    benchmark::DoNotOptimize(b.fisheye2SphereMap.data);
  }
}

void BM_OpenCVZones(benchmark::State& state) {
  Scene& s = scene();
  Blender& b = s.blender;
  // Zone masks and weights (1 - alpha) made once.
  std::vector<cv::Mat> masks, weights;
  for (int i = 0; i < kLenses; ++i)
    for (const cv::Mat* alpha : {&b.rightSphereAlpha, &b.leftSphereAlpha}) {
      const cv::Mat a = (*alpha)(b.sphereRois[i]);
      masks.push_back((a > 0) & (a < 1));
      cv::Mat w = 1.0 - a, w2;
      cv::merge(std::vector<cv::Mat>{w, w}, w2);
      weights.push_back(w2);
    }
  for (auto _ : state) {
    for (int i = 0; i < kLenses; ++i) {
      cv::Mat block = b.fisheye2SphereMap(b.sphereRois[i]);
      int side = 0;
      for (const cv::Mat* line2sphere : {&b.rightLine2SphereMap, &b.leftLine2SphereMap}) {
        const cv::Mat& line2fish = side == 0 ? b.rightFisheye2LineMap : b.leftFisheye2LineMap;
        cv::Mat d, p, value;
        cv::remap(s.flows(b.stripRois[i]), d, *line2sphere, cv::noArray(), cv::INTER_LINEAR,
                  cv::BORDER_REPLICATE);
        cv::multiply(d, weights[2 * i + side], d);
        cv::add(*line2sphere, d, p);
        cv::remap(line2fish(b.stripRois[i]), value, p, cv::noArray(), cv::INTER_LINEAR,
                  cv::BORDER_REPLICATE);
        value.copyTo(block, masks[2 * i + side]);
        ++side;
      }
    }
    benchmark::DoNotOptimize(b.fisheye2SphereMap.data);
  }
}

}  // namespace

BENCHMARK(BM_SeamlessStrips)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVStrips)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SeamlessZones)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVZones)->Unit(benchmark::kMillisecond)->UseRealTime();
