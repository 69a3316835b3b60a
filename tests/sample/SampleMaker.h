#pragma once

// A synthetic sample of the six-lens rig: the six fisheye recordings "origin_0.mp4" to
// "origin_5.mp4" that `stitcher` reads, rendered from a known panorama through the rig's
// calibration, so that stitching them gives the panorama back.
//
// Conventions (those of the blenders):
// - A direction is a unit vector with +z up. The panorama and the scene are equirectangular:
//   column x at azimuth 2pi - x * 2pi / W, row y at polar angle y * pi / (H - 1) from +z.
// - Lens i turns a world direction v into its own frame as Ry(pitch + 90) Rz(yaw) Rx(roll) v
//   (+z the optical axis, +x image x, +y image y); the fisheye camera model maps that ray to
//   calibration pixels.
// - The blenders read a lens picture of w by h pixels at (u * w, v * h) for the normalised
//   fisheye position (u, v) = calibration pixels / (width, height) of the lookup map; so
//   picture pixel (px, py) of a picture of the calibration size is calibration position
//   (px, py). Pixel centres lie at whole positions.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "geometry.h"

namespace orv_sample {

constexpr int kLensCount = 6;
constexpr int kFps = 30;

struct SampleOptions {
  std::string outDir;
  int frames = 30;
  std::uint64_t seed = 1;
};

// The recording of lens `index` in `dir`: dir + "/origin_" + index + ".mp4".
std::string recordingPath(const std::string& dir, int index);

// The synthetic scene: an equirectangular panorama with a latitude/longitude grid, coloured
// sectors, degree labels and seeded multi-scale texture. It turns slowly about the vertical
// axis: at frame t it has turned by t * kTurnPerFrame degrees.
class Scene {
 public:
  static constexpr int kWidth = 4096;
  static constexpr int kHeight = 2048;
  static constexpr double kTurnPerFrame = 0.2;  // degrees

  explicit Scene(std::uint64_t seed);

  // kHeight rows by kWidth + 1 columns of CV_8UC3; the last column repeats the first, so that
  // bilinear sampling wraps around without a border rule.
  const cv::Mat& image() const { return image_; }

  // Scene position (column, row) of a unit direction at turn 0, column in [0, kWidth).
  static cv::Point2d position(const cv::Vec3d& direction);
  // Columns the scene has moved by at `frame`, in [0, kWidth).
  static double shift(int frame);

 private:
  cv::Mat image_;
};

// One lens of a rig: its fisheye camera, picture size and turn.
struct LensView {
  orv::FisheyeCamera<double> camera;
  cv::Size calibSize;   // width and height of the calibration (offset string)
  cv::Matx33d toWorld;  // lens frame to world: (Ry(pitch + 90) Rz(yaw) Rx(roll))^T
  double radius;        // image-circle radius, calibration pixels

  // Unit world direction seen by picture position (px, py) of a picture of the calibration
  // size; false outside the image circle.
  bool direction(double px, double py, cv::Vec3d& v) const;
  // Unit ray in the lens frame; false outside the image circle.
  bool cameraRay(double px, double py, cv::Vec3d& d) const;
};

// The lenses of an offset string, read with the calibration text form: the intrinsic records
// give the cameras, the extrinsic records (with the rig fix-up taken off) the turns.
std::vector<LensView> rigLenses(const std::string& offset);

// Renders the pictures of one lens, frame by frame.
class LensRenderer {
 public:
  // `rays` are the lens-frame rays of every picture pixel (CV_32FC3, NaN outside the circle),
  // shared between lenses of equal intrinsics; see cameraRays.
  LensRenderer(const LensView& lens, const cv::Mat& rays, const Scene& scene);

  // The BGR picture (calibration size, CV_8UC3) of `frame`; black outside the image circle.
  void render(int frame, cv::Mat& bgr) const;

  // Scene positions at turn 0 of every picture pixel (CV_32FC2); (-1, -1) outside the circle.
  const cv::Mat& scenePositions() const { return positions_; }

 private:
  const Scene& scene_;
  cv::Mat positions_;
};

// Lens-frame unit rays of every pixel of a lens picture (CV_32FC3), as cameraRay gives them
// (the off-axis angle interpolated on a 1/16-pixel grid of radii); NaN outside the image
// circle.
cv::Mat cameraRays(const LensView& lens);

// Writes the six recordings (H.264 High, yuv420p, 30 fps, MP4) of the built-in rig into
// options.outDir, creating the directory when needed; lenses are rendered and encoded in
// parallel, one per processor at a time. Throws std::runtime_error with a message naming what
// failed.
void makeSample(const SampleOptions& options);

}  // namespace orv_sample
