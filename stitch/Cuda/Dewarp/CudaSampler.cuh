#pragma once

// Bilinear sampling on the device, by the same rules as the host samplers of orv::Transform:
// the position is brought into range (clamped to [0, n - 1], or wrapped into [0, n)), the
// second tap is clamped to the last pixel or wraps to the first, the weights are
// w00 = fx * fy, w01 = fy - w00, w10 = fx - w00, w11 = 1 - fx - fy + w00 with fx, fy the
// weights of the first column and row, and the sum is ((p00 w00 + p01 w01) + p10 w10) + p11 w11.
// The arithmetic is spelled with round-to-nearest intrinsics so that the device never fuses a
// multiply and an add: results equal the host samplers bit for bit. A position that is not a
// number reads pixel 0, so no tap ever leaves the image.

#include "orv_gpu.h"

namespace orv {
namespace cuda_orv {

struct BilinearTaps {
  int x0, x1, y0, y1;          // columns and rows of the four taps
  float w00, w01, w10, w11;    // (x0, y0), (x1, y0), (x0, y1), (x1, y1)
};

// Clamped axis: v in [0, n - 1], second tap min(i + 1, n - 1).
__device__ __forceinline__ void cuda_clampAxis(float v, int n, float& pos, int& i0, int& i1) {
  pos = fminf(fmaxf(v, 0.0f), static_cast<float>(n - 1));  // NaN -> 0
  i0 = static_cast<int>(pos);
  i1 = min(i0 + 1, n - 1);
}

// Wrapped axis: v in [0, n) by the floating-point remainder (a result of exactly n is 0),
// second tap i + 1, or 0 past the last pixel.
__device__ __forceinline__ void cuda_wrapAxis(float v, int n, float& pos, int& i0, int& i1) {
  const float size = static_cast<float>(n);
  if (v < 0.0f)
    v = fmodf(v, size) + size;
  else if (v >= size)
    v = fmodf(v, size);
  if (!(v >= 0.0f && v < size)) v = 0.0f;  // came out as n, or not a number
  pos = v;
  i0 = static_cast<int>(v);
  i1 = i0 + 1 == n ? 0 : i0 + 1;
}

__device__ __forceinline__ BilinearTaps cuda_weights(float x, float y, int x0, int x1, int y0, int y1) {
  BilinearTaps t;
  t.x0 = x0;
  t.x1 = x1;
  t.y0 = y0;
  t.y1 = y1;
  const float fx = __fadd_rn(__fsub_rn(1.0f, x), static_cast<float>(x0));
  const float fy = __fadd_rn(__fsub_rn(1.0f, y), static_cast<float>(y0));
  t.w00 = __fmul_rn(fx, fy);
  t.w01 = __fsub_rn(fy, t.w00);
  t.w10 = __fsub_rn(fx, t.w00);
  t.w11 = __fadd_rn(__fsub_rn(__fsub_rn(1.0f, fx), fy), t.w00);
  return t;
}

// Both axes clamped.
__device__ __forceinline__ BilinearTaps cuda_tapsClamped(float x, float y, int width, int height) {
  int x0, x1, y0, y1;
  cuda_clampAxis(x, width, x, x0, x1);
  cuda_clampAxis(y, height, y, y0, y1);
  return cuda_weights(x, y, x0, x1, y0, y1);
}

// x wraps around the width, y clamped (a sphere map).
__device__ __forceinline__ BilinearTaps cuda_tapsSphere(float x, float y, int width, int height) {
  int x0, x1, y0, y1;
  cuda_wrapAxis(x, width, x, x0, x1);
  cuda_clampAxis(y, height, y, y0, y1);
  return cuda_weights(x, y, x0, x1, y0, y1);
}

__device__ __forceinline__ float cuda_mix(const BilinearTaps& t, float p00, float p01, float p10, float p11) {
  return __fadd_rn(__fadd_rn(__fadd_rn(__fmul_rn(p00, t.w00), __fmul_rn(p01, t.w01)), __fmul_rn(p10, t.w10)),
                   __fmul_rn(p11, t.w11));
}

template <typename T>
__device__ __forceinline__ const T& cuda_tap(const gpu::PtrStepSz<T>& src, int x, int y) {
  return src.ptr(y)[x];
}

// ---- Any element type ------------------------------------------------------------------------

// Channel count of a pixel type.
template <typename T> struct CudaChannels;
template <> struct CudaChannels<unsigned char> { enum { cn = 1 }; };
template <> struct CudaChannels<uchar2> { enum { cn = 2 }; };
template <> struct CudaChannels<uchar3> { enum { cn = 3 }; };
template <> struct CudaChannels<uchar4> { enum { cn = 4 }; };
template <> struct CudaChannels<unsigned short> { enum { cn = 1 }; };
template <> struct CudaChannels<float> { enum { cn = 1 }; };
template <> struct CudaChannels<float2> { enum { cn = 2 }; };
template <> struct CudaChannels<float3> { enum { cn = 3 }; };
template <> struct CudaChannels<float4> { enum { cn = 4 }; };

// The channels of a pixel as floats, and floats packed back into a float pixel.
__device__ __forceinline__ void cuda_channels(unsigned char p, float* f) { f[0] = p; }
__device__ __forceinline__ void cuda_channels(unsigned short p, float* f) { f[0] = p; }
__device__ __forceinline__ void cuda_channels(const uchar2& p, float* f) { f[0] = p.x, f[1] = p.y; }
__device__ __forceinline__ void cuda_channels(const uchar3& p, float* f) { f[0] = p.x, f[1] = p.y, f[2] = p.z; }
__device__ __forceinline__ void cuda_channels(const uchar4& p, float* f) {
  f[0] = p.x, f[1] = p.y, f[2] = p.z, f[3] = p.w;
}
__device__ __forceinline__ void cuda_channels(float p, float* f) { f[0] = p; }
__device__ __forceinline__ void cuda_channels(const float2& p, float* f) { f[0] = p.x, f[1] = p.y; }
__device__ __forceinline__ void cuda_channels(const float3& p, float* f) { f[0] = p.x, f[1] = p.y, f[2] = p.z; }
__device__ __forceinline__ void cuda_channels(const float4& p, float* f) {
  f[0] = p.x, f[1] = p.y, f[2] = p.z, f[3] = p.w;
}

__device__ __forceinline__ void cuda_pack(const float* f, float& p) { p = f[0]; }
__device__ __forceinline__ void cuda_pack(const float* f, float2& p) { p = make_float2(f[0], f[1]); }
__device__ __forceinline__ void cuda_pack(const float* f, float3& p) { p = make_float3(f[0], f[1], f[2]); }
__device__ __forceinline__ void cuda_pack(const float* f, float4& p) { p = make_float4(f[0], f[1], f[2], f[3]); }

// The bilinear sample at the taps, per channel, as floats (not rounded to the pixel type).
template <typename T>
__device__ __forceinline__ void cuda_slerpTaps(const gpu::PtrStepSz<T>& src, const BilinearTaps& t, float* out) {
  float p00[4], p01[4], p10[4], p11[4];
  cuda_channels(cuda_tap(src, t.x0, t.y0), p00);
  cuda_channels(cuda_tap(src, t.x1, t.y0), p01);
  cuda_channels(cuda_tap(src, t.x0, t.y1), p10);
  cuda_channels(cuda_tap(src, t.x1, t.y1), p11);
  for (int c = 0; c < CudaChannels<T>::cn; ++c) out[c] = cuda_mix(t, p00[c], p01[c], p10[c], p11[c]);
}

// The sample at the taps as a float pixel (float, float2, float3 or float4).
template <typename T, typename R>
__device__ __forceinline__ void cuda_slerpAs(const gpu::PtrStepSz<T>& src, const BilinearTaps& t, R& out) {
  float f[4];
  cuda_slerpTaps(src, t, f);
  cuda_pack(f, out);
}

// Defines the sampler `Name(view of In, x, y, Out& result, width, height)` with the taps of
// `taps` (cuda_tapsClamped or cuda_tapsSphere) and a float-valued result.
#define ORV_CUDA_FLOAT_SAMPLER(Name, In, Out, taps)                                                   \
  __device__ __forceinline__ void Name(const ::orv::gpu::PtrStepSz<In>& src, float x, float y, Out& out, \
                                       int width, int height) {                                       \
    ::orv::cuda_orv::cuda_slerpAs(src, ::orv::cuda_orv::taps(x, y, width, height), out);             \
  }

// ---- Samplers -------------------------------------------------------------------------------

__device__ __forceinline__ void cuda_slerpFloat2_(const gpu::PtrStepSz<float2>& src, const BilinearTaps& t,
                                                  float2& out) {
  const float2 p00 = cuda_tap(src, t.x0, t.y0), p01 = cuda_tap(src, t.x1, t.y0);
  const float2 p10 = cuda_tap(src, t.x0, t.y1), p11 = cuda_tap(src, t.x1, t.y1);
  out.x = cuda_mix(t, p00.x, p01.x, p10.x, p11.x);
  out.y = cuda_mix(t, p00.y, p01.y, p10.y, p11.y);
}

// Two-channel float view, both axes clamped.
__device__ __forceinline__ void cuda_slerpFloat2(const gpu::PtrStepSz<float2>& src, float x, float y, float2& out,
                                                 int width, int height) {
  cuda_slerpFloat2_(src, cuda_tapsClamped(x, y, width, height), out);
}

// Two-channel float sphere map: x wraps, y clamped.
__device__ __forceinline__ void cuda_slerpSphereFloat2(const gpu::PtrStepSz<float2>& src, float x, float y,
                                                       float2& out, int width, int height) {
  cuda_slerpFloat2_(src, cuda_tapsSphere(x, y, width, height), out);
}

// The remap samplers: both axes clamped, integer results truncated toward zero and saturated.
__device__ __forceinline__ void cuda_slerpFloat2_00(const gpu::PtrStepSz<float2>& src, float x, float y,
                                                    float2& out, int width, int height) {
  cuda_slerpFloat2(src, x, y, out, width, height);
}

__device__ __forceinline__ void cuda_slerpUchar_00(const gpu::PtrStepSz<unsigned char>& src, float x, float y,
                                                   unsigned char& out, int width, int height) {
  const BilinearTaps t = cuda_tapsClamped(x, y, width, height);
  out = saturate_rz<unsigned char>(cuda_mix(t, cuda_tap(src, t.x0, t.y0), cuda_tap(src, t.x1, t.y0),
                                            cuda_tap(src, t.x0, t.y1), cuda_tap(src, t.x1, t.y1)));
}

__device__ __forceinline__ void cuda_slerpUchar2_00(const gpu::PtrStepSz<uchar2>& src, float x, float y,
                                                    uchar2& out, int width, int height) {
  const BilinearTaps t = cuda_tapsClamped(x, y, width, height);
  const uchar2 p00 = cuda_tap(src, t.x0, t.y0), p01 = cuda_tap(src, t.x1, t.y0);
  const uchar2 p10 = cuda_tap(src, t.x0, t.y1), p11 = cuda_tap(src, t.x1, t.y1);
  out.x = saturate_rz<unsigned char>(cuda_mix(t, p00.x, p01.x, p10.x, p11.x));
  out.y = saturate_rz<unsigned char>(cuda_mix(t, p00.y, p01.y, p10.y, p11.y));
}

__device__ __forceinline__ void cuda_slerpUchar3_00(const gpu::PtrStepSz<uchar3>& src, float x, float y,
                                                    uchar3& out, int width, int height) {
  const BilinearTaps t = cuda_tapsClamped(x, y, width, height);
  const uchar3 p00 = cuda_tap(src, t.x0, t.y0), p01 = cuda_tap(src, t.x1, t.y0);
  const uchar3 p10 = cuda_tap(src, t.x0, t.y1), p11 = cuda_tap(src, t.x1, t.y1);
  out.x = saturate_rz<unsigned char>(cuda_mix(t, p00.x, p01.x, p10.x, p11.x));
  out.y = saturate_rz<unsigned char>(cuda_mix(t, p00.y, p01.y, p10.y, p11.y));
  out.z = saturate_rz<unsigned char>(cuda_mix(t, p00.z, p01.z, p10.z, p11.z));
}

__device__ __forceinline__ void cuda_slerpUshort_00(const gpu::PtrStepSz<unsigned short>& src, float x, float y,
                                                    unsigned short& out, int width, int height) {
  const BilinearTaps t = cuda_tapsClamped(x, y, width, height);
  out = saturate_rz<unsigned short>(cuda_mix(t, cuda_tap(src, t.x0, t.y0), cuda_tap(src, t.x1, t.y0),
                                             cuda_tap(src, t.x0, t.y1), cuda_tap(src, t.x1, t.y1)));
}

}  // namespace cuda_orv
}  // namespace orv
