// Top-view maps, cap weight and cap rewrite of the CUDA top fixer.

#include "Cuda/SeamlessBlender/TopFixer/CudaTopFixerCu.h"

#include <cmath>

#include "Cuda/Dewarp/CudaCheck.h"
#include "Cuda/Dewarp/CudaSampler.cuh"

namespace orv {
namespace cudaTopFixer {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kPiF = 3.14159265358979323846f;
constexpr float kCapFraction = 0.6f;  // the weight reaches 1 at this fraction of the half width

const dim3 kBlock(16, 16);

dim3 gridOver(const gpu::GpuMat& m) {
  return dim3((m.cols + kBlock.x - 1) / kBlock.x, (m.rows + kBlock.y - 1) / kBlock.y);
}

}  // namespace

__global__ void kernel_sphere2Top(gpu::PtrStepSz<float2> map, int mapW, int mapH, float fov) {
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  const int r = blockIdx.y * blockDim.y + threadIdx.y;
  if (c >= map.cols || r >= map.rows) return;
  const float f = static_cast<float>(map.cols) / tanf(fov / 2.f * kPiF / 180.f);
  const float x = (static_cast<float>(c - map.cols / 2) + 0.5f) / f;
  const float y = (static_cast<float>(r - map.rows / 2) + 0.5f) / f;
  const float len = sqrtf(__fadd_rn(__fadd_rn(__fmul_rn(y, y), __fmul_rn(x, x)), 0.25f));
  const float dx = -y / len, dy = x / len, dz = 0.5f / len;
  float u = atan2f(-dy, dx) / (2.f * kPiF);
  if (u < 0.f) u += 1.f;
  const float v = acosf(fminf(dz, 1.f)) / kPiF;
  // Column j of the sphere map lies at azimuth -2 pi j / mapW, so u turns into mapW * u (x wraps
  // there); row i lies at polar angle pi i / (mapH - 1).
  map(r, c) = make_float2(static_cast<float>(mapW) * u, static_cast<float>(mapH - 1) * v);
}

__global__ void kernel_top2Sphere(gpu::PtrStepSz<float2> out, gpu::PtrStepSz<float4> sphere, int topW, int topH,
                                  float fov) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= out.cols || y >= out.rows) return;
  const float scale = static_cast<float>(static_cast<double>(topW) / tan(static_cast<double>(fov) / 2.0 * kPi / 180.0));
  const float4 s = sphere(y, x);
  const float g = 0.5f / s.z;
  float2 result = make_float2(-1.f, -1.f);
  if (g > 0.f) {
    const float column = __fadd_rn(__fmul_rn(__fmul_rn(s.y, g), scale), static_cast<float>(topW / 2));
    const float row = __fadd_rn(-__fmul_rn(__fmul_rn(s.x, g), scale), static_cast<float>(topH / 2));
    if (column > 0.f && column < static_cast<float>(topW - 1) && row > 0.f && row < static_cast<float>(topH - 1))
      result = make_float2(column - 0.5f, row - 0.5f);
  }
  out(y, x) = result;
}

__device__ __forceinline__ float slerpFloatClamped(const gpu::PtrStepSz<float>& src, float x, float y) {
  const cuda_orv::BilinearTaps t = cuda_orv::cuda_tapsClamped(x, y, src.cols, src.rows);
  return cuda_orv::cuda_mix(t, src(t.y0, t.x0), src(t.y0, t.x1), src(t.y1, t.x0), src(t.y1, t.x1));
}

__global__ void kernel_fixTop(gpu::PtrStepSz<float2> out, gpu::PtrStepSz<float2> top2Sphere,
                              gpu::PtrStepSz<float2> fisheye2Top, gpu::PtrStepSz<float2> flow,
                              gpu::PtrStepSz<float> alpha) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= out.cols || y >= out.rows) return;
  const float2 t = top2Sphere(y, x);
  if (!(t.x >= 0.f)) return;
  float2 d;
  cuda_orv::cuda_slerpFloat2(flow, t.x, t.y, d, flow.cols, flow.rows);
  const float keep = __fsub_rn(1.f, slerpFloatClamped(alpha, t.x, t.y));
  const float px = __fadd_rn(t.x, __fmul_rn(d.x, keep));
  const float py = __fadd_rn(t.y, __fmul_rn(d.y, keep));
  float2 q;
  cuda_orv::cuda_slerpFloat2(fisheye2Top, px, py, q, fisheye2Top.cols, fisheye2Top.rows);
  out(y, x) = q;
}

