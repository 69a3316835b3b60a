#pragma once

// Pieces every benchmark against a peer shares: one thread count for both sides, the two sides
// timed alternately inside each iteration, and lens pictures of the built-in rig.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "SampleMaker.h"
#include "WorkerGroup.h"
#include "orv_gpu.h"
#include "rig_strings.h"

namespace orv_bench {

// The stitcher's panorama size and the built-in rig's lens count.
const cv::Size kPanorama(3840, 1920);
constexpr int kLenses = 6;

// Cores this process may run on: its CPU affinity (taskset, a container's CPU set).
inline int availableCores() { return orv::inner::availableCores(); }

// The number of threads both sides run on: the GPU stand-in's block pool (ORV_GPU_WORKERS,
// default the available cores; fixed when the pool starts) and, set to the same, OpenCV's
// parallel loop.
inline int sameThreads() {
#ifdef ORV_GPU_BOARD
  const int threads = availableCores();
#else
  const int threads = orv::gpu_emu::workerCount();
#endif
  cv::setNumThreads(threads);
  return threads;
}

// Wall and process CPU seconds.
struct Times {
  double wall = 0, cpu = 0;
};

inline double processCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <typename F>
Times timed(F&& f) {
  const double cpu = processCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  f();
  Times t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.cpu = processCpuSeconds() - cpu;
  return t;
}

// Runs `ours` and `peer` once each per iteration, the order swapped every iteration so that
// neither side always runs on a machine warmed (or disturbed) by the other. The iteration's
// time is ours (use with UseManualTime); the counters give the peer's time and the ratios
// ours / peer of the wall and the CPU time (process CPU time: the idle spinning of either
// side's thread pool counts against it). Run with --benchmark_repetitions and read the medians.
template <typename Ours, typename Peer>
void interleave(benchmark::State& state, Ours&& ours, Peer&& peer) {
  Times a, b;
  bool peerFirst = false;
  for (auto _ : state) {
    Times x, y;
    if (peerFirst) y = timed(peer);
    x = timed(ours);
    if (!peerFirst) y = timed(peer);
    peerFirst = !peerFirst;
    state.SetIterationTime(x.wall);
    a.wall += x.wall, a.cpu += x.cpu, b.wall += y.wall, b.cpu += y.cpu;
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["peer_ms"] = 1e3 * b.wall / n;
  state.counters["ours_cpu_ms"] = 1e3 * a.cpu / n;
  state.counters["peer_cpu_ms"] = 1e3 * b.cpu / n;
  state.counters["ratio"] = b.wall > 0 ? a.wall / b.wall : 0;
  state.counters["cpu_ratio"] = b.cpu > 0 ? a.cpu / b.cpu : 0;
}

// The six lens pictures of the built-in rig (2560x1440 BGR), frame 0 rendered from the sample
// maker's synthetic scene: the pictures `stitcher` decodes from the sample. Made once.
inline const std::vector<cv::Mat>& rigPictures() {
  static const std::vector<cv::Mat> pictures = [] {
    const std::vector<orv_sample::LensView> lenses = orv_sample::rigLenses(orv_test::kSixLensRig);
    const orv_sample::Scene scene(1);
    std::vector<cv::Mat> p(lenses.size());
    cv::parallel_for_(cv::Range(0, static_cast<int>(lenses.size())), [&](const cv::Range& r) {
      for (int i = r.start; i < r.end; ++i)
        orv_sample::LensRenderer(lenses[i], orv_sample::cameraRays(lenses[i]), scene).render(0, p[i]);
    });
    return p;
  }();
  return pictures;
}

// The planes Y, U and V (4:2:0, BT.601) of the rig's lens pictures: [plane][lens].
inline std::vector<std::vector<cv::Mat>> rigYuv420Planes() {
  std::vector<std::vector<cv::Mat>> planes(3);
  for (const cv::Mat& bgr : rigPictures()) {
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const int w = bgr.cols, h = bgr.rows;
    const cv::Mat flat = i420.reshape(1, 1);
    planes[0].push_back(flat.colRange(0, w * h).reshape(1, h).clone());
    planes[1].push_back(flat.colRange(w * h, w * h * 5 / 4).reshape(1, h / 2).clone());
    planes[2].push_back(flat.colRange(w * h * 5 / 4, w * h * 3 / 2).reshape(1, h / 2).clone());
  }
  return planes;
}

// The plane sizes of a 4:2:0 picture.
inline std::vector<cv::Size> yuv420Sizes(cv::Size size) { return {size, size / 2, size / 2}; }

}  // namespace orv_bench
