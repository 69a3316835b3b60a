#pragma once
// Blend-zone weights shared by the template and seamless blenders: per lens, the full-weight
// middle of its sector and the ramps across the blend zones at its left and right edges, on an
// equirectangular sphere map (CV_32FC3 unit directions).
#include <cmath>

#include <opencv2/core.hpp>

#include "TemplateBlender/BlenderBase/BlenderTypes.h"
#include "Transform/Transform.h"

namespace orv {
namespace template_blender {

// Row bands (host threads) that build a blender's tables: sphere alphas, zone ramps and maps.
constexpr int kSetupWorkers = 6;

// Radians to degrees: the product in float, the division by pi in double.
inline double toDegrees(float radians) { return static_cast<double>(radians * 180.f) / CV_PI; }

// acos in degrees of a dot product of unit vectors (rounding may leave it just outside [-1, 1]).
inline float acosDegrees(float v) {
  v = v < -1.f ? -1.f : (v > 1.f ? 1.f : v);
  return static_cast<float>(toDegrees(std::acos(v)));
}

// The turn about z that rotYaw applies to the identity.
inline cv::Matx33f yawMatrix(float degrees) {
  cv::Matx33f R = cv::Matx33f::eye();
  Transform::rotYaw(degrees, R.val);
  return R;
}

// Sector of lens `index` of n: its centre in degrees (turned for one eye of a stereo pair) and
// the gap between the sector edge and the 90-degree line of the turned frame.
struct Sector {
  float centre;
  float gap;
};

inline Sector sectorOf(int index, int n, PANOTYPE type) {
  const float step = 360.f / static_cast<float>(n);
  float centre = static_cast<float>(index) * step;
  if (type == EYE2)
    centre -= 180.f / static_cast<float>(n);
  else if (type == EYE1)
    centre += 180.f / static_cast<float>(n);
  return {centre, (180.f - step) / 2.f};
}

// Each fills `alpha` (allocated H by W and zeroed when empty) for lens `index` of n with
// `workers` row bands; `blendAngle` is the full width of a blend zone in degrees.
void leftZoneAlpha(cv::Mat& alpha, int W, int H, int index, int n, const cv::Mat& sphere,
                   PANOTYPE type, float blendAngle, int workers);
void rightZoneAlpha(cv::Mat& alpha, int W, int H, int index, int n, const cv::Mat& sphere,
                    PANOTYPE type, float blendAngle, int workers);
void midZoneAlpha(cv::Mat& alpha, int W, int H, int index, int n, const cv::Mat& sphere,
                  PANOTYPE type, float blendAngle, int workers);

}  // namespace template_blender
}  // namespace orv
