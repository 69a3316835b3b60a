#pragma once

// A synthetic rig for the template blender tests: fisheye pictures rendered from a known
// panorama pattern through an independent inverse of the lens model, and the pattern itself at
// any map position.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Lens.h"
#include "TemplateBlender/BlenderBase/TemplateBlenderImpl.h"
#include "Transform/Transform.h"
#include "llog.h"
#include "rig_strings.h"

namespace orv_test {

// Exposes the protected state of a template blender.
template <typename B>
struct Inspector : B {
  using B::alphaIndex;
  using B::blendAngle;
  using B::circleNum;
  using B::circleRadius;
  using B::circleX;
  using B::circleY;
  using B::computeCapability;
  using B::cubeMapSize;
  using B::fisheye2SphereMap;
  using B::fovs;
  using B::getAlphaIndex;
  using B::getLeftSphereAlpha;
  using B::getMidSphereAlpha;
  using B::getRightSphereAlpha;
  using B::heights;
  using B::lensRects;
  using B::lensTypes;
  using B::leftSphereAlpha;
  using B::logoAlphas;
  using B::logos;
  using B::mapHeight;
  using B::mapWidth;
  using B::offsetString;
  using B::outCount;
  using B::outIndex;
  using B::outROI;
  using B::panoType;
  using B::pitches;
  using B::rightSphereAlpha;
  using B::rolls;
  using B::rotation;
  using B::sphereAlpha;
  using B::sphereMap;
  using B::transformType;
  using B::useColorAdjustment;
  using B::useSeamCut;
  using B::useSeamFinder;
  using B::widths;
  using B::yaws;
};

// The panorama size of the blender tests on the ring rig.
constexpr int kRingMapW = 200, kRingMapH = 100;

// Six 160 by 160 lenses, 200-degree type 12, each looking at the centre of its sector.
inline std::string ringRig(int version = 7) {
  std::ostringstream s;
  s << 6;
  for (int i = 0; i < 6; ++i) s << "_80_80_80_" << i * 60 << "_0_0_160_160_12";
  s << "_" << version;
  return s.str();
}

struct LensCalib {
  double cx, cy, radius, yaw, pitch, roll;
  int width, height, type;
};

inline std::vector<LensCalib> parseRig(const std::string& text) {
  std::vector<std::string> f;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, '_');) f.push_back(item);
  const int n = std::stoi(f[0]);
  std::vector<LensCalib> lenses;
  for (int i = 0; i < n; ++i) {
    const std::string* p = &f[1 + 9 * i];
    lenses.push_back({std::stod(p[1]), std::stod(p[2]), std::stod(p[0]), std::stod(p[3]),
                      std::stod(p[4]), std::stod(p[5]), std::stoi(p[6]), std::stoi(p[7]),
                      std::stoi(p[8])});
  }
  return lenses;
}

// The known panorama: a smooth colour function of the direction d (unit vector, +z up),
// continuous at the poles.
inline cv::Vec3d pattern(const cv::Vec3d& d) {
  const double lon = std::atan2(d[1], d[0]), polar = std::acos(std::max(-1.0, std::min(1.0, d[2])));
  return {128 + 80 * d[0] + 35 * std::sin(4 * lon) * std::sin(polar),
          128 + 80 * d[1] + 35 * std::cos(3 * polar),
          128 + 80 * d[2] + 35 * std::sin(2 * lon + polar) * std::sin(polar)};
}

// Direction of the map position (x, y) of a W by H panorama: polar angle y * pi / (H - 1),
// azimuth 2pi - x * 2pi / W.
inline cv::Vec3d directionAt(double x, double y, int W, int H) {
  const double polar = y * M_PI / (H - 1), azimuth = 2 * M_PI - x * 2 * M_PI / W;
  return {std::cos(azimuth) * std::sin(polar), std::sin(azimuth) * std::sin(polar), std::cos(polar)};
}

// World-to-lens rotation as the blenders build it: Ry(pitch + 90) Rz(yaw) Rx(roll).
inline cv::Matx33d lensRotation(const LensCalib& c) {
  cv::Matx33f R = cv::Matx33f::eye();
  orv::Transform::rotPitch(static_cast<float>(c.pitch + 90), R.val);
  orv::Transform::rotYaw(static_cast<float>(c.yaw), R.val);
  orv::Transform::rotRoll(static_cast<float>(c.roll), R.val);
  return cv::Matx33d(R);
}

