// The per-frame map work of the CUDA seamless blender against OpenCV doing the same job.
//
// Zones: the zone rewrite (cuda_orv_seamless::gpu_getLineSphereMap) against cv::remap doing the
// flow-free part of the same job: one lens block of an 800 by 400 fisheye-to-sphere map, read
// from a 72 by 570 fisheye-to-strip map at the zone pixels' strip positions. The rewrite also
// samples the flow and touches only the zone pixels (about a tenth of the block); cv::remap
// reads the map at every pixel.
//
// Strips: the twelve seam strips of one frame set of the built-in rig (speed FAST: 216 by 1710
// strips out of the 2560 by 1440 luma planes, shrunk by area averaging to 72 by 570), cut one
// after the other through the blender's own strip maps by its strip cutter:
//   Strips_Kept      the maps kept from frame to frame: the lens position of every strip pixel
//                    is made once and each frame reads only the lens plane (texture path);
//   Strips_MapRead   the maps read through their texture at every pixel, as they must be when the
//                    top fixer makes them again before every frame (and as every frame was cut
//                    before the positions were kept).
// The peer is cv::remap (bilinear, float maps of the full strip size in pixels, made once) and
// cv::resize (INTER_AREA). Strips_KeptVsMapRead times the two ways of ours against each other;
// the kept and the read strips are checked to be the same bytes, and the peer's strips are
// compared with ours (counters peer_max_diff, and peer_far_px: pixels of all twelve strips
// more than 8 levels apart, a few at the corners where the maps run off the picture).
//
// Both sides run on the same number of threads, interleaved (bench_common.h). Without a board
// the kernels run on the GPU stand-in (a CPU pool over all cores), so the ratios measure the
// kernels' work per pixel, not the device.
//
//   build/bench/bench_seamless_cuda --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessBlenderImpl.h"
#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessBlenderImplCu.h"
#include "Cuda/SeamlessBlender/BlenderBase/CudaStripCutter.h"
#include "bench_common.h"

namespace {

constexpr int kMapW = 800, kMapH = 400, kStripW = 72, kStripH = 570;

struct Scene {
  cv::Mat line2fish, flow, alpha, line2sphere, out;
  orv::gpu::GpuMat gLine2fish, gFlow, gAlpha, gLine2sphere, gOut;

  Scene() {
    cv::RNG rng(3);
    line2fish.create(kStripH, kStripW, CV_32FC2);
    rng.fill(line2fish, cv::RNG::UNIFORM, 0.f, 1.f);
    flow.create(kStripH, kStripW, CV_32FC2);
    rng.fill(flow, cv::RNG::UNIFORM, -4.f, 4.f);
    line2sphere.create(kMapH, kMapW, CV_32FC2);
    rng.fill(line2sphere, cv::RNG::UNIFORM, 0.f, static_cast<float>(kStripW - 1));
    // A zone 80 columns wide with a ramp across it.
    alpha = cv::Mat::zeros(kMapH, kMapW, CV_32FC1);
    for (int r = 0; r < kMapH; ++r)
      for (int c = 300; c < 380; ++c) alpha.at<float>(r, c) = (c - 299) / 81.f;
    out.create(kMapH, kMapW, CV_32FC2);
    gLine2fish.upload(line2fish);
    gFlow.upload(flow);
    gAlpha.upload(alpha);
    gLine2sphere.upload(line2sphere);
    gOut.upload(cv::Mat::zeros(kMapH, kMapW, CV_32FC2));
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void BM_ZoneRewrite_Cuda(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state)
    orv::cuda_orv_seamless::gpu_getLineSphereMap(s.gLine2fish, s.gFlow, s.gAlpha, s.gLine2sphere, s.gOut, kStripW,
                                                 kStripH, kMapW, kMapH, orv::gpu::Stream::Null());
}
BENCHMARK(BM_ZoneRewrite_Cuda)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ZoneRewrite_CvRemap(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state)
    cv::remap(s.line2fish, s.out, s.line2sphere, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
}
BENCHMARK(BM_ZoneRewrite_CvRemap)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Strips ----------------------------------------------------------------------------------

struct Blender : orv::CudaSeamlessBlenderImpl {
  using CudaSeamlessBlenderImpl::builtStripHeight;
  using CudaSeamlessBlenderImpl::builtStripWidth;
  using CudaSeamlessBlenderImpl::leftFisheye2LineMap;
  using CudaSeamlessBlenderImpl::rightFisheye2LineMap;
  using CudaSeamlessBlenderImpl::stripRois;
};

struct StripScene {
  Blender blender;
  std::vector<orv::gpu::GpuMat> luma;      // the lens planes on the device
  std::vector<cv::Mat> hostLuma;
  std::vector<orv::gpu::GpuMat> maps;      // strip k: lens k / 2, right (k even) or left map
  std::vector<cv::Mat> peerMaps;           // the same, full size, in pixels
  cv::Size full;
  orv::CudaStripCutter kept, read;
  std::vector<orv::gpu::GpuMat> keptOut, readOut;
  std::vector<cv::Mat> peerOut;

