#pragma once

// Rotations held on the GPU, map composition and the sphere-to-cube map on the GPU
// (namespace orv::cudaTransform), twins of the host functions of orv::Transform.

#include "Transform/Transform.h"
#include "orv_gpu.h"

namespace orv {
namespace cudaTransform {

// rotation = rotation * Rx(angle), Ry(angle) or Rz(angle), angle in degrees; `rotation` is a
// 3 by 3 CV_32F GPU image, downloaded, multiplied on the host and uploaded again.
void cuda_rotRoll(float angle, gpu::GpuMat& rotation);
void cuda_rotPitch(float angle, gpu::GpuMat& rotation);
void cuda_rotYaw(float angle, gpu::GpuMat& rotation);

// output(y, x) = b sampled bilinearly at the position a(y, x) in b's pixels, x wrapping around
// bWidth and y clamped, for x < width and y < height: the composition of orv::Transform::mapMerge.
// a, b and output are CV_32FC2; an empty output is created as height by width.
void mapMerge(const gpu::GpuMat& a, const gpu::GpuMat& b, gpu::GpuMat& output, int width, int height, int bWidth,
              int bHeight, gpu::Stream& stream);

// Cube map in a 3 by 2 layout of outputWidth by outputHeight reading a sphereWidth by
// sphereHeight equirectangular image, as orv::Transform::sphere2Cube; `rotation` (3 by 3 CV_32F,
// empty for none) turns the face directions. An empty map is created as outputHeight by
// outputWidth CV_32FC2.
void sphere2Cube(gpu::GpuMat& map, int sphereWidth, int sphereHeight, int outputWidth, int outputHeight,
                 const gpu::GpuMat& rotation, MAPTYPE type, gpu::Stream& stream);

float cos_wrap(float x);

__global__ void kernel_mapMerge(gpu::PtrStepSz<float2> a, gpu::PtrStepSz<float2> b, gpu::PtrStepSz<float2> output,
                                int width, int height, int bWidth, int bHeight);
__global__ void kernel_sphere2Cube(gpu::PtrStepSz<float2> map, int sphereWidth, int sphereHeight, int outputWidth,
                                   int outputHeight, gpu::PtrStep<float> rotation, int type);

}  // namespace cudaTransform
}  // namespace orv
