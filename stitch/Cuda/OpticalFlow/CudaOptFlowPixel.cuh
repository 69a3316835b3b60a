#pragma once

// Element arithmetic shared by the flow kernels: 8-bit and float pixels accumulate in float,
// flow vectors in float2; 8-bit results are converted after adding 0.5 (so halves go up) and
// saturated.

#include "orv_gpu.h"

namespace orv {
namespace cuda_optflow {

template <typename T>
struct Pixel;

template <>
struct Pixel<uchar> {
  using Acc = float;
  static __device__ __forceinline__ float load(uchar v) { return static_cast<float>(v); }
  static __device__ __forceinline__ uchar round(float v) { return saturate_rz<uchar>(v + 0.5f); }
};

template <>
struct Pixel<float> {
  using Acc = float;
  static __device__ __forceinline__ float load(float v) { return v; }
  static __device__ __forceinline__ float round(float v) { return v; }
};

template <>
struct Pixel<float2> {
  using Acc = float2;
  static __device__ __forceinline__ float2 load(float2 v) { return v; }
  static __device__ __forceinline__ float2 round(float2 v) { return v; }
};

template <typename A>
__device__ __forceinline__ A zeroAcc();
template <>
__device__ __forceinline__ float zeroAcc<float>() { return 0.f; }
template <>
__device__ __forceinline__ float2 zeroAcc<float2>() { return make_float2(0.f, 0.f); }

__device__ __forceinline__ float mulAdd(float acc, float w, float v) { return acc + w * v; }
__device__ __forceinline__ float2 mulAdd(float2 acc, float w, float2 v) {
  return make_float2(acc.x + w * v.x, acc.y + w * v.y);
}

// Area shrinking (resize with INTER_AREA): the first and last source index under destination
// index i, whole pixels only, for `factor` source pixels per destination pixel (1 / (destination
// size / source size), in float) and n source pixels.
__device__ __forceinline__ void areaSpan(int i, float factor, int n, int& first, int& last) {
  first = static_cast<int>(static_cast<float>(i) * factor);
  last = min(static_cast<int>(static_cast<double>(static_cast<float>(i + 1) * factor) - 0.0001), n - 1);
}

__device__ __forceinline__ float scaled(float v, float s) { return v * s; }
__device__ __forceinline__ float2 scaled(float2 v, float s) { return make_float2(v.x * s, v.y * s); }

}  // namespace cuda_optflow
}  // namespace orv
