#pragma once

// Bilinear samplers of the template blend kernels, by element type. Each takes a view, the
// position (x, y), the result and the image's width and height, and returns the sample as
// floats of as many channels as the image (integer images are not rounded to their type):
// - suffix _00: both axes clamped (lens images);
// - suffix _10, and no suffix: x wrapped around the width, y clamped (maps, weights, the sphere
//   map, logos and their alphas).
// The taps, weights and summation order are those of cuda_orv's samplers (CudaSampler.cuh), so
// results equal the host samplers' bit for bit.

#include "Cuda/Dewarp/CudaSampler.cuh"

namespace orv {
namespace cuda_orv_template {

// ---- x wrapped, y clamped ---------------------------------------------------------------------

__device__ __forceinline__ void cuda_slerpFloat(const gpu::PtrStepSz<float>& src, float x, float y, float& out,
                                                int width, int height) {
  cuda_orv::cuda_slerpSphereAs(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpFloat2(const gpu::PtrStepSz<float2>& src, float x, float y, float2& out,
                                                 int width, int height) {
  cuda_orv::cuda_slerpSphereAs(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpFloat3(const gpu::PtrStepSz<float3>& src, float x, float y, float3& out,
                                                 int width, int height) {
  cuda_orv::cuda_slerpSphereAs(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpFloat4(const gpu::PtrStepSz<float4>& src, float x, float y, float4& out,
                                                 int width, int height) {
  cuda_orv::cuda_slerpSphereAs(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpUchar(const gpu::PtrStepSz<unsigned char>& src, float x, float y,
                                                float& out, int width, int height) {
  cuda_orv::cuda_slerpSphereAs(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpUchar2(const gpu::PtrStepSz<uchar2>& src, float x, float y, float2& out,
                                                 int width, int height) {
  cuda_orv::cuda_slerpSphereAs(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpUchar3(const gpu::PtrStepSz<uchar3>& src, float x, float y, float3& out,
                                                 int width, int height) {
  cuda_orv::cuda_slerpSphereAs(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpUchar4(const gpu::PtrStepSz<uchar4>& src, float x, float y, float4& out,
                                                 int width, int height) {
  cuda_orv::cuda_slerpSphereAs(src, x, y, out, width, height);
}

__device__ __forceinline__ void cuda_slerpUchar_10(const gpu::PtrStepSz<unsigned char>& src, float x, float y,
                                                   float& out, int width, int height) {
  cuda_slerpUchar(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpUchar2_10(const gpu::PtrStepSz<uchar2>& src, float x, float y,
                                                    float2& out, int width, int height) {
  cuda_slerpUchar2(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpUchar3_10(const gpu::PtrStepSz<uchar3>& src, float x, float y,
                                                    float3& out, int width, int height) {
  cuda_slerpUchar3(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpUchar4_10(const gpu::PtrStepSz<uchar4>& src, float x, float y,
                                                    float4& out, int width, int height) {
  cuda_slerpUchar4(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpUshort_10(const gpu::PtrStepSz<unsigned short>& src, float x, float y,
                                                    float& out, int width, int height) {
  cuda_orv::cuda_slerpSphereAs(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpFloat_10(const gpu::PtrStepSz<float>& src, float x, float y, float& out,
                                                   int width, int height) {
  cuda_slerpFloat(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpFloat2_10(const gpu::PtrStepSz<float2>& src, float x, float y,
                                                    float2& out, int width, int height) {
  cuda_slerpFloat2(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpFloat4_10(const gpu::PtrStepSz<float4>& src, float x, float y,
                                                    float4& out, int width, int height) {
  cuda_slerpFloat4(src, x, y, out, width, height);
}

// ---- Both axes clamped --------------------------------------------------------------------------

__device__ __forceinline__ void cuda_slerpUchar_00(const gpu::PtrStepSz<unsigned char>& src, float x, float y,
                                                   float& out, int width, int height) {
  cuda_orv::cuda_slerpClampedAs(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpUchar2_00(const gpu::PtrStepSz<uchar2>& src, float x, float y,
                                                    float2& out, int width, int height) {
  cuda_orv::cuda_slerpClampedAs(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpUchar3_00(const gpu::PtrStepSz<uchar3>& src, float x, float y,
                                                    float3& out, int width, int height) {
  cuda_orv::cuda_slerpClampedAs(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpUchar4_00(const gpu::PtrStepSz<uchar4>& src, float x, float y,
                                                    float4& out, int width, int height) {
  cuda_orv::cuda_slerpClampedAs(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpUshort_00(const gpu::PtrStepSz<unsigned short>& src, float x, float y,
                                                    float& out, int width, int height) {
  cuda_orv::cuda_slerpClampedAs(src, x, y, out, width, height);
}
__device__ __forceinline__ void cuda_slerpFloat_00(const gpu::PtrStepSz<float>& src, float x, float y, float& out,
                                                   int width, int height) {
  cuda_orv::cuda_slerpClampedAs(src, x, y, out, width, height);
}

}  // namespace cuda_orv_template
}  // namespace orv
