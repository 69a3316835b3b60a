#pragma once

// Sphere-map and lens-sector geometry of the template blender's set-up kernels, computed with
// the same operations, in the same precision and order, as the CPU template blender, so that
// GPU and CPU tables agree pixel for pixel.

#include <cmath>

#include "Cuda/TemplateBlender/BlenderBase/CudaZoneBounds.h"
#include "TemplateBlender/BlenderBase/BlenderTypes.h"
#include "orv_gpu.h"

namespace orv {
namespace cuda_orv_template {
namespace template_geometry {

constexpr double kPi = 3.14159265358979323846;
constexpr float kTwoPiF = 6.2831855f;

// Sector of lens i of n, in degrees: its centre (turned by +180/n for EYE1, -180/n for EYE2),
// the gap between a neighbour's core and the sector edge, and half the blend angle.
struct Sector {
  float centre, gap, halfBlend;
};

inline Sector sector(int i, int n, PANOTYPE panoType, float blendAngle) {
  const float step = 360.f / static_cast<float>(n);
  Sector s;
  s.centre = static_cast<float>(i) * step;
  if (panoType == EYE2) s.centre = static_cast<float>(i) * step - 180.f / static_cast<float>(n);
  if (panoType == EYE1) s.centre = static_cast<float>(i) * step + 180.f / static_cast<float>(n);
  s.gap = (180.f - step) / 2.f;
  s.halfBlend = blendAngle / 2.f;
  return s;
}

// (a0 * v0 + a1 * v1) + a2 * v2 without fused multiply-adds.
__device__ __forceinline__ float dot3(float a0, float a1, float a2, float v0, float v1, float v2) {
  return __fadd_rn(__fadd_rn(__fmul_rn(a0, v0), __fmul_rn(a1, v1)), __fmul_rn(a2, v2));
}

// Unit direction of sphere-map pixel (row, col) of a width by height map: polar angle
// row * pi / (height - 1) (in double precision, then single), azimuth 2 * pi - col * 2 * pi / width.
__device__ __forceinline__ float3 sphereDirection(int row, int col, int width, int height) {
  const float theta = static_cast<float>(row * kPi / (height - 1));
  const float phi = kTwoPiF - __fdiv_rn(__fmul_rn(static_cast<float>(col), kTwoPiF), static_cast<float>(width));
  const float s = sinf(theta);
  return make_float3(__fmul_rn(cosf(phi), s), __fmul_rn(sinf(phi), s), cosf(theta));
}

// Radians to degrees: the product with 180 in single precision, the division by pi in double.
__device__ __forceinline__ double degrees(float radians) {
  return static_cast<double>(__fmul_rn(radians, 180.f)) / kPi;
}

// acos in degrees of a dot product of unit vectors, which rounding may leave just outside
// [-1, 1] (a direction straight along the axis then still has its angle, 0 or 180).
__device__ __forceinline__ float degreesAcos(float c) {
  c = c < -1.f ? -1.f : (c > 1.f ? 1.f : c);
  return static_cast<float>(degrees(acosf(c)));
}

// Azimuth of (x, y) in degrees, turned by `centre` and brought into [0, 360).
__device__ __forceinline__ float longitude(float x, float y, float centre) {
  return static_cast<float>(fmod(degrees(atan2f(y, x)) + 360.0 + static_cast<double>(centre), 360.0));
}

// The blend-zone test of a direction whose components along the first two rows of the zone's
// frame are p and q: azimuth A within [side - 180/n, side + 180/n) (with a 1e-5 degree margin
// at the low end) and angle from the frame's -x axis strictly within 90 +- halfBlend.
__device__ __forceinline__ bool zoneTest(float p, float q, float side, float halfBlend, int n) {
  const float w = degreesAcos(-p);
  const float A = static_cast<float>(fmod(degrees(atan2f(q, p)) + 360.0, 360.0));
  const float B = 180.f / static_cast<float>(n);
  return 0.00001f + A >= side - B && A < side + B && w > 90.f - halfBlend && w < 90.f + halfBlend;
}

// The deciders of the bounds in CudaZoneBounds.h.

// Whether the cosine of the angle between (x, y) and a unit vector, d / |(x, y)| with d their
// dot product and r2 = x * x + y * y, is above c (c in [0, 1]; 2: never) or below c (c in
// [-1, 1]; -2: never).
__device__ __forceinline__ bool cosAbove(float d, float r2, float c) { return d > 0.f && d * d > c * c * r2; }
__device__ __forceinline__ bool cosBelow(float d, float r2, float c) {
  return c >= 0.f ? (d < 0.f || d * d < c * c * r2) : (d < 0.f && d * d > c * c * r2);
}

// The zone test decided by the bounds: 1 in the zone, 0 outside, -1 left to zoneTest.
__device__ __forceinline__ int zoneByBounds(float p, float q, const ZoneBounds& b) {
  const float a = fabsf(p);
  if (a >= b.reach) return 0;
  const float d = p * b.sideX + q * b.sideY, r2 = p * p + q * q;
  if (cosBelow(d, r2, b.cosOut)) return 0;
  if (a < b.reachIn && cosAbove(d, r2, b.cosIn)) return 1;
  return -1;
}

// The side of a core test decided by the bounds: 1 where the longitude of (x, y) turned by the
// centre lies in [180, 360] (the first frame decides), 2 where it lies in [0, 180) (the
// second), 0 where the exact longitude must tell.
__device__ __forceinline__ int coreSide(float x, float y, const CoreBounds& b) {
  const float s = y * b.centreX + x * b.centreY, r2 = x * x + y * y;
  if (!(s * s > b.sineMargin2 * r2)) return 0;
  return s < 0.f ? 1 : 2;
}

}  // namespace template_geometry
}  // namespace cuda_orv_template
}  // namespace orv
