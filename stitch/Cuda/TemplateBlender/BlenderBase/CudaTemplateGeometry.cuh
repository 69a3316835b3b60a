#pragma once

// Sphere-map and lens-sector geometry of the template blender's set-up kernels, computed with
// the same operations, in the same precision and order, as the CPU template blender, so that
// GPU and CPU tables agree pixel for pixel.

#include <algorithm>
#include <cmath>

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

// Pixels that no zone test can take, told apart before their trigonometry (host helpers: the
// bounds go to the kernels as arguments). A direction lies in a blend zone only where its
// angle from the frame's -x axis, acos(-p), is within 90 +- halfBlend, that is where
// |p| < sin(halfBlend); and a core weight needs acos(-p) <= limit, that is -p >= cos(limit).
// The bounds keep a margin of 1e-3 (at least 0.057 degrees of angle), far beyond the rounding
// of acosf and of the degree conversion, so that a pixel beyond them gets no mark whatever that
// rounding gives; where no such bound holds they let every pixel through.

// A direction with |p| >= zoneReach(halfBlend) is in no blend zone of half width halfBlend.
inline float zoneReach(float halfBlend) {
  if (!(halfBlend < 89.f)) return INFINITY;
  return static_cast<float>(std::sin(std::max(0.0, static_cast<double>(halfBlend)) * kPi / 180.0)) + 1e-3f;
}

// A direction with -p < coreFloor(limit) has no angle acos(-p) <= limit (degrees).
inline float coreFloor(float limit) {
  if (limit < 0.f) return INFINITY;  // no angle is below 0
  if (!(limit <= 170.f)) return -INFINITY;
  return static_cast<float>(std::cos(static_cast<double>(limit) * kPi / 180.0)) - 1e-3f;
}

}  // namespace template_geometry
}  // namespace cuda_orv_template
}  // namespace orv
