#pragma once

// Device functions of the GPU patch-match flow: the patch error, clamped bilinear samplers, the
// per-pixel flow error and its gradient, the propose-and-descend step and the sorts of the
// median filter. Device code only.

#include "Cuda/OpticalFlow/CudaOptFlowCu.h"

namespace orv {
namespace cuda_optflow {

// Mean absolute difference of the 5 by 5 patches around (x0, y0) in I0 and (x1, y1) in I1: the
// I0 patch is cut at the image edge, the I1 patch clamped to it; a displacement of 5 pixels
// doubles the error.
__device__ __forceinline__ float computePatchError(const FloatView& I0, const FloatView& I1, int x0, int y0, int x1,
                                                   int y1) {
  const int kPatchRadius = 2;
  float sum = 0.f;
  int count = 0;
  for (int dy = -kPatchRadius; dy <= kPatchRadius; ++dy) {
    if (y0 + dy < 0 || y0 + dy >= I0.rows) continue;
    const int yy = min(max(y1 + dy, 0), I1.rows - 1);
    for (int dx = -kPatchRadius; dx <= kPatchRadius; ++dx) {
      if (x0 + dx < 0 || x0 + dx >= I0.cols) continue;
      const int xx = min(max(x1 + dx, 0), I1.cols - 1);
      sum += fabsf(I0(y0 + dy, x0 + dx) - I1(yy, xx));
      ++count;
    }
  }
  const float dist = sqrtf(static_cast<float>((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0)));
  return (sum / static_cast<float>(count)) * (dist / 5.f + 1.f);
}

// Bilinear taps of (x, y) clamped into the image (a position that is not a number reads pixel 0).
struct SlerpTaps {
  int x0, x1, y0, y1;
  float ax, ay;  // weights of column x0 and row y0
};

__device__ __forceinline__ SlerpTaps slerpTaps(float x, float y, int cols, int rows) {
  SlerpTaps t;
  x = fminf(fmaxf(x, 0.f), static_cast<float>(cols - 1));
  y = fminf(fmaxf(y, 0.f), static_cast<float>(rows - 1));
  t.x0 = static_cast<int>(x);
  t.y0 = static_cast<int>(y);
  t.x1 = min(t.x0 + 1, cols - 1);
  t.y1 = min(t.y0 + 1, rows - 1);
  t.ax = 1.f - x + static_cast<float>(t.x0);
  t.ay = 1.f - y + static_cast<float>(t.y0);
  return t;
}

// The host flow's arithmetic, term by term.
__device__ __forceinline__ float slerpMix(const SlerpTaps& t, float v00, float v01, float v10, float v11) {
  const float ax = t.ax, ay = t.ay;
  return v00 * ax * ay + v01 * (ay - ax * ay) + v10 * (ax - ax * ay) + v11 * (1.f - ax - ay + ax * ay);
}

__device__ __forceinline__ float cuda_biSlerpFloat(const FloatView& img, float x, float y) {
  const SlerpTaps t = slerpTaps(x, y, img.cols, img.rows);
  return slerpMix(t, img(t.y0, t.x0), img(t.y0, t.x1), img(t.y1, t.x0), img(t.y1, t.x1));
}

__device__ __forceinline__ float2 cuda_biSlerpFloat2(const Float2View& img, float x, float y) {
  const SlerpTaps t = slerpTaps(x, y, img.cols, img.rows);
  const float2 a = img(t.y0, t.x0), b = img(t.y0, t.x1), c = img(t.y1, t.x0), d = img(t.y1, t.x1);
  return make_float2(slerpMix(t, a.x, b.x, c.x, d.x), slerpMix(t, a.y, b.y, c.y, d.y));
}

__device__ __forceinline__ float cuda_biSlerpUchar(const gpu::PtrStepSz<uchar>& img, float x, float y) {
  const SlerpTaps t = slerpTaps(x, y, img.cols, img.rows);
  return slerpMix(t, static_cast<float>(img(t.y0, t.x0)), static_cast<float>(img(t.y0, t.x1)),
                  static_cast<float>(img(t.y1, t.x0)), static_cast<float>(img(t.y1, t.x1)));
}

// The images of one level, as the error functions read them.
struct Level {
  FloatView I0, I1;
  Float2View G0, G1;
};

// Error of flow f at (x, y) against the blurred flow b.
__device__ __forceinline__ float errorFunctionXY(const Level& L, int x, int y, const float2& f, const float2& b) {
  const float x1 = static_cast<float>(x) + f.x, y1 = static_cast<float>(y) + f.y;
  const float di = L.I0(y, x) - cuda_biSlerpFloat(L.I1, x1, y1);
  const float2 g0 = L.G0(y, x), g1 = cuda_biSlerpFloat2(L.G1, x1, y1);
  const float dgx = g0.x - g1.x, dgy = g0.y - g1.y;
  const float bx = b.x - f.x, by = b.y - f.y;
  const float cols = static_cast<float>(L.G0.cols);
  return sqrtf(di * di + dgx * dgx + dgy * dgy) + 0.001f * sqrtf(bx * bx + by * by) + 0.5f * fabsf(f.y) / cols +
         0.05f * fabsf(f.x) / cols;
}

// Forward-difference gradient of the error at f, whose error is err.
__device__ __forceinline__ float2 errorGradientXY(const Level& L, int x, int y, const float2& f, const float2& b,
                                                  float err) {
  const float kGradEpsilon = 0.001f;
  const float ex = errorFunctionXY(L, x, y, make_float2(f.x + kGradEpsilon, f.y), b);
  const float ey = errorFunctionXY(L, x, y, make_float2(f.x, f.y + kGradEpsilon), b);
  return make_float2((ex - err) / kGradEpsilon, (ey - err) / kGradEpsilon);
}

// The error over four single-channel gradient views (d/dx and d/dy of I0, then of I1): the
// rule of errorFunctionXY without its intensity term, which these views do not carry.
__device__ __forceinline__ float errorFunction(const FloatView& I0x, const FloatView& I0y, const FloatView& I1x,
                                               const FloatView& I1y, int x, int y, const float& fx, const float& fy,
                                               const float& bx, const float& by) {
  const float x1 = static_cast<float>(x) + fx, y1 = static_cast<float>(y) + fy;
  const float dgx = I0x(y, x) - cuda_biSlerpFloat(I1x, x1, y1);
  const float dgy = I0y(y, x) - cuda_biSlerpFloat(I1y, x1, y1);
  const float ex = bx - fx, ey = by - fy;
  const float cols = static_cast<float>(I0x.cols);
  return sqrtf(dgx * dgx + dgy * dgy) + 0.001f * sqrtf(ex * ex + ey * ey) + 0.5f * fabsf(fy) / cols +
         0.05f * fabsf(fx) / cols;
}

// Forward-difference gradient of errorFunction at (fx, fy), whose error is err.
__device__ __forceinline__ float2 errorGradient(const FloatView& I0x, const FloatView& I0y, const FloatView& I1x,
                                                const FloatView& I1y, int x, int y, const float& fx, const float& fy,
                                                const float& bx, const float& by, float err) {
  const float kGradEpsilon = 0.001f;
  const float ex = errorFunction(I0x, I0y, I1x, I1y, x, y, fx + kGradEpsilon, fy, bx, by);
  const float ey = errorFunction(I0x, I0y, I1x, I1y, x, y, fx, fy + kGradEpsilon, bx, by);
  return make_float2((ex - err) / kGradEpsilon, (ey - err) / kGradEpsilon);
}

// Adopts the candidate when its error is strictly lower.
__device__ __forceinline__ void kernel_proposeFlowUpdate(const Level& L, int x, int y, float& err, float2& flow,
                                                         const float2& blurred, const float2& candidate) {
  const float e = errorFunctionXY(L, x, y, candidate, blurred);
  if (e < err) {
    err = e;
    flow = candidate;
  }
}

__device__ __forceinline__ float2 descend(const Level& L, int x, int y, const float2& f, const float2& b, float err) {
  const float kGradientStepSize = 0.5f;
  const float2 g = errorGradientXY(L, x, y, f, b, err);
  return make_float2(f.x - kGradientStepSize * g.x, f.y - kGradientStepSize * g.y);
}

template <typename T>
__device__ __forceinline__ void bubbleSortValues(T* v, int n) {
  for (int i = 0; i < n - 1; ++i)
    for (int j = 0; j < n - 1 - i; ++j)
      if (v[j + 1] < v[j]) {
        const T t = v[j];
        v[j] = v[j + 1];
        v[j + 1] = t;
      }
}

__device__ __forceinline__ void bubble_sort_uchar(uchar* v, int n) { bubbleSortValues(v, n); }
__device__ __forceinline__ void bubble_sort(float* v, int n) { bubbleSortValues(v, n); }

}  // namespace cuda_optflow
}  // namespace orv
