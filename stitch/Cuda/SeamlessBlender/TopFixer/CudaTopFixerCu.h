#pragma once

// Kernels of the CUDA top fixer (namespace orv::cudaTopFixer). The top view is a width by
// height perspective view looking along +z (the zenith) with a full field of view of `fov`
// degrees across a row or column. All launches run on the default stream and wait for the device.

#include "orv_gpu.h"

namespace orv {
namespace cudaTopFixer {

// Per top-view pixel (map: view height by view width, CV_32FC2), the sphere-map position
// (column in [0, mapW), row) of a mapW by mapH equirectangular map it looks at.
void sphere2Top(gpu::GpuMat& map, int mapW, int mapH, float fov);

// Per sphere pixel (out: the sphere map's size, CV_32FC2), its position in a topW by topH view,
// or (-1, -1) outside the view; sphereMap holds unit directions (CV_32FC4).
void top2Sphere(gpu::GpuMat& out, gpu::GpuMat& sphereMap, int topW, int topH, float fov);

// Rewrites a lens map inside the view: where t = top2SphereMap(p) has t.x >= 0, out(p) =
// fisheye2TopMap at t + flow(t) * (1 - alpha(t)); all samples bilinear with clamped edges.
void fixTop(gpu::GpuMat& out, gpu::GpuMat& top2SphereMap, gpu::GpuMat& fisheye2TopMap, gpu::GpuMat flow,
            gpu::GpuMat alpha);

// Weight of the unwarped mapping over the view (alpha: CV_32FC1): distance from the centre over
// 0.6 of the half width, at most 1.
void calcTopAlpha(gpu::GpuMat& alpha);

__global__ void kernel_sphere2Top(gpu::PtrStepSz<float2> map, int mapW, int mapH, float fov);
__global__ void kernel_top2Sphere(gpu::PtrStepSz<float2> out, gpu::PtrStepSz<float4> sphere, int topW, int topH,
                                  float fov);
__global__ void kernel_fixTop(gpu::PtrStepSz<float2> out, gpu::PtrStepSz<float2> top2Sphere,
                              gpu::PtrStepSz<float2> fisheye2Top, gpu::PtrStepSz<float2> flow,
                              gpu::PtrStepSz<float> alpha);
__global__ void calcAlpha_step_0(gpu::PtrStepSz<float2> polar);
__global__ void calcAlpha_step_1(gpu::PtrStepSz<float> alpha, gpu::PtrStepSz<float2> polar);

}  // namespace cudaTopFixer
}  // namespace orv
