// Overhead of the CPU stand-in's kernel launch: a bilinear remap of a 3840x1920 8-bit plane
// written as a CUDA kernel and launched through the layer, against the same per-pixel code run
// over rows with OpenCV's cv::parallel_for_ (the peer). Ratio = layer time / peer time.
// Cost of emulated textures: the same remap through a linear-filtered texture (tex2D), against
// OpenCV's cv::remap (INTER_LINEAR, replicated border) doing the same job; and with the map
// read through a float2 texture as well, as the template blender reads its lens maps.
//   build/bench/bench_gpu_layer --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
// Each benchmark runs both sides alternately and reports the ratio as a counter.

#include <benchmark/benchmark.h>

#ifndef ORV_GPU_BOARD  // measures the stand-in; on the board the kernel runs on the GPU

#include <chrono>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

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

__global__ void kernel_remapTexture(cudaTextureObject_t tex, orv::gpu::PtrStepSz<float2> map,
                                    orv::gpu::PtrStepSz<unsigned char> dst) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= dst.cols || y >= dst.rows) return;
  const float2 p = map(y, x);
  dst(y, x) = orv::saturate_rn<unsigned char>(tex2D<float>(tex, p.x + 0.5f, p.y + 0.5f) * 255.0f);
}

// A linear-filtered texture over m: 8-bit texels read as normalised floats in texel
// coordinates, clamped (the picture), or float2 texels in normalised coordinates with x
// wrapped (the map).
cudaTextureObject_t linearTexture(const orv::gpu::GpuMat& m) {
  cudaResourceDesc res;
  std::memset(&res, 0, sizeof(res));
  res.resType = cudaResourceTypePitch2D;
  res.res.pitch2D.devPtr = m.data;
  const bool map = m.type() == CV_32FC2;
  res.res.pitch2D.desc = map ? cudaCreateChannelDesc<float2>() : cudaCreateChannelDesc<unsigned char>();
  res.res.pitch2D.width = static_cast<size_t>(m.cols);
  res.res.pitch2D.height = static_cast<size_t>(m.rows);
  res.res.pitch2D.pitchInBytes = m.step;
  cudaTextureDesc td;
  std::memset(&td, 0, sizeof(td));
  td.addressMode[0] = map ? cudaAddressModeWrap : cudaAddressModeClamp;
  td.addressMode[1] = cudaAddressModeClamp;
  td.filterMode = cudaFilterModeLinear;
  td.readMode = map ? cudaReadModeElementType : cudaReadModeNormalizedFloat;
  td.normalizedCoords = map ? 1 : 0;
  cudaTextureObject_t tex = 0;
  cudaCreateTextureObject(&tex, &res, &td, nullptr);
  return tex;
}

void remapTexture(Planes& p, cudaTextureObject_t tex) {
  const dim3 block(16, 16);
  const dim3 grid((p.dDst.cols + 15) / 16, (p.dDst.rows + 15) / 16);
  ORV_LAUNCH(kernel_remapTexture, grid, block, 0, 0)(tex, p.dMap, p.dDst);
  cudaDeviceSynchronize();
}

// The template blender's two reads per pixel: the lens map through a float2 texture (linear,
// normalised coordinates at the texel centres, x wrapped, y clamped), then the picture through
// the 8-bit texture at the position read.
__global__ void kernel_remapMapTexture(cudaTextureObject_t tex, cudaTextureObject_t map,
                                       orv::gpu::PtrStepSz<unsigned char> dst) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= dst.cols || y >= dst.rows) return;
  const float2 p = tex2D<float2>(map, (static_cast<float>(x) + 0.5f) / static_cast<float>(dst.cols),
                                 (static_cast<float>(y) + 0.5f) / static_cast<float>(dst.rows));
  dst(y, x) = orv::saturate_rn<unsigned char>(tex2D<float>(tex, p.x + 0.5f, p.y + 0.5f) * 255.0f);
}

void remapMapTexture(Planes& p, cudaTextureObject_t tex, cudaTextureObject_t map) {
  const dim3 block(32, 16);
  const dim3 grid((p.dDst.cols + 31) / 32, (p.dDst.rows + 15) / 16);
  ORV_LAUNCH(kernel_remapMapTexture, grid, block, 0, 0)(tex, map, p.dDst);
  cudaDeviceSynchronize();
}

void remapOpenCV(Planes& p) { cv::remap(p.src, p.dst, p.map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE); }

// Runs the layer's side and the peer alternately in one loop, so that both meet the same load
// of this shared machine; the counter "ratio" is layer time / peer time over the run.
template <typename Layer, typename Peer>
void alternate(benchmark::State& state, Layer&& layer, Peer&& peer) {
  double layerSeconds = 0.0, peerSeconds = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    layer();
    const auto t1 = std::chrono::steady_clock::now();
    peer();
    const auto t2 = std::chrono::steady_clock::now();
    layerSeconds += std::chrono::duration<double>(t1 - t0).count();
    peerSeconds += std::chrono::duration<double>(t2 - t1).count();
    benchmark::ClobberMemory();
  }
  state.counters["ratio"] = layerSeconds / peerSeconds;
  state.counters["layer_ms"] = 1e3 * layerSeconds / static_cast<double>(state.iterations());
  state.counters["peer_ms"] = 1e3 * peerSeconds / static_cast<double>(state.iterations());
}

void BM_RemapLayerOverParallelFor(benchmark::State& state) {
  Planes p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  alternate(state, [&] { remapThroughLayer(p); }, [&] { remapParallelFor(p); });
}

void BM_TextureRemapOverOpenCVRemap(benchmark::State& state) {
  Planes p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const cudaTextureObject_t tex = linearTexture(p.dSrc);
  alternate(state, [&] { remapTexture(p, tex); }, [&] { remapOpenCV(p); });
  cudaDestroyTextureObject(tex);
}

void BM_MapTextureRemapOverOpenCVRemap(benchmark::State& state) {
  Planes p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const cudaTextureObject_t tex = linearTexture(p.dSrc), map = linearTexture(p.dMap);
  alternate(state, [&] { remapMapTexture(p, tex, map); }, [&] { remapOpenCV(p); });
  cudaDestroyTextureObject(map);
  cudaDestroyTextureObject(tex);
}

BENCHMARK(BM_RemapLayerOverParallelFor)->Args({3840, 1920})->Args({256, 128})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextureRemapOverOpenCVRemap)->Args({3840, 1920})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MapTextureRemapOverOpenCVRemap)->Args({3840, 1920})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#endif