  StripScene() {
    orv_bench::sameThreads();
    blender.setSpeed(orv::FAST);
    blender.init(orv_test::kSixLensRig);
    full = cv::Size(blender.builtStripWidth, blender.builtStripHeight);
    hostLuma = orv_bench::rigYuv420Planes()[0];
    for (const cv::Mat& m : hostLuma) luma.emplace_back(m);
    for (size_t lens = 0; lens < luma.size(); ++lens)
      for (const orv::gpu::GpuMat* m : {&blender.rightFisheye2LineMap, &blender.leftFisheye2LineMap}) {
        maps.push_back((*m)(blender.stripRois[lens]));
        // Stretched as the texture stretches it: full strip pixel x reads map texel x * 72 / 216.
        cv::Mat small, at(full, CV_32FC2), pixels;
        maps.back().download(small);
        for (int y = 0; y < full.height; ++y)
          for (int x = 0; x < full.width; ++x)
            at.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(x) * small.cols / full.width,
                                               static_cast<float>(y) * small.rows / full.height);
        cv::remap(small, pixels, at, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        cv::multiply(pixels, cv::Scalar(hostLuma[lens].cols, hostLuma[lens].rows), pixels);
        peerMaps.push_back(pixels);
      }
    keptOut.resize(maps.size());
    readOut.resize(maps.size());
    peerOut.resize(maps.size());
  }

  void cut(orv::CudaStripCutter& cutter, bool mapsKept, std::vector<orv::gpu::GpuMat>& out) {
    const std::vector<cudaTextureObject_t>& textures = cutter.begin(luma, true, maps.size());
    for (size_t k = 0; k < maps.size(); ++k)
      cutter.cut(k, luma[k / 2], textures[k / 2], maps[k], full, mapsKept, out[k]);
  }
  void peer() {
    for (size_t k = 0; k < maps.size(); ++k) {
      cv::Mat strip;
      cv::remap(hostLuma[k / 2], strip, peerMaps[k], cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      cv::resize(strip, peerOut[k], maps[k].size(), 0, 0, cv::INTER_AREA);
    }
  }
  // Largest difference of the peer's strips from the kept ones (and the number of pixels that
  // differ by more than 8 levels: a few at the strips' corners, where the maps run off the
  // picture); -1 when the kept and the read strips differ anywhere.
  double check(int& far) {
    far = 0;
    cut(kept, true, keptOut);
    cut(read, false, readOut);
    peer();
    double worst = 0;
    for (size_t k = 0; k < maps.size(); ++k) {
      cv::Mat a, b;
      keptOut[k].download(a);
      readOut[k].download(b);
      if (cv::norm(a, b, cv::NORM_INF) != 0) return -1;
      worst = std::max(worst, cv::norm(a, peerOut[k], cv::NORM_INF));
      cv::Mat d;
      cv::absdiff(a, peerOut[k], d);
      far += cv::countNonZero(d > 8);
    }
    return worst;
  }
};

StripScene& stripScene() {
  static StripScene s;
  return s;
}

template <typename Ours, typename Peer>
void stripBench(benchmark::State& state, Ours&& ours, Peer&& peer) {
  StripScene& s = stripScene();
  int far = 0;
  const double diff = s.check(far);
  if (diff < 0) {
    state.SkipWithError("the kept and the read strips differ");
    return;
  }
  orv_bench::interleave(state, ours, peer);
  state.counters["peer_max_diff"] = diff;
  state.counters["peer_far_px"] = far;
}

void BM_Strips_Kept(benchmark::State& state) {
  StripScene& s = stripScene();
  stripBench(state, [&] { s.cut(s.kept, true, s.keptOut); }, [&] { s.peer(); });
}
BENCHMARK(BM_Strips_Kept)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_Strips_MapRead(benchmark::State& state) {
  StripScene& s = stripScene();
  stripBench(state, [&] { s.cut(s.read, false, s.readOut); }, [&] { s.peer(); });
}
BENCHMARK(BM_Strips_MapRead)->Unit(benchmark::kMillisecond)->UseManualTime();

// Ours kept against ours read: the counters' "peer" is the map read.
void BM_Strips_KeptVsMapRead(benchmark::State& state) {
  StripScene& s = stripScene();
  stripBench(state, [&] { s.cut(s.kept, true, s.keptOut); }, [&] { s.cut(s.read, false, s.readOut); });
}
BENCHMARK(BM_Strips_KeptVsMapRead)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
