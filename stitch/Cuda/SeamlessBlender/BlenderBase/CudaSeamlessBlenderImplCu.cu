// Seamless blender kernels: zone marks and ramps, seam-strip maps, map composition and the
// per-frame zone rewrite.

#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessBlenderImplCu.h"

#include <cmath>
#include <vector>

#include "Cuda/Dewarp/CudaCheck.h"
#include "Cuda/Dewarp/CudaLanes.cuh"
#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessSampler.cuh"
#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateGeometry.cuh"
#include "Transform/Transform.h"
#include "WorkerGroup.h"

namespace orv {
namespace cuda_orv_seamless {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kPiF = 3.14159265358979323846f;
constexpr float kTwoPiF = 6.2831855f;
constexpr float kDegree = 0.017453292f;  // pi / 180 in single precision
constexpr float kMark = 1.0f;            // zone mark before the ramp is drawn

const dim3 kBlock(16, 16);

dim3 gridOver(int width, int height) {
  return dim3((width + kBlock.x - 1) / kBlock.x, (height + kBlock.y - 1) / kBlock.y);
}

// The identity turned about z by `degrees`, as a 3 by 3 CV_32FC1 GPU image.
gpu::GpuMat yawRotation(float degrees) {
  cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  Transform::rotYaw(degrees, R.ptr<float>());
  return gpu::GpuMat(R);
}

// Angular step of the strip rows (degrees) and strip pixels per radian across the seam.
struct StripScale {
  float dTheta, pixelsPerRadian;
};

StripScale stripScale(int stripH, float polarMin, float polarMax) {
  const float dTheta = (polarMax - polarMin) / static_cast<float>(stripH - 1);
  return {dTheta, 360.f / dTheta / kTwoPiF};
}

void checkAlpha(const gpu::GpuMat& alpha, const gpu::GpuMat& sphereMap) {
  CV_Assert(alpha.type() == CV_32FC1 && sphereMap.type() == CV_32FC4 && alpha.size() == sphereMap.size());
}

}  // namespace

// ---- Device helpers -------------------------------------------------------------------------

// (R d).row, summed left to right without fused multiply-adds.
__device__ __forceinline__ float rowTimes(const gpu::PtrStep<float>& R, int row, float x, float y, float z) {
  const float* m = R.ptr(row);
  return cuda_orv_template::template_geometry::dot3(m[0], m[1], m[2], x, y, z);
}

// Whether direction d lies in the zone whose seam the rotation R turns to azimuth `seam`;
// `bounds` are cuda_orv_template::template_geometry::zoneBounds(seam, half, n).
__device__ __forceinline__ bool inZone(const gpu::PtrStep<float>& R, float4 d, float seam, float half, int n,
                                       const cuda_orv_template::template_geometry::ZoneBounds& bounds) {
  const float x = rowTimes(R, 0, d.x, d.y, d.z);
  const float y = rowTimes(R, 1, d.x, d.y, d.z);
  const int decided = cuda_orv_template::template_geometry::zoneByBounds(x, y, bounds);
  if (decided >= 0) return decided == 1;
  const float A = static_cast<float>(fmod(static_cast<double>(__fmul_rn(atan2f(y, x), 180.f)) / kPi + 360.0, 360.0));
  const float w = static_cast<float>(static_cast<double>(__fmul_rn(acosf(-x), 180.f)) / kPi);
  const float sector = 180.f / static_cast<float>(n);
  return static_cast<double>(A) + 0.00001 >= seam - sector && A < seam + sector && 90.f - half < w &&
         w < 90.f + half;
}

__global__ void kernel_getLeftSphereAlpha0(gpu::PtrStepSz<float> alpha, gpu::PtrStepSz<float4> sphere,
                                           gpu::PtrStep<float> R, float half, int n,
                                           cuda_orv_template::template_geometry::ZoneBounds bounds) {
  int x0, end, y;
  if (!cuda_lanes::threadLanes(alpha.cols, alpha.rows, x0, end, y)) return;
  for (int x = x0; x < end; ++x)
    if (inZone(R, sphere(y, x), 270.f, half, n, bounds)) alpha(y, x) = kMark;
}

__global__ void kernel_getRightSphereAlpha0(gpu::PtrStepSz<float> alpha, gpu::PtrStepSz<float4> sphere,
                                            gpu::PtrStep<float> R, float half, int n,
                                            cuda_orv_template::template_geometry::ZoneBounds bounds) {
  int x0, end, y;
  if (!cuda_lanes::threadLanes(alpha.cols, alpha.rows, x0, end, y)) return;
  for (int x = x0; x < end; ++x)
    if (inZone(R, sphere(y, x), 90.f, half, n, bounds)) alpha(y, x) = kMark;
}

// Sphere-map position of strip pixel (c, r); `side` is -1 for a left strip, +1 for a right one.
__device__ __forceinline__ float2 stripToSphere(int c, int r, int side, int mapW, int mapH, int stripW,
                                                float polarMin, float dTheta, float pixelsPerRadian,
                                                const gpu::PtrStep<float>& R) {
  const float theta =
      static_cast<float>(static_cast<double>(__fadd_rn(__fmul_rn(static_cast<float>(r), dTheta), polarMin)) * kPi /
                         180.0);
  const float centre = static_cast<float>(stripW - 1) / 2.f;
  const float across = side < 0 ? centre - static_cast<float>(c) : static_cast<float>(c) - centre;
  const float e = across / pixelsPerRadian;
  const float vy = side < 0 ? -sinf(theta) : sinf(theta), vz = cosf(theta);
  const float ux = rowTimes(R, 0, e, vy, vz), uy = rowTimes(R, 1, e, vy, vz), uz = rowTimes(R, 2, e, vy, vz);
  const float m = sqrtf(__fadd_rn(__fadd_rn(__fmul_rn(ux, ux), __fmul_rn(uy, uy)), __fmul_rn(uz, uz)));
  const float az = atan2f(uy / m, ux / m);
  const float pol = acosf(fminf(fmaxf(uz / m, -1.f), 1.f));
  return make_float2(fmodf(__fsub_rn(3.f * kTwoPiF, az), kTwoPiF) * static_cast<float>(mapW) / kTwoPiF,
                     static_cast<float>(mapH - 1) * pol / kPiF);
}

__global__ void kernel_getLeftSphere2LineMap(gpu::PtrStepSz<float2> map, int mapW, int mapH, int stripW,
                                             int stripH, float polarMin, float dTheta, float pixelsPerRadian,
                                             gpu::PtrStep<float> R) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= min(stripW, map.cols) || y >= min(stripH, map.rows)) return;
  map(y, x) = stripToSphere(x, y, -1, mapW, mapH, stripW, polarMin, dTheta, pixelsPerRadian, R);
}

