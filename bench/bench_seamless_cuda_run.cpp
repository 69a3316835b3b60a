// What every `stitcher` run pays in the CUDA seamless blender, set up as the program sets it up
// (planar YUV 4:2:0, speed FAST, DIS flow, compute capability 5.0, the built-in rig), against
// the CUDA template blender (the seamless blender's renderer, without the seam flow) doing the
// same job:
//   SetUp                  init: ours builds the template blender's tables, then the seam
//                          strips' maps and the blend zones' ramps; the peer builds the tables
//   FrameSet_TestSize      one video frame set (blendFrame) into a 64x32 panorama from 128x72
//                          lens pictures (the pipeline tests' size): the seam flow on
//                          fixed-size strips is nearly all of it
//   FrameSet_RealSize      the same into a 3840x1920 panorama from 2560x1440 lens pictures
// The lens pictures are the sample maker's frame 0 of the rig (shrunk by area averaging for the
// tests' size). Both sides run on the same threads, interleaved (bench_common.h); the counters
// give the CPU time of each side (ours_cpu_ms, peer_cpu_ms), in which the idle spinning of the
// GPU stand-in's pool counts. Without a board the kernels run on the GPU stand-in.
//
//   build/bench/bench_seamless_cuda_run --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <vector>

#include "Cuda/SeamlessBlender/BlenderYUV420P/CudaSeamlessBlenderYUV420P.h"
#include "Cuda/TemplateBlender/BlenderYUV420P/CudaTemplateBlenderYUV420P.h"
#include "bench_common.h"

namespace {

template <typename Blender>
std::unique_ptr<Blender> configured() {
  auto b = std::make_unique<Blender>();
  b->setComputeCapability(5.0f);
  b->setTransformType(orv::SPHERE);
  return b;
}

std::unique_ptr<orv::CudaSeamlessBlenderYUV420P> seamless() {
  auto b = configured<orv::CudaSeamlessBlenderYUV420P>();
  b->setSpeed(orv::FAST);
  b->setOptflowType(orv::OPTFLOWTYPE_DIS);
  b->init(orv_test::kSixLensRig);
  return b;
}

std::unique_ptr<orv::CudaTemplateBlenderYUV420P> templ() {
  auto b = configured<orv::CudaTemplateBlenderYUV420P>();
  b->init(orv_test::kSixLensRig);
  return b;
}

void BM_SetUp(benchmark::State& state) {
  orv_bench::sameThreads();
  orv_bench::interleave(
      state, [] { benchmark::DoNotOptimize(seamless().get()); }, [] { benchmark::DoNotOptimize(templ().get()); });
}
BENCHMARK(BM_SetUp)->Unit(benchmark::kMillisecond)->UseManualTime();

// One frame set's planes on the device and the panorama's planes.
struct FrameSet {
  std::vector<std::vector<orv::gpu::GpuMat>> planes;  // [plane][lens]
  std::vector<orv::gpu::GpuMat> out;

  FrameSet(cv::Size lens, cv::Size pano) {
    const std::vector<std::vector<cv::Mat>> full = orv_bench::rigYuv420Planes();
    const std::vector<cv::Size> lensSizes = orv_bench::yuv420Sizes(lens), panoSizes = orv_bench::yuv420Sizes(pano);
    planes.resize(full.size());
    for (size_t p = 0; p < full.size(); ++p) {
      for (const cv::Mat& m : full[p]) {
        cv::Mat sized = m;
        if (m.size() != lensSizes[p]) cv::resize(m, sized, lensSizes[p], 0, 0, cv::INTER_AREA);
        planes[p].emplace_back(sized);
      }
      out.emplace_back(panoSizes[p], CV_8UC1);
    }
  }

  // A video frame set of the seamless blender, or the template blender's picture.
  void blend(orv::CudaSeamlessBlenderYUV420P& b) { b.blendFrame(inputs(), outputs()); }
  void blend(orv::CudaTemplateBlenderYUV420P& b) { b.blendImage(inputs(), outputs()); }

  std::vector<cv::_InputArray> inputs() const {
    std::vector<cv::_InputArray> in;
    for (const auto& p : planes) in.push_back(orv::gpu_array::input(p));
    return in;
  }
  std::vector<cv::_InputOutputArray> outputs() {
    std::vector<cv::_InputOutputArray> outs;
    for (orv::gpu::GpuMat& o : out) outs.push_back(orv::gpu_array::inputOutput(o));
    return outs;
  }
};

void frameSets(benchmark::State& state, cv::Size lens, cv::Size pano) {
  orv_bench::sameThreads();
  FrameSet ours(lens, pano), peer(lens, pano);
  auto s = seamless();
  auto t = templ();
  ours.blend(*s);  // the first frame set measures its flow from scratch
  peer.blend(*t);
  orv_bench::interleave(state, [&] { ours.blend(*s); }, [&] { peer.blend(*t); });
}

void BM_FrameSet_TestSize(benchmark::State& state) { frameSets(state, cv::Size(128, 72), cv::Size(64, 32)); }
BENCHMARK(BM_FrameSet_TestSize)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_FrameSet_RealSize(benchmark::State& state) { frameSets(state, cv::Size(2560, 1440), orv_bench::kPanorama); }
BENCHMARK(BM_FrameSet_RealSize)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
