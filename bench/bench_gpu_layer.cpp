// Overhead of the CPU stand-in's kernel launch: a bilinear remap of a 3840x1920 8-bit plane
// written as a CUDA kernel and launched through the layer, against the same per-pixel code run
// over rows with OpenCV's cv::parallel_for_ (the peer). Ratio = layer time / peer time.
//   build/bench/bench_gpu_layer --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#ifndef ORV_GPU_BOARD  // measures the stand-in; on the board the kernel runs on the GPU

#include <chrono>

#include <opencv2/core.hpp>

#include "orv_gpu.h"

namespace {

struct Planes {
  cv::Mat src, map, dst;
  orv::gpu::GpuMat dSrc, dMap, dDst;
  Planes(int width, int height) {
    src.create(height, width, CV_8UC1);
    map.create(height, width, CV_32FC2);
    cv::RNG rng(1);
    rng.fill(src, cv::RNG::UNIFORM, 0, 256);
    // A gentle warp, as a lens map is: neighbours read neighbours.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        map.at<cv::Vec2f>(y, x) = cv::Vec2f(x * 0.97f + 3.3f * std::sin(y * 0.01f), y * 0.98f + 2.1f * std::cos(x * 0.01f));
    dst.create(height, width, CV_8UC1);
    dSrc.upload(src);
    dMap.upload(map);
    dDst.create(height, width, CV_8UC1);
  }
};

// The per-pixel work shared by both sides.
inline unsigned char sample(const unsigned char* src, size_t srcStep, int cols, int rows, float2 p) {
  const float sx = fminf(fmaxf(p.x, 0.0f), static_cast<float>(cols - 1));
  const float sy = fminf(fmaxf(p.y, 0.0f), static_cast<float>(rows - 1));
  const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
  const int x1 = x0 + 1 < cols ? x0 + 1 : cols - 1, y1 = y0 + 1 < rows ? y0 + 1 : rows - 1;
  const float fx = sx - x0, fy = sy - y0;
  const unsigned char* r0 = src + srcStep * y0;
  const unsigned char* r1 = src + srcStep * y1;
  const float v = (1.0f - fx) * (1.0f - fy) * r0[x0] + fx * (1.0f - fy) * r0[x1] + (1.0f - fx) * fy * r1[x0] +
                  fx * fy * r1[x1];
  return orv::saturate_rn<unsigned char>(v);
}

__global__ void kernel_remap(orv::gpu::PtrStepSz<unsigned char> src, orv::gpu::PtrStepSz<float2> map,
                             orv::gpu::PtrStepSz<unsigned char> dst) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= dst.cols || y >= dst.rows) return;
  dst(y, x) = sample(src.data, src.step, src.cols, src.rows, map(y, x));
}

void remapThroughLayer(Planes& p) {
  const dim3 block(16, 16);
  const dim3 grid((p.dDst.cols + 15) / 16, (p.dDst.rows + 15) / 16);
  ORV_LAUNCH(kernel_remap, grid, block, 0, 0)(p.dSrc, p.dMap, p.dDst);
  cudaDeviceSynchronize();
}

void remapParallelFor(Planes& p) {
  const cv::Mat& src = p.src;
  const cv::Mat& map = p.map;
  cv::Mat& dst = p.dst;
  cv::parallel_for_(cv::Range(0, dst.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float2* m = map.ptr<float2>(y);
      unsigned char* d = dst.ptr<unsigned char>(y);
      for (int x = 0; x < dst.cols; ++x) d[x] = sample(src.data, src.step, src.cols, src.rows, m[x]);
    }
  });
}

void BM_RemapKernelThroughLayer(benchmark::State& state) {
  Planes p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    remapThroughLayer(p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

void BM_RemapParallelFor(benchmark::State& state) {
  Planes p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    remapParallelFor(p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

// Both sides alternately in one loop, so that they share the machine's load; the counter
// "ratio" is layer time / peer time over the run.
void BM_RemapLayerOverParallelFor(benchmark::State& state) {
  Planes p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  double layer = 0.0, peer = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    remapThroughLayer(p);
    const auto t1 = std::chrono::steady_clock::now();
    remapParallelFor(p);
    const auto t2 = std::chrono::steady_clock::now();
    layer += std::chrono::duration<double>(t1 - t0).count();
    peer += std::chrono::duration<double>(t2 - t1).count();
    benchmark::ClobberMemory();
  }
  state.counters["ratio"] = layer / peer;
  state.counters["layer_ms"] = 1e3 * layer / static_cast<double>(state.iterations());
  state.counters["peer_ms"] = 1e3 * peer / static_cast<double>(state.iterations());
}

BENCHMARK(BM_RemapLayerOverParallelFor)->Args({3840, 1920})->Args({256, 128})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemapKernelThroughLayer)->Args({3840, 1920})->Args({256, 128})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemapParallelFor)->Args({3840, 1920})->Args({256, 128})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#endif