__global__ void kernel_getRightSphere2LineMap(gpu::PtrStepSz<float2> map, int mapW, int mapH, int stripW,
                                              int stripH, float polarMin, float dTheta, float pixelsPerRadian,
                                              gpu::PtrStep<float> R) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= min(stripW, map.cols) || y >= min(stripH, map.rows)) return;
  map(y, x) = stripToSphere(x, y, 1, mapW, mapH, stripW, polarMin, dTheta, pixelsPerRadian, R);
}

__global__ void kernel_mapMerge(gpu::PtrStepSz<float2> a, gpu::PtrStepSz<float2> b, gpu::PtrStepSz<float2> out,
                                int w, int h, int bw, int bh) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= min(w, out.cols) || y >= min(h, out.rows)) return;
  const float2 p = a(y, x);
  float2 q;
  cuda_slerpFloat2(b, p.x, p.y, q, min(bw, b.cols), min(bh, b.rows));
  out(y, x) = q;
}

// Strip position of sphere direction d in the strip whose seam R turns to the meridian of
// +z; `side` as for stripToSphere.
__device__ __forceinline__ float2 sphereToStrip(float4 d, int side, int stripW, float polarMin, float dTheta,
                                                float pixelsPerRadian, const gpu::PtrStep<float>& R) {
  const float ux = rowTimes(R, 0, d.x, d.y, d.z), uy = rowTimes(R, 1, d.x, d.y, d.z), uz = rowTimes(R, 2, d.x, d.y, d.z);
  const float h = sqrtf(__fadd_rn(__fadd_rn(__fmul_rn(ux, ux), __fmul_rn(uy, uy)), __fmul_rn(uz, uz)));
  const float nx = ux / h, ny = uy / h, nz = uz / h;
  const float l = sqrtf(__fadd_rn(__fmul_rn(ny, ny), __fmul_rn(nz, nz)));
  const float m = side < 0 ? atan2f(-ny, nz) : atan2f(ny, nz);
  const float o = fmodf(__fadd_rn(m / kDegree, 360.f), 360.f);
  const float across = __fmul_rn(__fmul_rn(nx, 1.f / l), pixelsPerRadian);
  const float centre = static_cast<float>(stripW - 1) / 2.f;
  return make_float2(side < 0 ? __fsub_rn(centre, across) : __fadd_rn(centre, across), (o - polarMin) / dTheta);
}

