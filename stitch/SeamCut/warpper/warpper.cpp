/*
 * Pads an OpenCV matrix on all four sides, and each axis either repeats the edge pixel or mirrors
 * the image about it. It is built for float, unsigned char and int elements of one to three
 * channels. Every width is checked before `dst` is allocated. The source rows are then copied into
 * the middle, each with its left and right strips. Only after that are the top and bottom rows
 * copied from finished destination rows.
 */
#include "SeamCut/warpper/warpper.h"

#include <cstring>

namespace orv {

namespace {

// Where border pixel k (0 = next to the image) of a strip reads in a source of `size` pixels
// along the strip's direction, counted from the near edge.
inline int borderSource(int k, bool mirror) { return mirror ? k : 0; }

// A width of 0 always passes, even on an empty image. A positive width needs at least one source
// pixel, and a mirrored one at most `size`, because mirroring reads source pixels 0 to width - 1.
void checkBorder(int width, int size, bool mirror, const char* side) {
  if (width < 0)
    throw cv::Exception(cv::Error::StsOutOfRange, cv::format("negative %s border", side),
                        "copyMakeBorder", __FILE__, __LINE__);
  if (width > 0 && (size == 0 || (mirror && width > size)))
    throw cv::Exception(cv::Error::StsOutOfRange,
                        cv::format("%s border of %d wider than the image (%d)", side, width, size),
                        "copyMakeBorder", __FILE__, __LINE__);
}

}  // namespace

template <typename T, int cn>
void copyMakeBorder(const cv::Mat& src, cv::Mat& dst, int left, int right, int top, int bottom,
                    cv::BorderTypes borderTypeX, cv::BorderTypes borderTypeY) {
  if (src.type() != CV_MAKETYPE(cv::DataType<T>::depth, cn))
    throw cv::Exception(cv::Error::BadDepth, "Not match to the template data type",
                        "copyMakeBorder", "SeamCut/warpper/warpper", 107);
  // Only cv::BORDER_WRAP selects the mirrored rule; every other border type, cv::BORDER_REFLECT
  // included, repeats the edge pixel.
  const bool mirrorX = static_cast<int>(borderTypeX) == cv::BORDER_WRAP;
  const bool mirrorY = static_cast<int>(borderTypeY) == cv::BORDER_WRAP;
  checkBorder(left, src.cols, mirrorX, "left");
  checkBorder(right, src.cols, mirrorX, "right");
  checkBorder(top, src.rows, mirrorY, "top");
  checkBorder(bottom, src.rows, mirrorY, "bottom");

  // A header of its own keeps the source alive should `dst` be the same matrix.
  const cv::Mat source = src;
  const int rows = source.rows;
  const int cols = source.cols;
  dst.create(rows + top + bottom, cols + left + right, source.type());

  // One pass over the source rows: the row, then its left and right strips.
  using Pixel = cv::Vec<T, cn>;
  for (int j = 0; j < rows; ++j) {
    const Pixel* s = source.ptr<Pixel>(j);
    Pixel* d = dst.ptr<Pixel>(top + j);
    std::memcpy(dst.ptr(top + j) + left * sizeof(Pixel), source.ptr(j),
                static_cast<size_t>(cols) * sizeof(Pixel));
    // Mirrored, d[left - 1] takes s[0] and d[left - 2] takes s[1] (cba|abc); otherwise every strip
    // pixel takes s[0].
    for (int k = 0; k < left; ++k) d[left - 1 - k] = s[borderSource(k, mirrorX)];
    // The right strip counts back from the last source pixel: mirrored, d[left + cols] takes
    // s[cols - 1] and the next one takes s[cols - 2].
    for (int k = 0; k < right; ++k) d[left + cols + k] = s[cols - 1 - borderSource(k, mirrorX)];
  }
  // Whole destination rows, so that the corners follow the left and right strips.
  const size_t rowBytes = static_cast<size_t>(dst.cols) * sizeof(Pixel);
  // Row top - 1 - k copies row top + k, or row top when replicating. That row already holds its
  // strips, so the corners come free, but only if these loops run after the row loop.
  for (int k = 0; k < top; ++k)
    std::memcpy(dst.ptr(top - 1 - k), dst.ptr(top + borderSource(k, mirrorY)), rowBytes);
  for (int k = 0; k < bottom; ++k)
    std::memcpy(dst.ptr(top + rows + k), dst.ptr(top + rows - 1 - borderSource(k, mirrorY)),
                rowBytes);
}

template void copyMakeBorder<float, 1>(const cv::Mat&, cv::Mat&, int, int, int, int,
                                       cv::BorderTypes, cv::BorderTypes);
template void copyMakeBorder<float, 2>(const cv::Mat&, cv::Mat&, int, int, int, int,
                                       cv::BorderTypes, cv::BorderTypes);
template void copyMakeBorder<float, 3>(const cv::Mat&, cv::Mat&, int, int, int, int,
                                       cv::BorderTypes, cv::BorderTypes);
template void copyMakeBorder<unsigned char, 1>(const cv::Mat&, cv::Mat&, int, int, int, int,
                                               cv::BorderTypes, cv::BorderTypes);
template void copyMakeBorder<unsigned char, 2>(const cv::Mat&, cv::Mat&, int, int, int, int,
                                               cv::BorderTypes, cv::BorderTypes);
template void copyMakeBorder<unsigned char, 3>(const cv::Mat&, cv::Mat&, int, int, int, int,
                                               cv::BorderTypes, cv::BorderTypes);
template void copyMakeBorder<int, 1>(const cv::Mat&, cv::Mat&, int, int, int, int,
                                     cv::BorderTypes, cv::BorderTypes);
template void copyMakeBorder<int, 2>(const cv::Mat&, cv::Mat&, int, int, int, int,
                                     cv::BorderTypes, cv::BorderTypes);
template void copyMakeBorder<int, 3>(const cv::Mat&, cv::Mat&, int, int, int, int,
                                     cv::BorderTypes, cv::BorderTypes);

}  // namespace orv
