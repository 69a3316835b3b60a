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

ORV_CUDA_FLOAT_SAMPLER(cuda_slerpFloat, float, float, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpFloat2, float2, float2, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpFloat3, float3, float3, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpFloat4, float4, float4, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpUchar, unsigned char, float, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpUchar2, uchar2, float2, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpUchar3, uchar3, float3, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpUchar4, uchar4, float4, cuda_tapsSphere)

ORV_CUDA_FLOAT_SAMPLER(cuda_slerpUchar_10, unsigned char, float, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpUchar2_10, uchar2, float2, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpUchar3_10, uchar3, float3, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpUchar4_10, uchar4, float4, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpUshort_10, unsigned short, float, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpFloat_10, float, float, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpFloat2_10, float2, float2, cuda_tapsSphere)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpFloat4_10, float4, float4, cuda_tapsSphere)

// ---- Both axes clamped --------------------------------------------------------------------------

ORV_CUDA_FLOAT_SAMPLER(cuda_slerpUchar_00, unsigned char, float, cuda_tapsClamped)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpUchar2_00, uchar2, float2, cuda_tapsClamped)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpUchar3_00, uchar3, float3, cuda_tapsClamped)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpUchar4_00, uchar4, float4, cuda_tapsClamped)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpUshort_00, unsigned short, float, cuda_tapsClamped)
ORV_CUDA_FLOAT_SAMPLER(cuda_slerpFloat_00, float, float, cuda_tapsClamped)

}  // namespace cuda_orv_template
}  // namespace orv