__global__ void kernel_getLeftLine2SphereMap(gpu::PtrStepSz<float2> map, gpu::PtrStepSz<float> alpha,
                                             gpu::PtrStepSz<float4> sphere, int stripW, int mapW, int mapH,
                                             float polarMin, float dTheta, float pixelsPerRadian,
                                             gpu::PtrStep<float> R) {
  int x0, end, y;
  if (!cuda_lanes::threadLanes(min(mapW, map.cols), min(mapH, map.rows), x0, end, y)) return;
  for (int x = x0; x < end; ++x) {
    const float a = alpha(y, x);
    if (!(a > 0.f && a < 1.f)) continue;
    map(y, x) = sphereToStrip(sphere(y, x), -1, stripW, polarMin, dTheta, pixelsPerRadian, R);
  }
}

__global__ void kernel_getRightLine2SphereMap(gpu::PtrStepSz<float2> map, gpu::PtrStepSz<float> alpha,
                                              gpu::PtrStepSz<float4> sphere, int stripW, int mapW, int mapH,
                                              float polarMin, float dTheta, float pixelsPerRadian,
                                              gpu::PtrStep<float> R) {
  int x0, end, y;
  if (!cuda_lanes::threadLanes(min(mapW, map.cols), min(mapH, map.rows), x0, end, y)) return;
  for (int x = x0; x < end; ++x) {
    const float a = alpha(y, x);
    if (!(a > 0.f && a < 1.f)) continue;
    map(y, x) = sphereToStrip(sphere(y, x), 1, stripW, polarMin, dTheta, pixelsPerRadian, R);
  }
}

__global__ void kernel_gpu_getLineSphereMap(gpu::PtrStepSz<float2> line2fish, gpu::PtrStepSz<float2> flow,
                                            gpu::PtrStepSz<float> alpha, gpu::PtrStepSz<float2> line2sphere,
                                            gpu::PtrStepSz<float2> out, int stripW, int stripH, int mapW, int mapH) {
  int x0, end, y;
  if (!cuda_lanes::threadLanes(min(mapW, out.cols), min(mapH, out.rows), x0, end, y)) return;
  for (int x = x0; x < end; ++x) {
    const float a = alpha(y, x);
    if (!(a > 0.f && a < 1.f)) continue;
    const float2 s = line2sphere(y, x);
    float2 f;
    cuda_slerpFloat2(flow, s.x, s.y, f, stripW, stripH);
    const float keep = __fsub_rn(1.f, a);
    float qx = __fadd_rn(s.x, __fmul_rn(f.x, keep));
    float qy = __fadd_rn(s.y, __fmul_rn(f.y, keep));
    qx = fminf(fmaxf(qx, 0.f), static_cast<float>(stripW - 1));
    qy = fminf(fmaxf(qy, 0.f), static_cast<float>(stripH - 1));
    float2 q;
    cuda_slerpFloat2(line2fish, qx, qy, q, stripW, stripH);
    out(y, x) = q;
  }
}

// Angle in degrees between d and minus the first row of R.
__device__ __forceinline__ float angleFromBack(const gpu::PtrStep<float>& R, float4 d) {
  return static_cast<float>(static_cast<double>(__fmul_rn(acosf(-rowTimes(R, 0, d.x, d.y, d.z)), 180.f)) / kPi);
}

