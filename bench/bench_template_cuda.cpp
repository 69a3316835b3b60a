// The CUDA template blender against the template blend done the obvious way with OpenCV, at the
// stitcher's sizes: six 2560x1440 lens pictures of the built-in rig (rendered from the sample
// maker's scene) into a 3840x1920 equirectangular panorama.
//
//  - YUV420P through the texture path (8-bit planes: lens pictures, maps, weights and index read
//    through the texture unit), the stitcher's path;
//  - YUV420P through the image path (the same kernel reading device views; what a compute
//    capability below 3.0 gets);
//  - BGR (three-channel planes have no textures: image path).
//
// The peer (bench/common/remap_peer.h) is built from this blender's own tables after init and
// read at the kernels' positions; per frame it remaps each lens with OpenCV's fixed-point maps
// and sums with the normalised weights, in row bands on OpenCV's parallel loop. Both sides run
// on the same number of threads: the GPU stand-in's pool (ORV_GPU_WORKERS, default all cores)
// and OpenCV set to match. Without a board the kernels run on that pool, so the ratio measures
// the kernels' and the texture unit stand-in's work per pixel, not the device.
//
// At start-up both outputs are compared (largest difference and share of samples off by more
// than 1 and 2 levels, on standard error); the run stops if they disagree beyond what bilinear
// weights of 1/256 (texture unit) against 1/32 (cv::remap) explain. Each iteration runs both
// sides, alternating which goes first; counters: peer_ms, ratio (wall, ours / peer), cpu_ratio.
//
//   build/bench/bench_template_cuda --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "Cuda/TemplateBlender/BlenderBGR/CudaTemplateBlenderBGR.h"
#include "Cuda/TemplateBlender/BlenderYUV420P/CudaTemplateBlenderYUV420P.h"
#include "bench_common.h"
#include "remap_peer.h"

namespace {

using orv_bench::kLenses;
using orv_bench::kPanorama;

// One blender and its peer on one frame: the lens planes also on the GPU, the GPU outputs.
template <class Blender>
struct Case : orv_bench::BlendCase<Blender> {
  std::vector<std::vector<orv::gpu::GpuMat>> gpuPictures;
  std::vector<orv::gpu::GpuMat> gpuOut;

  Case(const char* name, float capability, std::vector<std::vector<cv::Mat>> planes,
       const std::vector<cv::Size>& outSizes)
      : orv_bench::BlendCase<Blender>(std::move(planes)) {
    this->blender.setComputeCapability(capability);
    this->blender.init(orv_test::kSixLensRig);
    for (size_t p = 0; p < this->pictures.size(); ++p) {
      gpuPictures.emplace_back();
      for (const cv::Mat& m : this->pictures[p]) gpuPictures.back().emplace_back(m);
      gpuOut.emplace_back(outSizes[p], this->pictures[p][0].type());
    }
    cv::Mat maps, weights, index;
    this->blender.getFisheye2SphereMap().download(maps);
    this->blender.getSphereAlpha().download(weights);
    this->blender.alphaIndex.download(index);
    this->makePeer(maps, weights, index, kLenses, outSizes);
    ours();
    this->peerBlend();
    std::vector<cv::Mat> oursOut(gpuOut.size());
    for (size_t p = 0; p < gpuOut.size(); ++p) gpuOut[p].download(oursOut[p]);
    orv_bench::checkAgreement(name, oursOut, this->peerOut);
  }

  void ours() {
    orv::InputArrayList in;
    orv::InputOutputArrayList out;
    for (size_t p = 0; p < this->pictures.size(); ++p) {
      in.push_back(orv::gpu_array::input(gpuPictures[p]));
      out.push_back(orv::gpu_array::inputOutput(gpuOut[p]));
    }
    this->blender.blendImage(in, out);
  }
};

const std::vector<cv::Size> kYuvOut = orv_bench::yuv420Sizes(kPanorama);

template <class C>
void run(benchmark::State& state, C& c) {
  orv_bench::interleave(state, [&] { c.ours(); }, [&] { c.peerBlend(); });
  state.counters["threads"] = cv::getNumThreads();
}

void BM_TemplateYUV420P_Texture(benchmark::State& state) {
  orv_bench::sameThreads();
  static Case<orv::CudaTemplateBlenderYUV420P> c("YUV420P texture path", 5.0f, orv_bench::rigYuv420Planes(), kYuvOut);
  run(state, c);
}

void BM_TemplateYUV420P_Image(benchmark::State& state) {
  orv_bench::sameThreads();
  static Case<orv::CudaTemplateBlenderYUV420P> c("YUV420P image path", 2.0f, orv_bench::rigYuv420Planes(), kYuvOut);
  run(state, c);
}

void BM_TemplateBGR_Image(benchmark::State& state) {
  orv_bench::sameThreads();
  static Case<orv::CudaTemplateBlenderBGR> c("BGR image path", 5.0f, {orv_bench::rigPictures()}, {kPanorama});
  run(state, c);
}

}  // namespace

BENCHMARK(BM_TemplateYUV420P_Texture)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplateYUV420P_Image)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplateBGR_Image)->UseManualTime()->Unit(benchmark::kMillisecond);