// World direction seen by pixel (px, py) of a w by h fisheye picture of one lens: the pixel's
// normalised position (px / w, py / h, pixel centres at integers) is taken to calibration
// pixels, the angle from the axis found by bisection of the lens polynomial, and the direction
// turned back into the world. False outside the circle.
inline bool lensPixelDirection(const LensCalib& c, int w, int h, int px, int py, cv::Vec3d& world) {
  const double fov = orv::Lens::getFov(c.type);
  const double rMax = orv::Lens::fov2Radius(fov / 2, c.type);
  const double X = px / double(w) * c.width, Y = py / double(h) * c.height;
  const double rho = std::hypot(X - c.cx, Y - c.cy), phi = std::atan2(Y - c.cy, X - c.cx);
  if (rho > c.radius) return false;
  double lo = 0, hi = fov / 2;
  for (int k = 0; k < 50; ++k) {
    const double mid = (lo + hi) / 2;
    (c.radius * orv::Lens::fov2Radius(mid, c.type) / rMax < rho ? lo : hi) = mid;
  }
  const double theta = lo * M_PI / 180;
  const cv::Vec3d lens(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
  world = lensRotation(c).t() * lens;
  return true;
}

// Fisheye picture (w by h, CV_8UC3) of the pattern seen by one lens (turned by `turn`).
// Outside the circle: black.
inline cv::Mat renderLens(const LensCalib& c, int w, int h, const cv::Matx33d& turn = cv::Matx33d::eye()) {
  cv::Mat image(h, w, CV_8UC3, cv::Scalar::all(0));
  for (int py = 0; py < h; ++py)
    for (int px = 0; px < w; ++px) {
      cv::Vec3d world;
      if (!lensPixelDirection(c, w, h, px, py, world)) continue;
      const cv::Vec3d v = pattern(turn * world);
      image.at<cv::Vec3b>(py, px) = cv::Vec3b(cv::saturate_cast<uchar>(v[0]),
                                              cv::saturate_cast<uchar>(v[1]),
                                              cv::saturate_cast<uchar>(v[2]));
    }
  return image;
}

inline std::vector<cv::Mat> renderRig(const std::string& rig, int w, int h) {
  std::vector<cv::Mat> images;
  for (const LensCalib& c : parseRig(rig)) images.push_back(renderLens(c, w, h));
  return images;
}

// Absolute differences between an 8-bit 3-channel panorama and the pattern at the direction
// of each of its pixels, over rows [rowBegin, rowEnd).
struct ErrorStats {
  double mean = 0, max = 0;
};

template <typename DirectionOf>
ErrorStats compareWithPattern(const cv::Mat& pano, int rowBegin, int rowEnd, DirectionOf dirOf) {
  ErrorStats e;
  long count = 0;
  for (int i = rowBegin; i < rowEnd; ++i)
    for (int j = 0; j < pano.cols; ++j) {
      const cv::Vec3d want = pattern(dirOf(i, j));
      const cv::Vec3b got = pano.at<cv::Vec3b>(i, j);
      for (int k = 0; k < 3; ++k) {
        const double d = std::abs(double(got[k]) - want[k]);
        e.mean += d;
        e.max = std::max(e.max, d);
        ++count;
      }
    }
  e.mean /= std::max(1L, count);
  return e;
}

// The ring rig's six 160 by 160 pictures, rendered once.
inline const std::vector<cv::Mat>& ringImages() {
  static const std::vector<cv::Mat> images = renderRig(ringRig(), 160, 160);
  return images;
}

// The Y, U and V planes of a BGR image (even size) in the 4:2:0 layout.
struct Planes420 {
  cv::Mat y, u, v;
};

inline Planes420 toI420(const cv::Mat& bgr) {
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  const int w = bgr.cols, h = bgr.rows;
  return {i420.rowRange(0, h).clone(), cv::Mat(h / 2, w / 2, CV_8UC1, i420.ptr(h)).clone(),
          cv::Mat(h / 2, w / 2, CV_8UC1, i420.ptr(h) + (w / 2) * (h / 2)).clone()};
}

// Copies the library log into a fresh file while alive.
class LogCapture {
 public:
  explicit LogCapture(const std::string& name)
      : path_(::testing::TempDir() + "orv_tb_" + name + "_" + std::to_string(getpid()) + ".log") {
    std::remove(path_.c_str());
    EXPECT_FALSE(orv::Configuration::GetInstance()->Configure(1, path_));
  }
  ~LogCapture() {
    orv::LLog::Instance()->DupLogToFile("/dev/null");
    std::remove(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

}  // namespace orv_test