__global__ void kernel_getMidSphereAlpha(gpu::PtrStepSz<float> alpha, gpu::PtrStepSz<float4> sphere,
                                         gpu::PtrStep<float> R1, gpu::PtrStep<float> R2, float centre, float half) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= alpha.cols || y >= alpha.rows) return;
  const float4 d = sphere(y, x);
  const float lon = static_cast<float>(
      fmod(static_cast<double>(__fmul_rn(atan2f(d.y, d.x), 180.f)) / kPi + 360.0 + static_cast<double>(centre), 360.0));
  const float limit = 90.f - half;
  if (lon >= 180.f && lon <= 360.f) {
    if (angleFromBack(R1, d) <= limit) alpha(y, x) = 1.f;
  } else if (lon >= 0.f && lon < 180.f) {
    if (angleFromBack(R2, d) <= limit) alpha(y, x) = 1.f;
  }
}

// ---- Host wrappers --------------------------------------------------------------------------

namespace {

// Replaces one row of zone marks by its ramp: the zone's columns get (k - first + 1) /
// (count + 1), or, when the zone crosses column 0, the columns from the last unmarked one
// onward around to the first unmarked one get (k - lastOut) / (count + 1); right zones take
// 1 minus the value; every other column 0.
void rampRow(float* row, int W, bool right) {
  int first = -1, last = -1, firstOut = -1, lastOut = -1, count = 0;
  for (int k = 0; k < W; ++k) {
    if (row[k] > 0.f) {
      if (first < 0) first = k;
      last = k;
      ++count;
    } else {
      if (firstOut < 0) firstOut = k;
      lastOut = k;
    }
  }
  for (int k = 0; k < W; ++k) row[k] = 0.f;
  const float denominator = static_cast<float>(count + 1);
  auto put = [&](int k, float v) { row[k] = right ? 1.f - v : v; };
  if (first > 0 || (last >= 0 && last < W - 1)) {
    for (int k = first; k <= last; ++k) put(k, static_cast<float>(k - first + 1) / denominator);
  } else {
    for (int k = lastOut + 1; k <= firstOut + W - 1; ++k) put(k % W, static_cast<float>(k - lastOut) / denominator);
  }
}

void zoneAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType, float blendAngle, int n,
               int bands, bool right) {
  checkAlpha(alpha, sphereMap);
  gpu::GpuMat marks(alpha.size(), CV_32FC1, cv::Scalar(0));
  if (right)
    cuda_getRightSphereAlpha0(marks, i, sphereMap, panoType, blendAngle, n);
  else
    cuda_getLeftSphereAlpha0(marks, i, sphereMap, panoType, blendAngle, n);
  cv::Mat ramp;
  marks.download(ramp);
  const int H = alpha.rows, W = alpha.cols;
  if (bands < 1) bands = 1;
  const int step = H / bands;
  inner::WorkerGroup workers;
  for (int t = 0; t < bands; ++t) {
    const int begin = t * step, end = t + 1 < bands ? begin + step : H;
    workers.run([&ramp, begin, end, W, right] {
      for (int r = begin; r < end; ++r) rampRow(ramp.ptr<float>(r), W, right);
    });
  }
  workers.join();
  // The ramp is added where the alpha is, and the first and last rows repeat their
  // neighbours: one copy to the host and one back, into memory that is already there.
  marks.upload(ramp);
  gpu::add(alpha, marks, alpha);
  if (H >= 2) {
    gpu::GpuMat first = alpha.row(0), last = alpha.row(H - 1);
    alpha.row(1).copyTo(first);
    alpha.row(H - 2).copyTo(last);
  }
}

void markZone(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType, float blendAngle, int n,
              bool right) {
  checkAlpha(alpha, sphereMap);
  const cuda_orv_template::template_geometry::Sector s = cuda_orv_template::template_geometry::sector(i, n, panoType, blendAngle);
  const gpu::GpuMat R = yawRotation(right ? s.centre - s.gap : s.centre + s.gap);
  namespace tg = cuda_orv_template::template_geometry;
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  if (right) {
    ORV_LAUNCH(kernel_getRightSphereAlpha0, cuda_lanes::lanesGrid(alpha.cols, alpha.rows, kBlock), kBlock, 0, cs)
    (alpha, sphereMap, R, s.halfBlend, n, tg::zoneBounds(90.f, s.halfBlend, n));
    ORV_CUDA_LAUNCHED("kernel_getRightSphereAlpha0", cs);
  } else {
    ORV_LAUNCH(kernel_getLeftSphereAlpha0, cuda_lanes::lanesGrid(alpha.cols, alpha.rows, kBlock), kBlock, 0, cs)
    (alpha, sphereMap, R, s.halfBlend, n, tg::zoneBounds(270.f, s.halfBlend, n));
    ORV_CUDA_LAUNCHED("kernel_getLeftSphereAlpha0", cs);
  }
}

