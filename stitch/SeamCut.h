#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>
#include <opencv2/imgproc/detail/gcgraph.hpp>

#include "CameraParams.h"

namespace orv {

// Which part of an image circle an initial fisheye mask keeps.
enum ViewPart : int {
  VIEWPART_LEFT = 0,
  VIEWPART_RIGHT = 1,
  VIEWPART_TOP = 2,
  VIEWPART_BOTTOM = 3,
  VIEWPART_ALL = 4,  // also any other value
};

// Graph-cut seams between the six lenses of a rig, every frame, in the equirectangular sphere
// space of the blender's lookup maps (the working size W by H).
//
// Set-up: Init(offset), then setFisheye2SphereMap with the six per-lens fisheye-to-sphere maps
// (CV_32FC2, normalised fisheye coordinates), which fixes the working size and builds each
// lens's initial mask (its image circle, feathered towards the rim, carried into sphere space).
// Then every UpdateWeight cuts a seam between each lens and its right neighbour and writes the
// lenses' new weights, CV_32FC1 in [0, 1], into the caller's matrices.
class MultiCamSeamCut {
 public:
  MultiCamSeamCut();
  ~MultiCamSeamCut();

  // Parses the six-lens offset string and turns the rig so that its seams are cut well.
  void Init(const std::string& offset);
  // The six maps in lens order (headers are kept, the data stays the caller's).
  void setFisheye2SphereMap(std::vector<cv::Mat>& maps);
  void buildInitMasks(const std::vector<tagFisheyeIntrincParams<float>>& intrinsics,
                      const std::vector<cv::Mat>& maps, cv::Size& imageSize);
  // Turns every lens rotation by the rig rotation, in place.
  void adjustExtrincPamams(std::vector<tagExtrincParams<float>>& extrinsics);

  // Set-up that builds its own maps from the camera model, for a reference panorama size.
  void Init(const std::string& offset, int width, int height);
  void Init(const std::string& offset, cv::Mat& matrix, std::vector<cv::Mat>& maps, int width,
            int height);
  void Reset(int width, int height);
  void buildInitMaps(const std::vector<tagFisheyeIntrincParams<float>>& intrinsics,
                     const std::vector<tagExtrincParams<float>>& extrinsics, cv::Size& imageSize);
  void buildSphereMap(cv::Mat& map, int width, int height);

  // One frame: six CV_8UC3 lens images in lens order, and a list of six weight matrices. An
  // entry that is already W by H CV_32FC1 is written in place; others are replaced; a list of
  // another length is first resized to six. Prints the line "SeamRefiner : <ms> ms. ".
  void UpdateWeight(cv::InputArray images, cv::InputOutputArray out);
  // The refinement of one frame into `weights`. Images of another type than CV_8UC3 throw
  // "not supported type" (a const char*); an exception inside a worker is rethrown here after
  // all workers have finished.
  void SeamRefiner(std::vector<cv::Mat>& images);

  // Cuts the seam between lens 1 and its right neighbour, lens 2, in a frame turned so that
  // the directions equally far from both optical axes lie on its equator; out1 and out2
  // become the 0/255 masks (W by H) of what the cut gives to each lens. A pair whose initial
  // masks do not overlap is not cut.
  static void SeamRefinePairwise(const cv::Mat& img1, const cv::Mat& img2,
                                 const cv::Mat& initMask1, const cv::Mat& initMask2,
                                 const cv::Mat& map1, const cv::Mat& map2,
                                 const tagExtrincParams<float>& ext1,
                                 const tagExtrincParams<float>& ext2, cv::Mat& out1,
                                 cv::Mat& out2, float scale);
  // R (3 by 3 CV_32F) takes a direction of the turned frame to the sphere space.
  static void bestRotationForSeamFinder(const tagExtrincParams<float>& ext1,
                                        const tagExtrincParams<float>& ext2, cv::Mat& R);
  // The box from the first to the last non-zero column and row (the last ones excluded).
  static void locateOverlapROI(const cv::Mat& mask, cv::Rect& roi);
  // Feathers one lens's 0/255 mask in place: dilation by a 15 by 15 ellipse, then at every
  // pixel the city-block distance to the nearest zero pixel times `feather`, capped at 1, as
  // 0..255, and at most the lens's initial mask.
  static void FeatherMask(cv::Mat& mask, const cv::Mat& initMask, float feather);

