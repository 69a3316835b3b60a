// Set-up kernels of the CUDA template blender: sphere map, map flip, core weights and blend
// ramps, with their launch wrappers.

#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateBlenderImplCu.h"

#include <cstdio>
#include <thread>

#include "Cuda/Dewarp/CudaCheck.h"
#include "Cuda/Dewarp/CudaLanes.cuh"
#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateGeometry.cuh"
#include "Transform/Transform.h"

namespace orv {
namespace cuda_orv_template {

namespace {

const dim3 kBlock(16, 16);

dim3 gridOver(int width, int height) {
  return dim3((width + kBlock.x - 1) / kBlock.x, (height + kBlock.y - 1) / kBlock.y);
}

bool emptyImage(const gpu::GpuMat& m) { return m.cols <= 0 || m.rows <= 0; }

void finishBeforeRelease(cudaStream_t stream, const char* what) {
  if (stream != nullptr) ORV_CUDA_CHECK(cudaStreamSynchronize(stream), what);
}

__device__ __forceinline__ bool threadPixel(int width, int height, int& x, int& y) {
  x = blockIdx.x * blockDim.x + threadIdx.x;
  y = blockIdx.y * blockDim.y + threadIdx.y;
  return x < width && y < height;
}

__device__ __forceinline__ float3 direction(const gpu::PtrStepSz<float4>& sphere, int x, int y) {
  const float4 d = sphere(y, x);
  return make_float3(d.x, d.y, d.z);
}

// Row `row` of a 3 by 3 float matrix view dotted with v.
__device__ __forceinline__ float rowDot(const gpu::PtrStepSz<float>& R, int row, const float3& v) {
  const float* m = R.ptr(row);
  return template_geometry::dot3(m[0], m[1], m[2], v.x, v.y, v.z);
}

// Yaw rotation by `degrees` on the GPU (3 by 3 CV_32FC1): the identity turned by rotYaw.
gpu::GpuMat yawRotation(float degrees) {
  cv::Mat R = cv::Mat::eye(3, 3, CV_32FC1);
  Transform::rotYaw(degrees, R.ptr<float>());
  return gpu::GpuMat(R);
}

}  // namespace

// ---- Sphere map -----------------------------------------------------------------------------

__global__ void kernel_getSphereMap(gpu::PtrStepSz<float4> map) {
  int x, y;
  if (!threadPixel(map.cols, map.rows, x, y)) return;
  const float3 d = template_geometry::sphereDirection(y, x, map.cols, map.rows);
  float4& p = map(y, x);
  p.x = d.x;
  p.y = d.y;
  p.z = d.z;
}

void cuda_getSphereMap(gpu::GpuMat& map, const gpu::Stream& stream) {
  if (emptyImage(map)) return;
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_getSphereMap, gridOver(map.cols, map.rows), kBlock, 0, cs)(map);
  ORV_CUDA_LAUNCHED("kernel_getSphereMap", cs);
}

// ---- Map flip -------------------------------------------------------------------------------

// Picture row y becomes row height - 1 - y: v becomes last - v, last = (height - 1) / height.
__global__ void kernel_flipMapTopBottom(gpu::PtrStepSz<float2> map, float last) {
  int x, y;
  if (!threadPixel(map.cols, map.rows, x, y)) return;
  float2& p = map(y, x);
  p.y = last - p.y;
}

void cuda_flipMapTopBottom(gpu::GpuMat& map, int height) {
  if (emptyImage(map)) return;
  cuda_check::launchStream(gpu::Stream::Null());
  const float last = static_cast<float>(height - 1) / static_cast<float>(height);
  ORV_LAUNCH(kernel_flipMapTopBottom, gridOver(map.cols, map.rows), kBlock, 0, 0)(map, last);
  ORV_CUDA_CHECK(cudaGetLastError(), "kernel_flipMapTopBottom");  // ordered by later default-stream work
}

// ---- Core weight ----------------------------------------------------------------------------

__global__ void kernel_getMidSphereAlpha(gpu::PtrStepSz<float> alpha, int /*i*/, gpu::PtrStepSz<float4> sphere,
                                         gpu::PtrStepSz<float> R1, gpu::PtrStepSz<float> R2, float centre,
                                         float halfBlend, template_geometry::CoreBounds bounds) {
  int x0, end, y;
  if (!cuda_lanes::threadLanes(min(alpha.cols, sphere.cols), min(alpha.rows, sphere.rows), x0, end, y)) return;
  const float limit = 90.f - halfBlend;
  for (int x = x0; x < end; ++x) {
    const float3 v = direction(sphere, x, y);
    const float c1 = -rowDot(R1, 0, v), c2 = -rowDot(R2, 0, v);
    // Beyond the core of both frames: no weight, whatever the side.
    if (c1 < bounds.coreMin && c2 < bounds.coreMin) continue;
    const int side = template_geometry::coreSide(v.x, v.y, bounds);
    if (side != 0) {
      const float c = side == 1 ? c1 : c2;
      if (c > bounds.coreMax) {
        alpha(y, x) = 1.f;
        continue;
      }
      if (c < bounds.coreMin) continue;
    }
    const float lon = template_geometry::longitude(v.x, v.y, centre);
    if (lon >= 180.f && lon <= 360.f) {
      const float a = template_geometry::degreesAcos(c1);
      if (a >= 0.f && a <= limit) alpha(y, x) = 1.f;
    } else if (lon >= 0.f && lon < 180.f) {
      const float b = template_geometry::degreesAcos(c2);
      if (b >= 0.f && b <= limit) alpha(y, x) = 1.f;
    }
  }
}

void cuda_getMidSphereAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                            float blendAngle, int n, const gpu::Stream& stream) {
  const template_geometry::Sector s = template_geometry::sector(i, n, panoType, blendAngle);
  if (emptyImage(alpha)) return;
  const gpu::GpuMat R1 = yawRotation(s.centre + s.gap);
  const gpu::GpuMat R2 = yawRotation(s.centre - s.gap);
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_getMidSphereAlpha, cuda_lanes::lanesGrid(alpha.cols, alpha.rows, kBlock), kBlock, 0, cs)
  (alpha, i, sphereMap, R1, R2, s.centre, s.halfBlend, template_geometry::coreBounds(90.f - s.halfBlend, s.centre));
  ORV_CUDA_LAUNCHED("kernel_getMidSphereAlpha", cs);
  finishBeforeRelease(cs, "kernel_getMidSphereAlpha stream synchronize");  // R1 and R2 are released on return
}