void sphere2Line(gpu::GpuMat& map, int mapW, int mapH, int stripW, int stripH, float polarMin, float polarMax,
                 int i, int n, PANOTYPE panoType, bool right) {
  CV_Assert(map.type() == CV_32FC2 && stripH >= 2);
  const cuda_orv_template::template_geometry::Sector s = cuda_orv_template::template_geometry::sector(i, n, panoType, 0.f);
  const StripScale k = stripScale(stripH, polarMin, polarMax);
  const gpu::GpuMat R = yawRotation(right ? -(s.centre - s.gap) : -(s.centre + s.gap));
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  if (right) {
    ORV_LAUNCH(kernel_getRightSphere2LineMap, gridOver(stripW, stripH), kBlock, 0, cs)
    (map, mapW, mapH, stripW, stripH, polarMin, k.dTheta, k.pixelsPerRadian, R);
    ORV_CUDA_LAUNCHED("kernel_getRightSphere2LineMap", cs);
  } else {
    ORV_LAUNCH(kernel_getLeftSphere2LineMap, gridOver(stripW, stripH), kBlock, 0, cs)
    (map, mapW, mapH, stripW, stripH, polarMin, k.dTheta, k.pixelsPerRadian, R);
    ORV_CUDA_LAUNCHED("kernel_getLeftSphere2LineMap", cs);
  }
}

void line2Sphere(gpu::GpuMat& map, gpu::GpuMat& alpha, const gpu::GpuMat& sphereMap, int stripW, int stripH,
                 int mapW, int mapH, float polarMin, float polarMax, int i, int n, PANOTYPE panoType, bool right) {
  CV_Assert(map.type() == CV_32FC2 && stripH >= 2);
  checkAlpha(alpha, sphereMap);
  const cuda_orv_template::template_geometry::Sector s = cuda_orv_template::template_geometry::sector(i, n, panoType, 0.f);
  const StripScale k = stripScale(stripH, polarMin, polarMax);
  const gpu::GpuMat R = yawRotation(right ? s.centre - s.gap : s.centre + s.gap);
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  if (right) {
    ORV_LAUNCH(kernel_getRightLine2SphereMap, cuda_lanes::lanesGrid(mapW, mapH, kBlock), kBlock, 0, cs)
    (map, alpha, sphereMap, stripW, mapW, mapH, polarMin, k.dTheta, k.pixelsPerRadian, R);
    ORV_CUDA_LAUNCHED("kernel_getRightLine2SphereMap", cs);
  } else {
    ORV_LAUNCH(kernel_getLeftLine2SphereMap, cuda_lanes::lanesGrid(mapW, mapH, kBlock), kBlock, 0, cs)
    (map, alpha, sphereMap, stripW, mapW, mapH, polarMin, k.dTheta, k.pixelsPerRadian, R);
    ORV_CUDA_LAUNCHED("kernel_getLeftLine2SphereMap", cs);
  }
}

}  // namespace

void cuda_getLeftSphereAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                             float blendAngle, int n, int bands) {
  zoneAlpha(alpha, i, sphereMap, panoType, blendAngle, n, bands, false);
}

void cuda_getRightSphereAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                              float blendAngle, int n, int bands) {
  zoneAlpha(alpha, i, sphereMap, panoType, blendAngle, n, bands, true);
}

void cuda_getLeftSphereAlpha0(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                              float blendAngle, int n) {
  markZone(alpha, i, sphereMap, panoType, blendAngle, n, false);
}

void cuda_getRightSphereAlpha0(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                               float blendAngle, int n) {
  markZone(alpha, i, sphereMap, panoType, blendAngle, n, true);
}

