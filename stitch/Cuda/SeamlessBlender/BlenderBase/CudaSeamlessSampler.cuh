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

ORV_CUDA_FLOAT_SAMPLER(cuda_slerpFloat, float, float, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpFloat2, float2, float2, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpFloat3, float3, float3, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpFloat2_00, float2, float2, cuda_tapsClamped)

__device__ __forceinline__ void cuda_slerpUchar3(const gpu::PtrStepSz<uchar3>& src, float x, float y, uchar3& out,
                                                 int width, int height) {
  float3 f;
  cuda_orv::cuda_slerpAs(src, cuda_orv::cuda_tapsSphere(x, y, width, height), f);
  out = make_uchar3(saturate_rz<unsigned char>(f.x), saturate_rz<unsigned char>(f.y),
                    saturate_rz<unsigned char>(f.z));
}

__device__ __forceinline__ void cuda_slerpUchar4(const gpu::PtrStepSz<uchar4>& src, float x, float y, uchar4& out,
                                                 int width, int height) {
  float4 f;
  cuda_orv::cuda_slerpAs(src, cuda_orv::cuda_tapsSphere(x, y, width, height), f);
  out = make_uchar4(saturate_rz<unsigned char>(f.x), saturate_rz<unsigned char>(f.y),
                    saturate_rz<unsigned char>(f.z), saturate_rz<unsigned char>(f.w));
}

}  // namespace cuda_orv_seamless
}  // namespace orv
