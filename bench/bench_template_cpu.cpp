// The CPU template blender against the template blend done the obvious way with OpenCV, at the
// stitcher's sizes: six 2560x1440 lens pictures of the built-in rig (rendered from the sample
// maker's scene) into a 3840x1920 equirectangular panorama, as YUV420P (the stitcher's format)
// and as BGR.
//
// The peer (bench/common/remap_peer.h) is built from this blender's own tables after init and
// read at the blender's positions; per frame it remaps each lens with OpenCV's fixed-point maps
// and sums with the normalised weights, in row bands on OpenCV's parallel loop. The blender's
// thread count cannot be set (eight row-band workers per plane, the planes of a frame at the
// same time), so OpenCV is given all cores.
//
// At start-up both outputs are compared (on standard error); the run stops if they disagree.
// Each iteration runs both sides, alternating which goes first; counters: peer_ms, ratio
// (wall, ours / peer), cpu_ratio.
//
//   build/bench/bench_template_cpu --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "TemplateBlender/BlenderBGR/TemplateBlenderBGR.h"
#include "TemplateBlender/BlenderYUV420P/TemplateBlenderYUV420P.h"
#include "bench_common.h"
#include "remap_peer.h"

namespace {

using orv_bench::kLenses;
using orv_bench::kPanorama;

template <class Blender>
struct Case : orv_bench::BlendCase<Blender> {
  std::vector<cv::Mat> out;

  Case(const char* name, std::vector<std::vector<cv::Mat>> planes, const std::vector<cv::Size>& outSizes)
      : orv_bench::BlendCase<Blender>(std::move(planes)) {
    this->blender.init(orv_test::kSixLensRig);
    for (size_t p = 0; p < this->pictures.size(); ++p) out.emplace_back(outSizes[p], this->pictures[p][0].type());
    this->makePeer(this->blender.getFisheye2SphereMap(), this->blender.getSphereAlpha(), this->blender.alphaIndex,
                   kLenses, outSizes);
    ours();
    this->peerBlend();
    orv_bench::checkAgreement(name, out, this->peerOut);
  }

  void ours() {
    orv::InputArrayList in;
    orv::InputOutputArrayList o;
    for (size_t p = 0; p < this->pictures.size(); ++p) {
      in.emplace_back(this->pictures[p]);
      o.emplace_back(out[p]);
    }
    this->blender.blendImage(in, o);
  }
};

template <class C>
void run(benchmark::State& state, C& c) {
  orv_bench::interleave(state, [&] { c.ours(); }, [&] { c.peerBlend(); });
  state.counters["threads"] = cv::getNumThreads();
}

int allCores() {
  const int cores = orv_bench::availableCores();
  cv::setNumThreads(cores);
  return cores;
}

void BM_TemplateYUV420P_Cpu(benchmark::State& state) {
  allCores();
  static Case<orv::TemplateBlenderYUV420P> c("CPU YUV420P", orv_bench::rigYuv420Planes(),
                                              orv_bench::yuv420Sizes(kPanorama));
  run(state, c);
}

void BM_TemplateBGR_Cpu(benchmark::State& state) {
  allCores();
  static Case<orv::TemplateBlenderBGR> c("CPU BGR", {orv_bench::rigPictures()}, {kPanorama});
  run(state, c);
}

}  // namespace

BENCHMARK(BM_TemplateYUV420P_Cpu)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplateBGR_Cpu)->UseManualTime()->Unit(benchmark::kMillisecond);