void cuda_getLeftSphere2LineMap(gpu::GpuMat& map, int mapW, int mapH, int stripW, int stripH, float polarMin,
                                float polarMax, int i, int n, PANOTYPE panoType) {
  sphere2Line(map, mapW, mapH, stripW, stripH, polarMin, polarMax, i, n, panoType, false);
}

void cuda_getRightSphere2LineMap(gpu::GpuMat& map, int mapW, int mapH, int stripW, int stripH, float polarMin,
                                 float polarMax, int i, int n, PANOTYPE panoType) {
  sphere2Line(map, mapW, mapH, stripW, stripH, polarMin, polarMax, i, n, panoType, true);
}

void cuda_mapMerge(const gpu::GpuMat& a, const gpu::GpuMat& b, gpu::GpuMat& out, int w, int h, int bw, int bh) {
  CV_Assert(a.type() == CV_32FC2 && b.type() == CV_32FC2 && out.type() == CV_32FC2);
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_mapMerge, gridOver(w, h), kBlock, 0, cs)(a, b, out, w, h, bw, bh);
  ORV_CUDA_LAUNCHED("kernel_mapMerge", cs);
}

void cuda_getLeftLine2SphereMap(gpu::GpuMat& map, gpu::GpuMat& alpha, const gpu::GpuMat& sphereMap, int stripW,
                                int stripH, int mapW, int mapH, float polarMin, float polarMax, int i, int n,
                                PANOTYPE panoType) {
  line2Sphere(map, alpha, sphereMap, stripW, stripH, mapW, mapH, polarMin, polarMax, i, n, panoType, false);
}

void cuda_getRightLine2SphereMap(gpu::GpuMat& map, gpu::GpuMat& alpha, const gpu::GpuMat& sphereMap, int stripW,
                                 int stripH, int mapW, int mapH, float polarMin, float polarMax, int i, int n,
                                 PANOTYPE panoType) {
  line2Sphere(map, alpha, sphereMap, stripW, stripH, mapW, mapH, polarMin, polarMax, i, n, panoType, true);
}

void gpu_getLineSphereMap(const gpu::GpuMat& line2fish, const gpu::GpuMat& flow, const gpu::GpuMat& alpha,
                          const gpu::GpuMat& line2sphere, gpu::GpuMat& out, int stripW, int stripH, int mapW,
                          int mapH, gpu::Stream& stream) {
  CV_Assert(line2fish.type() == CV_32FC2 && flow.type() == CV_32FC2 && alpha.type() == CV_32FC1 &&
            line2sphere.type() == CV_32FC2 && out.type() == CV_32FC2);
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_gpu_getLineSphereMap, cuda_lanes::lanesGrid(mapW, mapH, kBlock), kBlock, 0, cs)
  (line2fish, flow, alpha, line2sphere, out, stripW, stripH, mapW, mapH);
  ORV_CUDA_LAUNCHED("kernel_gpu_getLineSphereMap", cs);
}

void cuda_getMidSphereAlpha(gpu::GpuMat& alpha, int i, const gpu::GpuMat& sphereMap, PANOTYPE panoType,
                            float blendAngle, int n, gpu::Stream& stream) {
  checkAlpha(alpha, sphereMap);
  const cuda_orv_template::template_geometry::Sector s = cuda_orv_template::template_geometry::sector(i, n, panoType, blendAngle);
  const gpu::GpuMat R1 = yawRotation(s.centre + s.gap), R2 = yawRotation(s.centre - s.gap);
  cudaStream_t cs = cuda_check::launchStream(stream);
  ORV_LAUNCH(kernel_getMidSphereAlpha, gridOver(alpha.cols, alpha.rows), kBlock, 0, cs)
  (alpha, sphereMap, R1, R2, s.centre, s.halfBlend);
  ORV_CUDA_LAUNCHED("kernel_getMidSphereAlpha", cs);
  // The rotations are freed on return: wait for a launch on a stream of its own too.
  if (cs != nullptr) ORV_CUDA_CHECK(cudaStreamSynchronize(cs), "cuda_getMidSphereAlpha stream synchronize");
}

}  // namespace cuda_orv_seamless
}  // namespace orv
