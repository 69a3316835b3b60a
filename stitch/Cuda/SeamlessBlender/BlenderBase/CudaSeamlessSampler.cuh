#pragma once

// Bilinear samplers of the seamless kernels, by element type: (view, x, y, result, width,
// height). Without suffix x wraps around the width and y is clamped to [0, height - 1], as
// orv::Transform::slerpFloat and slerp10 sample on the host; cuda_slerpFloat2_00 clamps both
// axes, as orv::Transform::slerp00. Float images give float samples; 8-bit images give the
// sample truncated toward zero, as the host samplers store integer pixels. Taps, weights and
// summation order are cuda_orv's (CudaSampler.cuh), so results equal the host's bit for bit.

#include "Cuda/Dewarp/CudaSampler.cuh"

namespace orv {
namespace cuda_orv_seamless {

__device__ __forceinline__ void cuda_slerpFloat(const gpu::PtrStepSz<float>& src, float x, float y, float& out,
                                                int width, int height) {
  cuda_orv::cuda_slerpSphereAs(src, x, y, out, width, height);
}

__device__ __forceinline__ void cuda_slerpFloat2(const gpu::PtrStepSz<float2>& src, float x, float y, float2& out,
                                                 int width, int height) {
  cuda_orv::cuda_slerpSphereFloat2(src, x, y, out, width, height);
}

__device__ __forceinline__ void cuda_slerpFloat3(const gpu::PtrStepSz<float3>& src, float x, float y, float3& out,
                                                 int width, int height) {
  cuda_orv::cuda_slerpSphereAs(src, x, y, out, width, height);
}

__device__ __forceinline__ void cuda_slerpUchar3(const gpu::PtrStepSz<uchar3>& src, float x, float y, uchar3& out,
                                                 int width, int height) {
  float3 f;
  cuda_orv::cuda_slerpSphereAs(src, x, y, f, width, height);
  out = make_uchar3(saturate_rz<unsigned char>(f.x), saturate_rz<unsigned char>(f.y),
                    saturate_rz<unsigned char>(f.z));
}

__device__ __forceinline__ void cuda_slerpUchar4(const gpu::PtrStepSz<uchar4>& src, float x, float y, uchar4& out,
                                                 int width, int height) {
  float4 f;
  cuda_orv::cuda_slerpSphereAs(src, x, y, f, width, height);
  out = make_uchar4(saturate_rz<unsigned char>(f.x), saturate_rz<unsigned char>(f.y),
                    saturate_rz<unsigned char>(f.z), saturate_rz<unsigned char>(f.w));
}

__device__ __forceinline__ void cuda_slerpFloat2_00(const gpu::PtrStepSz<float2>& src, float x, float y, float2& out,
                                                    int width, int height) {
  cuda_orv::cuda_slerpFloat2_00(src, x, y, out, width, height);
}

}  // namespace cuda_orv_seamless
}  // namespace orv
