#pragma once

// A small synthetic six-lens rig (the layout of the built-in offset string, with tiny lens
// pictures) and panorama-sized inputs for the seam tools: the sphere direction map, the
// per-lens fisheye-to-sphere maps, blend weights, and lens images rendered from one known
// scene on the sphere, so that every lens shows the same colours where lenses overlap.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Dewarp/Dewarp.h"
#include "Transform/Transform.h"
#include "geometry.h"

namespace seamtest {

struct LensPose {
  float yaw, pitch, roll;
};

// The poses of the built-in six-lens rig.
inline std::vector<LensPose> builtInPoses() {
  return {{0, -0.f, -0.f},      {60, -0.f, -0.f},     {60, -180, -180},
          {-0.f, -180, -180},   {-60, -180, -180},    {-60, -0.f, -0.f}};
}

struct Rig {
  int lenses = 0;
  cv::Size picture;  // lens picture size
  float radius = 0, cx = 0, cy = 0;
  int lensType = 12;
  std::vector<LensPose> poses;
  std::vector<cv::Mat> rotations;  // sphere direction -> lens frame, 3 by 3 CV_32F

  std::string offset() const {
    std::string s = std::to_string(lenses) + "_";
    for (const LensPose& p : poses)
      s += cv::format("%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%d_%d_%d_", radius, cx, cy, p.yaw,
                      p.pitch, p.roll, picture.width, picture.height, lensType);
    return s + "7";
  }
  // Optical axis of lens i in sphere space.
  cv::Vec3f axis(int i) const {
    const cv::Mat& R = rotations[i];
    return cv::Vec3f(R.at<float>(2, 0), R.at<float>(2, 1), R.at<float>(2, 2));
  }
};

inline Rig makeRig(const std::vector<LensPose>& poses, cv::Size picture) {
  Rig rig;
  rig.lenses = static_cast<int>(poses.size());
  rig.picture = picture;
  rig.radius = picture.width / 2.f;
  rig.cx = picture.width / 2.f;
  rig.cy = picture.height / 2.f;
  rig.poses = poses;
  for (const LensPose& p : poses) {
    cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
    orv::Transform::rotPitch(p.pitch + 90.f, R.ptr<float>());
    orv::Transform::rotYaw(p.yaw, R.ptr<float>());
    orv::Transform::rotRoll(p.roll, R.ptr<float>());
    rig.rotations.push_back(R);
  }
  return rig;
}

// Row i at polar angle i*pi/(H-1) from +z, column j at azimuth 2pi - j*2pi/W.
inline cv::Mat sphereDirections(int W, int H) {
  cv::Mat m(H, W, CV_32FC3);
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      const double t = i * CV_PI / (H - 1);
      const double p = 2 * CV_PI - j * 2 * CV_PI / W;
      m.at<cv::Vec3f>(i, j) = cv::Vec3f(static_cast<float>(std::sin(t) * std::cos(p)),
                                        static_cast<float>(std::sin(t) * std::sin(p)),
                                        static_cast<float>(std::cos(t)));
    }
  return m;
}

// Lens-stacked fisheye-to-sphere maps (n*H by W, CV_32FC2), zero outside each lens's view.
inline cv::Mat stackedMaps(const Rig& rig, cv::Mat& directions) {
  const int W = directions.cols, H = directions.rows;
  cv::Mat maps = cv::Mat::zeros(rig.lenses * H, W, CV_32FC2);
  for (int i = 0; i < rig.lenses; ++i) {
    cv::Mat band = maps.rowRange(i * H, (i + 1) * H);
    cv::Mat R = rig.rotations[i];
    orv::Dewarp::getMap(band, directions, rig.cx, rig.cy, rig.radius, rig.lensType,
                        rig.picture.width, rig.picture.height, W, H, R);
  }
  return maps;
}

inline std::vector<cv::Mat> bands(const cv::Mat& stacked, int lenses) {
  const int H = stacked.rows / lenses;
  std::vector<cv::Mat> out;
  for (int i = 0; i < lenses; ++i) out.push_back(stacked(cv::Rect(0, i * H, stacked.cols, H)));
  return out;
}

// Lens-stacked weights (CV_32FC1): for each lens 1 on its axis, falling linearly with the
// angle from the axis to 0 at `halfAngle` degrees; only where the lens's map is inside its
// picture.
inline cv::Mat stackedWeights(const Rig& rig, const cv::Mat& directions, const cv::Mat& maps,
                              float halfAngle) {
  const int W = directions.cols, H = directions.rows;
  cv::Mat w = cv::Mat::zeros(rig.lenses * H, W, CV_32FC1);
  for (int i = 0; i < rig.lenses; ++i) {
    const cv::Vec3f a = rig.axis(i);
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        const cv::Vec2f uv = maps.at<cv::Vec2f>(i * H + r, c);
        if (!(uv[0] > 0.f && uv[0] < 1.f && uv[1] > 0.f && uv[1] < 1.f)) continue;
        const float cosAngle = a.dot(directions.at<cv::Vec3f>(r, c));
        const float angle = std::acos(std::min(std::max(cosAngle, -1.f), 1.f)) * 180.f /
                            static_cast<float>(CV_PI);
        w.at<float>(i * H + r, c) = std::max(0.f, 1.f - angle / halfAngle);
      }
  }
  return w;
}

// Lens images (CV_8UC3) of a scene given as a colour per sphere direction.
inline std::vector<cv::Mat> renderLenses(const Rig& rig,
                                         const std::function<cv::Vec3b(cv::Vec3f)>& scene) {
  std::vector<cv::Mat> images;
  const orv::FisheyeCamera<float> camera(rig.lensType, 7, rig.radius, rig.cx, rig.cy);
  for (int i = 0; i < rig.lenses; ++i) {
    cv::Mat img(rig.picture, CV_8UC3, cv::Scalar::all(0));
    const cv::Mat& R = rig.rotations[i];
    for (int y = 0; y < img.rows; ++y)
      for (int x = 0; x < img.cols; ++x) {
        cv::Point3f ray;
        camera.toRay(cv::Point2f(x + 0.f, y + 0.f), ray);
        if (!(std::isfinite(ray.x) && std::isfinite(ray.y) && std::isfinite(ray.z))) continue;
        // Lens frame -> sphere: the transpose of R.
        const cv::Vec3f d(R.at<float>(0, 0) * ray.x + R.at<float>(1, 0) * ray.y +
                              R.at<float>(2, 0) * ray.z,
                          R.at<float>(0, 1) * ray.x + R.at<float>(1, 1) * ray.y +
                              R.at<float>(2, 1) * ray.z,
                          R.at<float>(0, 2) * ray.x + R.at<float>(1, 2) * ray.y +
                              R.at<float>(2, 2) * ray.z);
        img.at<cv::Vec3b>(y, x) = scene(d);
      }
    images.push_back(img);
  }
  return images;
}

// A scene of soft colour bands that varies in every direction.
inline cv::Vec3b bandedScene(cv::Vec3f d) {
  auto level = [](float v) { return static_cast<uchar>(127.5f + 120.f * v); };
  return cv::Vec3b(level(std::sin(3.f * d[0] + 1.f)), level(std::cos(2.f * d[1] - d[2])),
                   level(std::sin(2.5f * d[2] + d[0])));
}

}  // namespace seamtest
