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
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "TemplateBlender/BlenderBGR/TemplateBlenderBGR.h"
#include "TemplateBlender/BlenderYUV420P/TemplateBlenderYUV420P.h"
#include "bench_common.h"
#include "remap_peer.h"

namespace {

constexpr int kOutW = 3840, kOutH = 1920, kLenses = 6;

// The blender with its lens index in reach.
template <class Blender>
struct Open : Blender {
  using Blender::alphaIndex;
};

template <class Blender>
struct Case {
  Open<Blender> blender;
  std::vector<std::vector<cv::Mat>> pictures;  // [plane][lens]
  std::vector<cv::Mat> out, peerOut;
  std::unique_ptr<orv_bench::FramePeer> peer;

  Case(const char* name, std::vector<std::vector<cv::Mat>> planes, const std::vector<cv::Size>& outSizes)
      : pictures(std::move(planes)) {
    blender.init(orv_test::kSixLensRig);
    std::vector<cv::Size> pictureSizes;
    for (size_t p = 0; p < pictures.size(); ++p) {
      out.emplace_back(outSizes[p], pictures[p][0].type());
      pictureSizes.push_back(pictures[p][0].size());
    }
    peer.reset(new orv_bench::FramePeer(blender.getFisheye2SphereMap(), blender.getSphereAlpha(), blender.alphaIndex,
                                        kLenses, pictureSizes, outSizes));
    ours();
    peerBlend();
    orv_bench::checkAgreement(name, out, peerOut);
  }

  void ours() {
    orv::InputArrayList in;
    orv::InputOutputArrayList o;
    for (size_t p = 0; p < pictures.size(); ++p) {
      in.emplace_back(pictures[p]);
      o.emplace_back(out[p]);
    }
    blender.blendImage(in, o);
  }
  void peerBlend() { peer->blend(pictures, peerOut); }
};

template <class C>
void run(benchmark::State& state, C& c) {
  orv_bench::interleave(state, [&] { c.ours(); }, [&] { c.peerBlend(); });
  state.counters["threads"] = cv::getNumThreads();
}

int allCores() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  cv::setNumThreads(cores);
  return cores;
}

void BM_TemplateYUV420P_Cpu(benchmark::State& state) {
  allCores();
  static Case<orv::TemplateBlenderYUV420P> c("CPU YUV420P", orv_bench::rigYuv420Planes(),
                                              orv_bench::yuv420Sizes({kOutW, kOutH}));
  run(state, c);
}

void BM_TemplateBGR_Cpu(benchmark::State& state) {
  allCores();
  static Case<orv::TemplateBlenderBGR> c("CPU BGR", {orv_bench::rigPictures()}, {{kOutW, kOutH}});
  run(state, c);
}

}  // namespace

BENCHMARK(BM_TemplateYUV420P_Cpu)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplateBGR_Cpu)->UseManualTime()->Unit(benchmark::kMillisecond);