  const std::vector<cv::Mat>& getInitMasks() const { return initMasks; }
  const std::vector<tagExtrincParams<float>>& getExtrinsics() const { return extrinsics; }
  cv::Size getMaskSize() const { return maskSize; }
  float getMaskScale() const { return maskScale; }

 private:
  std::vector<tagFisheyeIntrincParams<float>> intrinsics;
  std::vector<tagExtrincParams<float>> extrinsics;
  std::vector<cv::Mat> initMasks;
  std::vector<cv::Mat> weights;
  std::vector<cv::Mat> fisheye2SphereMaps;
  cv::Size imageSize;
  cv::Size outputSize;
  cv::Size mapSize;
  cv::Size maskSize;
  float mapScale;
  float maskScale;
  ViewPart viewPart;
  float feather;
  int camNum;
};

// Fills a preallocated CV_8UC1 mask with the lens's image circle scaled by `scale`: 255 on the
// inner 60 percent of the radius, falling linearly to 0 at the rim, 0 outside and outside the
// selected part.
void buildInitFisheyeMask(const tagFisheyeIntrincParams<float>& intrinsics, cv::Mat& mask,
                          cv::Size& imageSize, float scale, ViewPart part);
// Fills an equirectangular-to-fisheye map (fisheye pixel positions, (-1, -1) outside the
// field of view) through the camera model; an empty map becomes 960 by 480.
void buildInitMap(const tagFisheyeIntrincParams<float>& intrinsics,
                  const tagExtrincParams<float>& extrinsics, cv::Mat& map);
// Width and height each multiplied by k and rounded to the nearest integer.
cv::Size_<int> operator*(const cv::Size_<int>& size, float k);
// Index of the component of largest magnitude (ties go to the later index).
int maxAxis(const Eigen::Vector3f& v);
// e(r, c) = m(r, c) for a 3 by 3 matrix.
template <typename T>
void cvtCVMat2EigenMat(const cv::Mat& m, Eigen::Matrix<T, 3, 3>& e);

namespace inner {

// Row addressing by byte steps, as the samplers below use it.
template <typename T>
inline const T* getRowAddr(const T* data, int row, int step) {
  return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(data) + row * step);
}

template <typename T>
inline const T* nextRow(const T* rowAddress, int step) {
  return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(rowAddress) + step);
}

namespace detail {

// Four-tap and two-tap bilinear combinations per element kind.
inline cv::Point_<float> blend4(const cv::Point_<float>& p00, const cv::Point_<float>& p01,
                                const cv::Point_<float>& p10, const cv::Point_<float>& p11,
                                float w00, float w01, float w10, float w11) {
  return ((p00 * w00 + p01 * w01) + p10 * w10) + p11 * w11;
}
inline cv::Point_<float> blend2(const cv::Point_<float>& p0, const cv::Point_<float>& p1,
                                float fx) {
  return p0 * (1.f - fx) + p1 * fx;
}

inline unsigned char blend4(unsigned char p00, unsigned char p01, unsigned char p10,
                            unsigned char p11, float w00, float w01, float w10, float w11) {
  const float v = ((static_cast<float>(p00) * w00 + static_cast<float>(p01) * w01) +
                   static_cast<float>(p10) * w10) +
                  static_cast<float>(p11) * w11;
  return static_cast<unsigned char>(std::min(std::max(static_cast<int>(v), 0), 255));
}
inline unsigned char blend2(unsigned char p0, unsigned char p1, float fx) {
  const float v = static_cast<float>(p0) * (1.f - fx) + static_cast<float>(p1) * fx;
  return static_cast<unsigned char>(std::min(std::max(static_cast<int>(v), 0), 255));
}

// Three 8-bit channels: every weighted tap is rounded and saturated on its own, the partial
// sums saturate at 255 (cv::Vec arithmetic does exactly this).
inline cv::Vec3b blend4(const cv::Vec3b& p00, const cv::Vec3b& p01, const cv::Vec3b& p10,
                        const cv::Vec3b& p11, float w00, float w01, float w10, float w11) {
  return ((p00 * w00 + p01 * w01) + p10 * w10) + p11 * w11;
}
inline cv::Vec3b blend2(const cv::Vec3b& p0, const cv::Vec3b& p1, float fx) {
  return p0 * (1.f - fx) + p1 * fx;
}

inline int wrapIndex(int i, int n) {
  const int r = i % n;
  return r < 0 ? r + n : r;
}

// Bilinear sample with x wrapping around the width; y between the last row and beyond (or
// above the first) interpolates along one row only, clamped into the image.
template <typename T>
inline T wrapSample(const T* data, float x, float y, int width, int height, int step) {
  const int fix = cvFloor(x);
  const int fiy = cvFloor(y);
  const float fx = x - static_cast<float>(fix);
  const float fy = y - static_cast<float>(fiy);
  const int ix = wrapIndex(fix, width);
  const int ix1 = ix + 1 == width ? 0 : ix + 1;
  if (fiy < 0 || fiy >= height - 1) {
    const T* row = getRowAddr(data, std::min(std::max(fiy, 0), height - 1), step);
    return blend2(row[ix], row[ix1], fx);
  }
  const T* row = getRowAddr(data, fiy, step);
  const T* next = nextRow(row, step);
  const float w11 = fx * fy;
  const float w01 = fx - w11;
  const float w10 = fy - w11;
  const float w00 = (w11 + 1.f) - fx - fy;
  return blend4(row[ix], row[ix1], next[ix], next[ix1], w00, w01, w10, w11);
}

}  // namespace detail