// ---- Blend zones ----------------------------------------------------------------------------

namespace {

// Whether the direction at (x, y) lies in the blend zone around azimuth `side` (270 on the
// left edge of the sector, 90 on the right) of the sector frame R; `bounds` are
// template_geometry::zoneBounds(side, halfBlend, n).
__device__ __forceinline__ bool inZone(const gpu::PtrStepSz<float4>& sphere, const gpu::PtrStepSz<float>& R,
                                       int x, int y, float side, float halfBlend, int n,
                                       const template_geometry::ZoneBounds& bounds) {
  const float3 v = direction(sphere, x, y);
  const float p = rowDot(R, 0, v), q = rowDot(R, 1, v);
  const int decided = template_geometry::zoneByBounds(p, q, bounds);
  if (decided >= 0) return decided == 1;
  return template_geometry::zoneTest(p, q, side, halfBlend, n);
}

}  // namespace

__global__ void kernel_getLeftSphereAlpha0(gpu::PtrStepSz<float> alpha, int /*i*/, gpu::PtrStepSz<float4> sphere,
                                           gpu::PtrStepSz<float> R, float /*centre*/, float halfBlend, int n,
                                           template_geometry::ZoneBounds bounds) {
  int x0, end, y;
  if (!cuda_lanes::threadLanes(min(alpha.cols, sphere.cols), min(alpha.rows, sphere.rows), x0, end, y)) return;
  for (int x = x0; x < end; ++x)
    if (inZone(sphere, R, x, y, 270.f, halfBlend, n, bounds)) alpha(y, x) = 1.f;
}

__global__ void kernel_getRightSphereAlpha0(gpu::PtrStepSz<float> alpha, int /*i*/, gpu::PtrStepSz<float4> sphere,
                                            gpu::PtrStepSz<float> R, float /*centre*/, float halfBlend, int n,
                                            template_geometry::ZoneBounds bounds) {
  int x0, end, y;
  if (!cuda_lanes::threadLanes(min(alpha.cols, sphere.cols), min(alpha.rows, sphere.rows), x0, end, y)) return;
  for (int x = x0; x < end; ++x)
    if (inZone(sphere, R, x, y, 90.f, halfBlend, n, bounds)) alpha(y, x) = 1.f;
}

