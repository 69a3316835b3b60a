#pragma once

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgproc/detail/gcgraph.hpp>

namespace orv {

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
