#pragma once

// Fixtures of the seamless blender tests: a textured panorama (so that a misaligned lens pair
// shows as ghosting), a ring rig rendered from it with optional parallax, and access to the
// blender's tables.

#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "SeamlessBlender/BlenderBase/SeamlessBlenderImpl.h"
#include "SyntheticRig.h"

namespace orv_test {

template <typename B>
struct SeamlessInspector : B {
  using B::blendAngle;
  using B::builtStripHeight;
  using B::builtStripWidth;
  using B::circleNum;
  using B::fisheye2SphereMap;
  using B::fixer;
  using B::flowHeight;
  using B::flowLR;
  using B::flowRL;
  using B::flowWidth;
  using B::getLeftSphereAlpha;
  using B::getMidSphereAlpha;
  using B::leftFisheye2LineMap;
  using B::leftLine2SphereMap;
  using B::leftSphere2LineMap;
  using B::leftSphereAlpha;
  using B::mapHeight;
  using B::mapWidth;
  using B::opticalFlow;
  using B::rightFisheye2LineMap;
  using B::rightLine2SphereMap;
  using B::rightSphere2LineMap;
  using B::rightSphereAlpha;
  using B::speed;
  using B::sphereMap;
  using B::sphereRois;
  using B::stripHeight;
  using B::stripRois;
  using B::stripWidth;
  using B::templateBlender;
};

// Texture with a period of 12 degrees of azimuth and 18 degrees of polar angle.
inline cv::Vec3d texture(const cv::Vec3d& d) {
  const double lon = std::atan2(d[1], d[0]);
  const double polar = std::acos(std::max(-1.0, std::min(1.0, d[2])));
  return {128 + 60 * std::sin(30 * lon) * std::sin(polar) + 30 * std::cos(20 * polar),
          128 + 50 * std::cos(20 * polar) + 40 * std::sin(30 * lon + 1) * std::sin(polar),
          128 + 60 * std::sin(30 * lon + 20 * polar) * std::sin(polar)};
}

// Fisheye picture of `pattern` seen by one lens of a rig whose scene is turned by `turn`
// (world directions are taken to turn * d before the pattern is read).
template <typename Pattern>
cv::Mat renderLensWith(const LensCalib& c, int w, int h, const cv::Matx33d& turn, Pattern pattern) {
  const double fov = orv::Lens::getFov(c.type);
  const double rMax = orv::Lens::fov2Radius(fov / 2, c.type);
  const cv::Matx33d Rt = lensRotation(c).t();
  cv::Mat image(h, w, CV_8UC3, cv::Scalar::all(0));
  cv::parallel_for_(cv::Range(0, h), [&](const cv::Range& rows) {
    for (int py = rows.start; py < rows.end; ++py)
      for (int px = 0; px < w; ++px) {
        const double X = px / double(w) * c.width, Y = py / double(h) * c.height;
        const double rho = std::hypot(X - c.cx, Y - c.cy), phi = std::atan2(Y - c.cy, X - c.cx);
        if (rho > c.radius) continue;
        double lo = 0, hi = fov / 2;
        for (int k = 0; k < 32; ++k) {
          const double mid = (lo + hi) / 2;
          (c.radius * orv::Lens::fov2Radius(mid, c.type) / rMax < rho ? lo : hi) = mid;
        }
        const double theta = lo * M_PI / 180;
        const cv::Vec3d lens(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                             std::cos(theta));
        const cv::Vec3d v = pattern(turn * (Rt * lens));
        image.at<cv::Vec3b>(py, px) =
            cv::Vec3b(cv::saturate_cast<uchar>(v[0]), cv::saturate_cast<uchar>(v[1]),
                      cv::saturate_cast<uchar>(v[2]));
      }
  });
  return image;
}

inline cv::Matx33d yawTurn(double degrees) {
  const double t = degrees * M_PI / 180;
  return {std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0, 0, 0, 1};
}

constexpr int kLensSize = 256;

// The ring rig rendered from the texture. With parallax, even lenses see the scene turned by
// +`degrees` about the vertical and odd lenses by -`degrees`: every pair of neighbours then
// disagrees by twice that angle, and the known panorama lies halfway between them.
inline std::vector<cv::Mat> renderTexturedRing(double degrees) {
  std::vector<cv::Mat> images;
  const std::vector<LensCalib> lenses = parseRig(ringRig());
  for (size_t i = 0; i < lenses.size(); ++i)
    images.push_back(renderLensWith(lenses[i], kLensSize, kLensSize,
                                    yawTurn(i % 2 == 0 ? degrees : -degrees), texture));
  return images;
}

inline const std::vector<cv::Mat>& alignedRing() {
  static const std::vector<cv::Mat> images = renderTexturedRing(0);
  return images;
}

inline const std::vector<cv::Mat>& parallaxRing() {
  static const std::vector<cv::Mat> images = renderTexturedRing(2);
  return images;
}

// Strips of 190 rows (one degree each) instead of 570: the flows of the tests run on strips of
// about the lens pictures' own resolution.
template <typename B>
void useShortStrips(SeamlessInspector<B>& b) {
  b.stripHeight = 570;
  b.setSpeed(orv::FAST);
}

inline std::vector<cv::Mat> greyOf(const std::vector<cv::Mat>& images) {
  std::vector<cv::Mat> grey;
  for (const cv::Mat& m : images) {
    cv::Mat g;
    cv::cvtColor(m, g, cv::COLOR_BGR2GRAY);
    grey.push_back(g);
  }
  return grey;
}

// The map size of the blends on the ring rig.
constexpr int kMapW = 400, kMapH = 200;

// A blender on the ring rig at kMapW by kMapH; a seamless one also with short strips and the
// given flow.
template <typename B>
void configureRing(B& b, orv::OPTFLOWTYPE flow = orv::OPTFLOWTYPE_DIS) {
  b.setMapSize(kMapW, kMapH);
  if constexpr (std::is_base_of_v<orv::SeamlessBlenderBase, B>) {
    useShortStrips(b);
    b.setOptflowType(flow);
  }
  b.init(ringRig());
}

}  // namespace orv_test
