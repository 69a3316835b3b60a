#pragma once

// Bounds that let the set-up kernels of the blenders' zone marks and core weights decide most
// pixels from products alone (host-made, passed to the kernels; the deciders are in
// CudaTemplateGeometry.cuh). Plain C++: the kernel declarations name them.

#include <algorithm>
#include <cmath>

namespace orv {
namespace cuda_orv_template {
namespace template_geometry {

// Pixels whose zone or core test their products alone decide, told apart before their
// trigonometry; the others take the exact test. The bounds are made on the host (the kernels
// take them as arguments) with a margin of 1e-3 in the sines and cosines, or 0.1 degrees of
// angle, far beyond the rounding of atan2f, acosf, the degree conversions and the products, so
// that a pixel the bounds decide gets the answer the exact test gives, whatever that rounding;
// where no such bound holds they decide nothing.
//
// A zone test (zoneTest) holds where the angle acos(-p) from the frame's -x axis is within
// 90 +- halfBlend, that is |p| < sin(halfBlend), and the azimuth of (p, q) lies in the sector
// side +- 180/n, that is where the angle between (p, q) and the direction of `side` is below
// 180/n. A core weight holds where the angle acos(-p) <= limit, that is -p >= cos(limit), and
// which frame decides depends on the sign of the sine of the azimuth turned by the centre.
struct ZoneBounds {
  float reach;          // |p| >= reach: outside
  float reachIn;        // |p| < reachIn: the angle test holds
  float sideX, sideY;   // the direction of `side` in the frame
  float cosIn, cosOut;  // cosine of the angle to it above cosIn: in the sector; below cosOut: not
};
struct CoreBounds {
  float coreMin, coreMax;     // -p below coreMin: no weight; above coreMax: weight
  float centreX, centreY;     // cos and sin of the centre: the azimuth's turn
  float sineMargin2;          // the squared sine below which the side is left to the exact test
};

constexpr double kBoundMargin = 1e-3;
constexpr double kAngleMargin = 0.1;  // degrees

inline double radians(double degrees) { return degrees * 3.14159265358979323846 / 180.0; }

inline ZoneBounds zoneBounds(float side, float halfBlend, int n) {
  ZoneBounds b;
  b.reach = INFINITY;
  b.reachIn = -1.f;
  if (halfBlend < 89.f) {
    const double s = std::sin(radians(std::max(0.0, static_cast<double>(halfBlend))));
    b.reach = static_cast<float>(s + kBoundMargin);
    b.reachIn = static_cast<float>(s - kBoundMargin);
  }
  b.sideX = static_cast<float>(std::cos(radians(side)));
  b.sideY = static_cast<float>(std::sin(radians(side)));
  b.cosIn = 2.f;    // never
  b.cosOut = -2.f;  // never
  const double B = static_cast<double>(180.f / static_cast<float>(n));
  // The sector must not wrap around 0 or 360 degrees, where the exact test's azimuth does.
  if (n > 0 && side - B - kAngleMargin >= 0.0 && side + B + kAngleMargin <= 360.0) {
    if (B > 2 * kAngleMargin) b.cosIn = static_cast<float>(std::cos(radians(B - kAngleMargin)));
    b.cosOut = static_cast<float>(std::cos(radians(B + kAngleMargin)));
  }
  return b;
}

inline CoreBounds coreBounds(float limit, float centre) {
  CoreBounds b;
  b.coreMin = -INFINITY;
  b.coreMax = INFINITY;
  if (limit < 0.f) {
    b.coreMin = INFINITY;  // no angle is below 0
  } else if (limit <= 170.f) {
    const double c = std::cos(radians(limit));
    b.coreMin = static_cast<float>(c - kBoundMargin);
    b.coreMax = static_cast<float>(c + kBoundMargin);
  }
  b.centreX = static_cast<float>(std::cos(radians(centre)));
  b.centreY = static_cast<float>(std::sin(radians(centre)));
  const double m = std::sin(radians(kAngleMargin));
  b.sineMargin2 = static_cast<float>(m * m);
  return b;
}

}  // namespace template_geometry
}  // namespace cuda_orv_template
}  // namespace orv