namespace {

enum class Side { Left, Right };

void markZone(Side side, gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
              float blendAngle, int n) {
  const template_geometry::Sector s = template_geometry::sector(i, n, panoType, blendAngle);
  if (emptyImage(alpha)) return;
  const gpu::GpuMat R = yawRotation(side == Side::Left ? s.centre + s.gap : s.centre - s.gap);
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  const dim3 grid = cuda_lanes::lanesGrid(alpha.cols, alpha.rows, kBlock);
  if (side == Side::Left) {
    ORV_LAUNCH(kernel_getLeftSphereAlpha0, grid, kBlock, 0, cs)
    (alpha, i, sphereMap, R, s.centre, s.halfBlend, n, template_geometry::zoneBounds(270.f, s.halfBlend, n));
    ORV_CUDA_LAUNCHED("kernel_getLeftSphereAlpha0", cs);
  } else {
    ORV_LAUNCH(kernel_getRightSphereAlpha0, grid, kBlock, 0, cs)
    (alpha, i, sphereMap, R, s.centre, s.halfBlend, n, template_geometry::zoneBounds(90.f, s.halfBlend, n));
    ORV_CUDA_LAUNCHED("kernel_getRightSphereAlpha0", cs);
  }
}

// Replaces the zone marks (positive values) of one row of `width` values by the ramp.
void rampRow(Side side, float* p, int width) {
  int first = -1, last = -1, firstOut = -1, lastOut = -1, count = 0;
  for (int j = 0; j < width; ++j) {
    if (p[j] > 0.f) {
      if (first < 0) first = j;
      last = j;
      ++count;
    } else {
      if (firstOut < 0) firstOut = j;
      lastOut = j;
    }
  }
  if (count == 0) return;
  for (int j = 0; j < width; ++j) p[j] = 0.f;  // the marks never reach the weights
  const float steps = static_cast<float>(count + 1);
  auto put = [&](int column, int position) {
    const float rise = static_cast<float>(position) / steps;
    p[column] = side == Side::Left ? rise : 1.f - rise;
  };
  if (first > 0 || (last >= 0 && last < width - 1)) {
    for (int j = first; j <= last; ++j) put(j, j - first + 1);
  } else {
    // The run touches both ends of the row: it starts after the last column outside the zone
    // and continues across the seam to the first one.
    for (int j = lastOut + 1; j <= firstOut - 1 + width; ++j) put(j % width, j - lastOut);
  }
}

void sphereRamp(Side side, gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                float blendAngle, int n, int threads) {
  if (emptyImage(alpha)) return;
  gpu::GpuMat zone(alpha.size(), CV_32FC1, cv::Scalar::all(0));
  markZone(side, zone, i, sphereMap, panoType, blendAngle, n);
  cv::Mat ramp;
  zone.download(ramp);

  const int rows = ramp.rows;
  const int bands = threads < 1 ? 1 : threads;
  const int step = rows / bands;
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(bands));
  for (int t = 0; t < bands; ++t) {
    const int begin = t * step;
    const int end = t == bands - 1 ? rows : (t + 1) * step;
    workers.emplace_back([side, &ramp, begin, end] {
      for (int r = begin; r < end; ++r) rampRow(side, ramp.ptr<float>(r), ramp.cols);
    });
  }
  for (std::thread& w : workers) w.join();

  // The ramp is added where the weights are, and the first and last rows repeat their
  // neighbours: one copy to the host and one back, into memory that is already there.
  zone.upload(ramp);
  gpu::add(alpha, zone, alpha);
  if (rows >= 2) {
    gpu::GpuMat first = alpha.row(0), last = alpha.row(rows - 1);
    alpha.row(1).copyTo(first);
    alpha.row(rows - 2).copyTo(last);
  }
}

}  // namespace

void cuda_getLeftSphereAlpha0(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                              float blendAngle, int n) {
  markZone(Side::Left, alpha, i, sphereMap, panoType, blendAngle, n);
}

void cuda_getRightSphereAlpha0(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                               float blendAngle, int n) {
  markZone(Side::Right, alpha, i, sphereMap, panoType, blendAngle, n);
}

void cuda_getLeftSphereAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                             float blendAngle, int n, int threads) {
  sphereRamp(Side::Left, alpha, i, sphereMap, panoType, blendAngle, n, threads);
}

void cuda_getRightSphereAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                              float blendAngle, int n, int threads) {
  sphereRamp(Side::Right, alpha, i, sphereMap, panoType, blendAngle, n, threads);
}

// ---- Cylinder alpha -------------------------------------------------------------------------

// Writes no weight: every thread inside the alpha prints the sector centre it was given.
__global__ void kernel_getCylinderAlpha(gpu::PtrStepSz<float> alpha, int /*i*/, int /*n*/,
                                        gpu::PtrStepSz<float4> /*sphere*/, float centre, float /*halfBlend*/) {
  int x, y;
  if (!threadPixel(alpha.cols, alpha.rows, x, y)) return;
  printf("%f\n", centre);
}

void cuda_getCylinderAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                           float blendAngle, int n, const gpu::Stream& stream) {
  const float step = 360.f / static_cast<float>(n);
  float centre = 180.f - static_cast<float>(i) * step;
  if (panoType == EYE2) centre -= 180.f / static_cast<float>(n);
  if (panoType == EYE1) centre += 180.f / static_cast<float>(n);
  const float halfBlend = blendAngle / 2.f;
  if (emptyImage(alpha)) return;
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_getCylinderAlpha, gridOver(alpha.cols, alpha.rows), kBlock, 0, cs)
  (alpha, i, n, sphereMap, centre, halfBlend);
  ORV_CUDA_LAUNCHED("kernel_getCylinderAlpha", cs);
}

}  // namespace cuda_orv_template
}  // namespace orv