__global__ void calcAlpha_step_0(gpu::PtrStepSz<float2> polar) {
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  const int r = blockIdx.y * blockDim.y + threadIdx.y;
  if (c >= polar.cols || r >= polar.rows) return;
  const float dx = static_cast<float>(c - polar.cols / 2), dy = static_cast<float>(r - polar.rows / 2);
  const float radius = sqrtf(__fadd_rn(__fmul_rn(dx, dx), __fmul_rn(dy, dy)));
  float angle = atan2f(dx, dy) * 180.f / kPiF;
  if (angle < 0.f) angle += 360.f;
  if (angle >= 360.f) angle -= 360.f;
  polar(r, c) = make_float2(radius / (static_cast<float>(polar.cols / 2) * kCapFraction), angle);
}

__global__ void calcAlpha_step_1(gpu::PtrStepSz<float> alpha, gpu::PtrStepSz<float2> polar) {
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  const int r = blockIdx.y * blockDim.y + threadIdx.y;
  if (c >= alpha.cols || r >= alpha.rows) return;
  alpha(r, c) = fminf(polar(r, c).x, 1.f);
}

void sphere2Top(gpu::GpuMat& map, int mapW, int mapH, float fov) {
  CV_Assert(map.type() == CV_32FC2);
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_sphere2Top, gridOver(map), kBlock, 0, cs)(map, mapW, mapH, fov);
  ORV_CUDA_LAUNCHED("kernel_sphere2Top", cs);
}

void top2Sphere(gpu::GpuMat& out, gpu::GpuMat& sphereMap, int topW, int topH, float fov) {
  CV_Assert(out.type() == CV_32FC2 && sphereMap.type() == CV_32FC4 && out.size() == sphereMap.size());
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_top2Sphere, gridOver(out), kBlock, 0, cs)(out, sphereMap, topW, topH, fov);
  ORV_CUDA_LAUNCHED("kernel_top2Sphere", cs);
}

void fixTop(gpu::GpuMat& out, gpu::GpuMat& top2SphereMap, gpu::GpuMat& fisheye2TopMap, gpu::GpuMat flow,
            gpu::GpuMat alpha) {
  CV_Assert(out.type() == CV_32FC2 && top2SphereMap.type() == CV_32FC2 && top2SphereMap.size() == out.size() &&
            fisheye2TopMap.type() == CV_32FC2 && !fisheye2TopMap.empty() && flow.type() == CV_32FC2 &&
            !flow.empty() && alpha.type() == CV_32FC1 && !alpha.empty());
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(kernel_fixTop, gridOver(out), kBlock, 0, cs)(out, top2SphereMap, fisheye2TopMap, flow, alpha);
  ORV_CUDA_LAUNCHED("kernel_fixTop", cs);
}

void calcTopAlpha(gpu::GpuMat& alpha) {
  CV_Assert(alpha.type() == CV_32FC1);
  gpu::GpuMat polar(alpha.size(), CV_32FC2);
  cudaStream_t cs = cuda_check::launchStream(gpu::Stream::Null());
  ORV_LAUNCH(calcAlpha_step_0, gridOver(polar), kBlock, 0, cs)(polar);
  ORV_CUDA_LAUNCHED("calcAlpha_step_0", cs);
  ORV_LAUNCH(calcAlpha_step_1, gridOver(alpha), kBlock, 0, cs)(alpha, polar);
  ORV_CUDA_LAUNCHED("calcAlpha_step_1", cs);
}

}  // namespace cudaTopFixer
}  // namespace orv
