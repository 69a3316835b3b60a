/*
 * Splits raw RGGB lens frames into green, red and blue planes, blends each plane set through the
 * base blender, and re-mosaics the result into the output frame. repairInto does the hot-pixel
 * repair for both fixBadPixels (on a clone of the frame) and splitRaw (on a mirrored, padded
 * copy). blendImage runs splitRaw once per lens frame and then blendPlanes. blendPlanes blends the
 * greens straight into the output part and red and blue into half-size planes, then mergeRaw
 * writes the red and blue sites over that part. The row loops are split into bands by runRowBands.
 */
#include "TemplateBlender/BlenderRaw/TemplateBlenderRaw.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "OrvAssert.h"
#include "TemplateBlender/BlenderBase/RowBands.h"

namespace orv {

using template_blender::runRowBands;

namespace {

// Hot-pixel factor for splitRaw: a sample of 1600 gives x = 1000, so it is repaired only if all
// four direct neighbours are below 1000.
constexpr float kHotPixelFactor = 1.6f;
// Matches the two-sample reach of the repair stencil (up2, row[c - 2]), so every frame sample has
// its full neighbourhood in the padded copy.
constexpr int kBorder = 2;

// dst (allocated, the size of src, not overlapping it) becomes src with its hot pixels
// repaired. Every test and every repair reads src, the frame before repair.
void repairInto(const cv::Mat& src, cv::Mat& dst, float factor, int threadCount) {
  const int rows = src.rows, cols = src.cols;
  runRowBands(rows, threadCount, [&](int begin, int end) {
    for (int a = begin; a < end; ++a) {
      const unsigned short* row = src.ptr<unsigned short>(a);
      unsigned short* out = dst.ptr<unsigned short>(a);
      // Rows within 2 of the top or bottom, and every row of a frame narrower than 5 columns, are
      // copied unchanged, because the stencil needs two samples on each side.
      if (a < 2 || a >= rows - 2 || cols < 5) {
        std::copy(row, row + cols, out);
        continue;
      }
      const unsigned short* up2 = src.ptr<unsigned short>(a - 2);
      const unsigned short* up = src.ptr<unsigned short>(a - 1);
      const unsigned short* down = src.ptr<unsigned short>(a + 1);
      const unsigned short* down2 = src.ptr<unsigned short>(a + 2);
      out[0] = row[0];
      out[1] = row[1];
      // Branch-free, so that the compiler can vectorise the row.
      for (int c = 2; c < cols - 2; ++c) {
        const float x = static_cast<float>(row[c]) / factor;
        // Bitwise & evaluates all four comparisons without short-circuit branches.
        const bool hot = (up[c] < x) & (row[c - 1] < x) & (row[c + 1] < x) & (down[c] < x);
        const int sameColour = up2[c] + row[c - 2] + row[c + 2] + down2[c];       // red, blue
        const int diagonal = up[c - 1] + up[c + 1] + down[c - 1] + down[c + 1];  // green
        // Equal parity of row and column is a red (even, even) or blue (odd, odd) site. In
        // splitRaw a and c are padded coordinates, but kBorder is even, so the parity and hence
        // the colour are unchanged.
        const int sum = ((a ^ c) & 1) == 0 ? sameColour : diagonal;
        // Integer division rounds the mean down. Four 16-bit samples sum to at most 262140, which
        // fits in int.
        out[c] = hot ? static_cast<unsigned short>(sum / 4) : row[c];
      }
      out[cols - 2] = row[cols - 2];
      out[cols - 1] = row[cols - 1];
    }
  });
}

}  // namespace

void TemplateBlenderRaw::fixBadPixels(cv::Mat& raw, float factor, int threadCount) {
  ORV_ASSERT(raw.type() == CV_16UC1);
  // repairInto needs a destination that does not overlap its source, so the clone is the source
  // and every test reads the unrepaired frame.
  const cv::Mat before = raw.clone();
  repairInto(before, raw, factor, threadCount);
}

void TemplateBlenderRaw::splitRaw(const cv::Mat& raw, cv::Mat& green, cv::Mat& red, cv::Mat& blue,
                                  int threadCount) {
  ORV_ASSERT(raw.type() == CV_16UC1);
  cv::Mat padded, repaired;
  // REFLECT_101 does not repeat the edge sample: padded frame row -1 is row 1 and row -2 is row 2.
  // Mirrored samples therefore keep their Bayer colour.
  cv::copyMakeBorder(raw, padded, kBorder, kBorder, kBorder, kBorder, cv::BORDER_REFLECT_101);
  repaired.create(padded.size(), CV_16UC1);
  repairInto(padded, repaired, kHotPixelFactor, threadCount);
  // Integer halving drops an odd last column or row.
  const int halfCols = raw.cols / 2, halfRows = raw.rows / 2;
  green.create(2 * halfRows, 2 * halfCols, CV_16UC1);
  red.create(halfRows, halfCols, CV_16UC1);
  blue.create(halfRows, halfCols, CV_16UC1);
  runRowBands(halfRows, threadCount, [&](int begin, int end) {
    for (int a = begin; a < end; ++a) {
      // P(r, c): the repaired sample at frame position (r, c).
      const unsigned short* p0 = repaired.ptr<unsigned short>(2 * a + kBorder) + kBorder;
      // For a = 0 this reads frame row -1, the mirror of row 1. Likewise p0[c - 1] at c = 0, p2 on
      // the last band row and p1[c + 2] at the last i all land in the 2-sample padding.
      const unsigned short* pUp = repaired.ptr<unsigned short>(2 * a - 1 + kBorder) + kBorder;
      const unsigned short* p1 = repaired.ptr<unsigned short>(2 * a + 1 + kBorder) + kBorder;
      const unsigned short* p2 = repaired.ptr<unsigned short>(2 * a + 2 + kBorder) + kBorder;
      unsigned short* g0 = green.ptr<unsigned short>(2 * a);
      unsigned short* g1 = green.ptr<unsigned short>(2 * a + 1);
      unsigned short* r = red.ptr<unsigned short>(a);
      unsigned short* b = blue.ptr<unsigned short>(a);
      for (int i = 0; i < halfCols; ++i) {
        const int c = 2 * i;
        r[i] = p0[c];
        b[i] = p1[c + 1];
        g0[c + 1] = p0[c + 1];
        g1[c] = p1[c];
        // Mean of the four green neighbours of the red and of the blue site, to nearest
        // ((s + 2) / 4 is s / 4.0 + 0.5 truncated).
        g0[c] = static_cast<unsigned short>((pUp[c] + p0[c + 1] + p1[c] + p0[c - 1] + 2) / 4);
        // Green at the blue site (2a + 1, 2i + 1) from p0 above, p1 to the right, p2 below and p1
        // to the left.
        g1[c + 1] = static_cast<unsigned short>((p0[c + 1] + p1[c + 2] + p2[c + 1] + p1[c] + 2) / 4);
      }
    }
  });
}

void TemplateBlenderRaw::mergeRaw(const cv::Mat& green, const cv::Mat& red, const cv::Mat& blue, cv::Mat& out,
                                  int threadCount) {
  ORV_ASSERT(green.type() == CV_16UC1 && red.type() == CV_16UC1 && blue.type() == CV_16UC1);
  ORV_ASSERT(blue.size() == red.size());
  ORV_ASSERT(green.rows >= 2 * red.rows && green.cols >= 2 * red.cols);
  ORV_ASSERT(out.type() == CV_16UC1 && out.rows >= 2 * red.rows && out.cols >= 2 * red.cols);
  runRowBands(red.rows, threadCount, [&](int begin, int end) {
    for (int a = begin; a < end; ++a) {
      const unsigned short* g0 = green.ptr<unsigned short>(2 * a);
      const unsigned short* g1 = green.ptr<unsigned short>(2 * a + 1);
      const unsigned short* r = red.ptr<unsigned short>(a);
      const unsigned short* b = blue.ptr<unsigned short>(a);
      unsigned short* o0 = out.ptr<unsigned short>(2 * a);
      unsigned short* o1 = out.ptr<unsigned short>(2 * a + 1);
      // Each sample is read from the same position of the green plane or from red and blue,
      // so `out` may be the green plane.
      for (int i = 0; i < red.cols; ++i) {
        const int c = 2 * i;
        // When out is the green plane, the green-site stores copy samples onto themselves, and the
        // red and blue stores replace the interpolated greens.
        o0[c] = r[i];
        o0[c + 1] = g0[c + 1];
        o1[c] = g1[c];
        o1[c + 1] = b[i];
      }
    }
  });
}

int TemplateBlenderRaw::blendImage(InputArrayList imageVect_, InputOutputArrayList outImage_) {
  ORV_ASSERT(1 == imageVect_.size());
  ORV_ASSERT(1 == outImage_.size());
  const int64 start = cv::getTickCount();
  std::vector<cv::Mat> frames;
  // The single input entry expands into the n lens frames.
  imageVect_[0].getMatVector(frames);
  std::vector<cv::Mat> greens(frames.size()), reds(frames.size()), blues(frames.size());
  for (size_t k = 0; k < frames.size(); ++k) splitRaw(frames[k], greens[k], reds[k], blues[k], kRawWorkers);

  // A header over the caller's output, so blendPlanes writes into the caller's frame.
  cv::Mat whole = outImage_[0].getMat();
  blendPlanes(greens, reds, blues, whole);

  const double seconds = static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency();
  std::cout << "blendImage" << " time:" << seconds << std::endl;
  return 0;
}

void TemplateBlenderRaw::blendPlanes(const std::vector<cv::Mat>& greens,
                                     const std::vector<cv::Mat>& reds,
                                     const std::vector<cv::Mat>& blues, cv::Mat& frame) {
  cv::Mat target = outputPart(frame);
  // Half the part's size in each axis, matching the red and blue lens planes.
  cv::Mat redOut(target.rows / 2, target.cols / 2, target.type());
  // blueOut only needs redOut's size and type.
  cv::Mat blueOut = redOut.clone();
  // The green planes blend at full size into the part itself. Its red and blue sites hold
  // interpolated greens until mergeRaw overwrites them.
  blend(greens, target, 0);
  blend(reds, redOut, 0);
  blend(blues, blueOut, 0);
  // Here out is the green plane, which mergeRaw allows because every sample is read from the
  // position it is written to or from red and blue.
  mergeRaw(target, redOut, blueOut, target, kRawWorkers);
}

}  // namespace orv
