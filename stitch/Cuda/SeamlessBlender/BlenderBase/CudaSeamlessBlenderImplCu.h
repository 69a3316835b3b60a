#pragma once

// GPU side of the CUDA seamless blender (namespace orv::cuda_orv_seamless): the blend-zone
// ramps, the seam-strip maps in both directions, map composition and the per-frame rewrite of
// a blend zone by the flow between two strips. Each kernel computes, per element, what the CPU
// seamless blender computes for it.
//
// Geometry of lens i of n (degrees): step = 360 / n; centre = i * step (EYE2: minus 180 / n,
// EYE1: plus 180 / n); gap = (180 - step) / 2; half = blendAngle / 2. The left zone of a lens
// lies around the meridian the rotation by centre + gap turns to azimuth 270, the right zone
// around the one the rotation by centre - gap turns to azimuth 90. Strip rows run along the
// seam from polarMin to polarMax degrees of polar angle, strip columns across it, the seam on
// column (stripW - 1) / 2.
//
// Every output must already have its size and type: alphas CV_32FC1, maps CV_32FC2; the sphere
// direction map is CV_32FC4 (x, y, z, unused). Launches on the default stream wait for the
// device; the set-up wrappers always use it.

#include "Cuda/TemplateBlender/BlenderBase/CudaZoneBounds.h"
#include "TemplateBlender/BlenderBase/BlenderTypes.h"
#include "orv_gpu.h"

namespace orv {
namespace cuda_orv_seamless {

// Zone ramps of lens i written into `alpha` (lens i's mapH by mapW rows, zero on entry): the
// zone is marked on the GPU, ramped per row on `bands` host threads and added to `alpha`; rows
// 0 and H - 1 then repeat rows 1 and H - 2. Left ramps rise with the column, right ramps fall;
// values lie strictly between 0 and 1 inside the zone, 0 outside.
void cuda_getLeftSphereAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                             float blendAngle, int n, int bands);
void cuda_getRightSphereAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                              float blendAngle, int n, int bands);

// The zone marks alone: 1 inside lens i's left (right) zone, other pixels unchanged.
void cuda_getLeftSphereAlpha0(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                              float blendAngle, int n);
void cuda_getRightSphereAlpha0(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                               float blendAngle, int n);

// Per pixel of lens i's left (right) strip (stripW by stripH), the sphere-map position
// (column in [0, mapW), row in [0, mapH - 1]) it shows.
void cuda_getLeftSphere2LineMap(gpu::GpuMat& map, int mapW, int mapH, int stripW, int stripH, float polarMin,
                                float polarMax, int i, int n, PANOTYPE panoType);
void cuda_getRightSphere2LineMap(gpu::GpuMat& map, int mapW, int mapH, int stripW, int stripH, float polarMin,
                                 float polarMax, int i, int n, PANOTYPE panoType);

// out(y, x) = b sampled bilinearly at a(y, x), x wrapping around bw, y clamped to bh - 1, over
// the w by h output.
void cuda_mapMerge(const gpu::GpuMat& a, const gpu::GpuMat& b, gpu::GpuMat& out, int w, int h, int bw, int bh);

// At each sphere pixel where 0 < alpha < 1 (lens i's left or right zone), its position in that
// zone's strip; other pixels are not written.
void cuda_getLeftLine2SphereMap(gpu::GpuMat& map, gpu::GpuMat& alpha, const gpu::GpuMat& sphereMap, int stripW,
                                int stripH, int mapW, int mapH, float polarMin, float polarMax, int i, int n,
                                PANOTYPE panoType);
void cuda_getRightLine2SphereMap(gpu::GpuMat& map, gpu::GpuMat& alpha, const gpu::GpuMat& sphereMap, int stripW,
                                 int stripH, int mapW, int mapH, float polarMin, float polarMax, int i, int n,
                                 PANOTYPE panoType);

// Zone rewrite of one lens part of the fisheye-to-sphere map: where 0 < a < 1, with s the strip
// position of the pixel, q = s + flow(s) * (1 - a) clamped to the strip, out = line2fish(q).
// Other pixels keep their value. Waits for the device only on the null stream.
void gpu_getLineSphereMap(const gpu::GpuMat& line2fish, const gpu::GpuMat& flow, const gpu::GpuMat& alpha,
                          const gpu::GpuMat& line2sphere, gpu::GpuMat& out, int stripW, int stripH, int mapW,
                          int mapH, gpu::Stream& stream);

// 1 over the part of lens i's sector between its two zones; other pixels keep their value.
void cuda_getMidSphereAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                            float blendAngle, int n, gpu::Stream& stream);

__global__ void kernel_getLeftSphereAlpha0(gpu::PtrStepSz<float> alpha, gpu::PtrStepSz<float4> sphere,
                                           gpu::PtrStep<float> R, float half, int n,
                                           cuda_orv_template::template_geometry::ZoneBounds bounds);
__global__ void kernel_getRightSphereAlpha0(gpu::PtrStepSz<float> alpha, gpu::PtrStepSz<float4> sphere,
                                            gpu::PtrStep<float> R, float half, int n,
                                            cuda_orv_template::template_geometry::ZoneBounds bounds);
__global__ void kernel_getLeftSphere2LineMap(gpu::PtrStepSz<float2> map, int mapW, int mapH, int stripW,
                                             int stripH, float polarMin, float dTheta, float pixelsPerRadian,
                                             gpu::PtrStep<float> R);
__global__ void kernel_getRightSphere2LineMap(gpu::PtrStepSz<float2> map, int mapW, int mapH, int stripW,
                                              int stripH, float polarMin, float dTheta, float pixelsPerRadian,
                                              gpu::PtrStep<float> R);
__global__ void kernel_mapMerge(gpu::PtrStepSz<float2> a, gpu::PtrStepSz<float2> b, gpu::PtrStepSz<float2> out,
                                int w, int h, int bw, int bh);
__global__ void kernel_getLeftLine2SphereMap(gpu::PtrStepSz<float2> map, gpu::PtrStepSz<float> alpha,
                                             gpu::PtrStepSz<float4> sphere, int stripW, int mapW, int mapH,
                                             float polarMin, float dTheta, float pixelsPerRadian,
                                             gpu::PtrStep<float> R);
__global__ void kernel_getRightLine2SphereMap(gpu::PtrStepSz<float2> map, gpu::PtrStepSz<float> alpha,
                                              gpu::PtrStepSz<float4> sphere, int stripW, int mapW, int mapH,
                                              float polarMin, float dTheta, float pixelsPerRadian,
                                              gpu::PtrStep<float> R);
__global__ void kernel_gpu_getLineSphereMap(gpu::PtrStepSz<float2> line2fish, gpu::PtrStepSz<float2> flow,
                                            gpu::PtrStepSz<float> alpha, gpu::PtrStepSz<float2> line2sphere,
                                            gpu::PtrStepSz<float2> out, int stripW, int stripH, int mapW, int mapH);
__global__ void kernel_getMidSphereAlpha(gpu::PtrStepSz<float> alpha, gpu::PtrStepSz<float4> sphere,
                                         gpu::PtrStep<float> R1, gpu::PtrStep<float> R2, float centre, float half);

}  // namespace cuda_orv_seamless
}  // namespace orv