// Samples a map or mask at pixel position (x, y); x wraps around the width.
template <typename T>
inline T UVinterp(const T* data, float x, float y, int width, int height, int step) {
  return detail::wrapSample(data, x, y, width, height, step);
}

// Samples an image at normalised position (u, v) (x = width * u, y = height * v); x wraps.
template <typename T>
inline T NormalizedUVinterp(const T* data, float u, float v, int width, int height, int step) {
  return detail::wrapSample(data, static_cast<float>(width) * u, static_cast<float>(height) * v,
                            width, height, step);
}

// Samples an image at normalised position (u, v) with four taps, clamped at the last row and
// column.
template <typename T>
inline T NormalizedInterp(const T* data, float u, float v, int width, int height, int step) {
  const float x = static_cast<float>(width) * u;
  const float y = static_cast<float>(height) * v;
  int ix = static_cast<int>(x);
  int iy = static_cast<int>(y);
  const float fx = x - static_cast<float>(ix);
  const float fy = y - static_cast<float>(iy);
  ix = std::min(std::max(ix, 0), width - 1);
  iy = std::min(std::max(iy, 0), height - 1);
  const int ix1 = std::min(ix + 1, width - 1);
  const T* row = getRowAddr(data, iy, step);
  const T* next = iy + 1 < height ? nextRow(row, step) : row;
  const float w11 = fx * fy;
  const float w01 = fx - w11;
  const float w10 = fy - w11;
  const float w00 = (w11 + 1.f) - fx - fy;
  return detail::blend4(row[ix], row[ix1], next[ix], next[ix1], w00, w01, w10, w11);
}

// Squared length of a, and squared distance of a and b.
float normL2(const cv::Point3f& a);
float normL2(const cv::Point3f& a, const cv::Point3f& b);

// Adds one vertex per pixel of the two CV_32FC3 images (terminal weights from the masks) and
// the horizontal and vertical edges weighted by the colour difference of both images.
void setGraphWeightsColor(const cv::Mat& img1, const cv::Mat& img2, const cv::Mat& mask1,
                          const cv::Mat& mask2, cv::detail::GCGraph<float>& graph,
                          float terminalCost, float badRegionPenalty);

// The same with every colour difference divided by the image gradients (dx for horizontal
// edges, dy for vertical ones).
void setGraphWeightsColorGrad(const cv::Mat& img1, const cv::Mat& img2, const cv::Mat& dx1,
                              const cv::Mat& dx2, const cv::Mat& dy1, const cv::Mat& dy2,
                              const cv::Mat& mask1, const cv::Mat& mask2,
                              cv::detail::GCGraph<float>& graph, float terminalCost,
                              float badRegionPenalty);

// Splits the pixels of `roi` (common frame) that both 0/255 masks hold between the two images
// by a minimum cut of colour differences; the masks are cut in place and no longer overlap.
// Images are CV_8UC3 or CV_32FC3 (by the depth of img1), placed at tl1 and tl2. A region of
// negative size (masks without overlap) builds no graph. Returns 1.
int SeamCut(cv::Mat& img1, cv::Mat& img2, cv::Point2f& tl1, cv::Point2f& tl2, cv::Mat& mask1,
            cv::Mat& mask2, cv::Rect& roi);

}  // namespace inner

}  // namespace orv
