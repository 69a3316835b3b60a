#pragma once
// CPU template blender for 16-bit RGGB Bayer frames.
//
// A raw frame (C columns by R rows, CV_16UC1) holds red at (even row, even column), green at
// (even, odd) and (odd, even), blue at (odd, odd). Blending resamples every pixel from
// neighbouring lens pixels, which would mix colours on the mosaic, so each lens frame is split
// into colour planes, the planes are blended separately and the result is re-mosaicked:
//   green  2*(C/2) by 2*(R/2): the frame's greens, interpolated green at red and blue sites
//   red    C/2 by R/2:         red(a, i)  = frame(2a, 2i)
//   blue   C/2 by R/2:         blue(a, i) = frame(2a + 1, 2i + 1)
// (an odd last column or row of the frame is dropped). Isolated hot pixels are repaired before
// the split.
#include "TemplateBlender/BlenderBase/TemplateBlenderImpl.h"

namespace orv {

class TemplateBlenderRaw : public TemplateBlenderImpl {
 public:
  TemplateBlenderRaw() = default;
  ~TemplateBlenderRaw() override = default;

  using TemplateBlenderImpl::blendImage;

  // in: one entry, the n raw lens frames (CV_16UC1); out: one entry, the raw output frame.
  // Prints "blendImage time:<seconds>" on standard output. Returns 0.
  int blendImage(InputArrayList in, InputOutputArrayList out) override;

  // Blends split lens planes (n each, from splitRaw) into this blender's part of the raw output
  // frame (all of it, or its top or bottom half with output count 2) and re-mosaics that part
  // in place. The part must not be empty.
  void blendPlanes(const std::vector<cv::Mat>& greens, const std::vector<cv::Mat>& reds,
                   const std::vector<cv::Mat>& blues, cv::Mat& frame);

  // Repairs hot pixels of a CV_16UC1 mosaic in place. A sample at least 2 samples away from
  // every edge is hot when each of its four direct neighbours is strictly below
  // sample / factor; it becomes the mean (rounded down) of its four same-colour samples two
  // steps away (red, blue) or of its four diagonal neighbours (green). Every test and every
  // repair reads the frame as it was before this call, so the result does not depend on the
  // order of the work or on `threadCount` (row bands, one thread each).
  static void fixBadPixels(cv::Mat& raw, float factor, int threadCount);

  // Threads the raw blenders split and merge their frames on.
  static constexpr int kRawWorkers = 6;

  // Splits a CV_16UC1 mosaic into the green, red and blue planes (created with the sizes
  // above) after repairing hot pixels (factor 1.6) on a copy with a mirrored border of 2
  // (BORDER_REFLECT_101), so that edge samples are tested too. `raw` is not modified.
  static void splitRaw(const cv::Mat& raw, cv::Mat& green, cv::Mat& red, cv::Mat& blue, int threadCount);

  // Writes the mosaic of the planes into `out` (CV_16UC1, allocated, at least 2 * red.rows
  // rows and 2 * red.cols columns): red and blue from their planes, green from the green
  // plane at green sites only. Further rows and columns of `out` are left as they were. `out`
  // may be the green plane itself.
  static void mergeRaw(const cv::Mat& green, const cv::Mat& red, const cv::Mat& blue, cv::Mat& out,
                       int threadCount);
};

}  // namespace orv
