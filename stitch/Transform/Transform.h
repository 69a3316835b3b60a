#pragma once

// Rotations, bilinear sampling, threaded remapping and projection conversions.
//
// Rotations are 3 by 3 row-major float matrices; rotRoll, rotPitch and rotYaw right-multiply
// by a rotation about x, y or z given in degrees.
//
// Every sampler follows one bilinear rule: bring the position into range per axis (clamp to
// [0, size - 1], or wrap into [0, size)), take the pixel at the truncated position and its
// right/lower neighbour (clamped, or wrapped to 0), weight them by the fractional parts and sum
// in float in a fixed order; integer results are truncated toward zero. Positions that are not
// numbers are treated as 0.

#include <cmath>

#include <opencv2/core.hpp>

namespace orv {

// How a lookup map holds source positions: source pixels, or fractions of the source size.
enum MAPTYPE : int { PIXEL = 0, NORMALIZED = 1 };

namespace Transform {

// ---- rotations ---------------------------------------------------------------------------

void mul(float* A, float* B);             // A = A * B; B must not be A
void rotRoll(float angle, float* R);      // R = R * Rx(angle)
void rotPitch(float angle, float* R);     // R = R * Ry(angle)
void rotYaw(float angle, float* R);       // R = R * Rz(angle)

// ---- samplers on cv::Mat (positions in source pixels, x = column first) ------------------

// Two- and three-channel float images (such as the sphere direction map): x wraps, y clamped.
void slerpMap2(const cv::Mat& map, const cv::Vec<float, 2>& pt, cv::Vec<float, 2>& out);
void slerpMap3(const cv::Mat& map, const cv::Vec<float, 2>& pt, cv::Vec<float, 3>& out);

// T is the cv::Vec element type of `src`; the first `channels` channels of `out` are written.
template <typename T>
void slerp00(const cv::Mat& src, const cv::Vec<float, 2>& pt, T& out, int channels);  // clamp x, clamp y
template <typename T>
void slerp10(const cv::Mat& src, const cv::Vec<float, 2>& pt, T& out, int channels);  // wrap x, clamp y
template <typename T>
void slerp01(const cv::Mat& src, const cv::Vec<float, 2>& pt, T& out, int channels);  // clamp x, wrap y
// Normalised position, the rule of the lens maps: (u, v) is pixel (u * cols, v * rows) with
// pixel centres at integers, so (0, 0) is the top-left pixel centre and (1, 1) lies half a pixel
// beyond the bottom-right one; both axes clamped.
template <typename T>
void slerpNorm00(const cv::Mat& src, cv::Vec<float, 2> pt, T& out, int channels);

// Largest of the four bytes around pt (8-bit one-channel source, both axes clamped).
void slerpMaxUchar00(const cv::Mat& src, const cv::Vec<float, 2>& pt, unsigned char& out);

// ---- samplers on raw interleaved buffers (rows without gaps; x wraps, y clamped) ----------

void slerpFloat(const float* data, float x, float y, float* out, int width, int height, int channels);

void slerpColor(const unsigned char* src, float x, float y, float* out, int width, int height,
                int channels);
void slerpColor(const unsigned char* src, float x, float y, float* out, int width, int height,
                int channels, int count);
void slerpColor(const unsigned char* src, float x, float y, unsigned char* out, int width,
                int height, int channels, int count);
// Samples `map` (mapWidth by mapHeight pairs) at (x, y), then the image at the position found;
// NORMALIZED positions are scaled by the source size minus one.
void slerpColor(const unsigned char* src, const float* map, float x, float y, float* out,
                int srcWidth, int srcHeight, int mapWidth, int mapHeight, int channels,
                MAPTYPE type);
void slerpColor(const unsigned char* src, const float* map, float x, float y, float* out,
                int srcWidth, int srcHeight, int mapWidth, int mapHeight, int channels, int count,
                MAPTYPE type);
void slerpColor(const unsigned char* src, const float* map, float x, float y, unsigned char* out,
                int srcWidth, int srcHeight, int mapWidth, int mapHeight, int channels, int count,
                MAPTYPE type);

// ---- threaded remapping of cv::Mat ---------------------------------------------------------
//
// dst is preallocated with the type of src; the CV_32FC2 map is stretched over dst and sampled
// with both axes clamped, then src is sampled at the position found. Rows are split over
// `threads` jobs of the shared worker pool. A source type the form does not support throws the
// C string "not supported type" before anything is written. 16-bit sources are read unsigned.

// Pixel-position map. Sources CV_8UC1, 8UC2, 8UC3, 16UC1, 32FC1, 32FC2.
void getImage(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, int threads);
// Only where the CV_8UC1 mask is non-zero. Sources CV_8UC1, 8UC2, 16UC1, 32FC1, 32FC2.
void getImage(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, const cv::Mat& mask,
              int threads);
// Normalised map (positions as `slerpNorm00` takes them). Sources CV_8UC1, 8UC2, 8UC3, 16UC1
// (also masked).
void getImageNorm(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, int threads);
void getImageNorm(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, const cv::Mat& mask,
                  int threads);

// ---- raw-buffer remapping --------------------------------------------------------------------

// out = b sampled at a (x wraps around bWidth, y clamped): a is width by height pairs of
// positions in b's pixels. out may be a, never b.
void mapMerge(float* a, float* b, float* out, int width, int height, int bWidth, int bHeight);
// The same into a new zero-filled array of width * height pairs (caller frees with delete[]).
float* mapMerge(float* a, float* b, int width, int height, int bWidth, int bHeight);

// 8-bit remap through a dstWidth by dstHeight map on six threads, rounding to nearest. The
// one-count forms clear dst first; channels are 1, 3 or 4.
void getImage(unsigned char* src, unsigned char* dst, float* map, int srcWidth, int srcHeight,
              int dstWidth, int dstHeight, int channels, MAPTYPE type);
unsigned char* getImage(unsigned char* src, float* map, int srcWidth, int srcHeight, int dstWidth,
                        int dstHeight, int channels, MAPTYPE type);
// Writes the first min(inChannels, outChannels) bytes of each output pixel; the rest keep theirs.
void getImage(unsigned char* src, unsigned char* dst, float* map, int srcWidth, int srcHeight,
              int dstWidth, int dstHeight, int inChannels, int outChannels, MAPTYPE type);
unsigned char* getImage(unsigned char* src, float* map, int srcWidth, int srcHeight, int dstWidth,
                        int dstHeight, int inChannels, int outChannels, MAPTYPE type);

// Float resampling through a width by height map of source pixel positions (single-threaded).
void getFloat(const float* src, float* dst, const float* map, int srcWidth, int srcHeight,
              int width, int height, int channels);
float* getFloat(const float* src, const float* map, int srcWidth, int srcHeight, int width,
                int height, int channels);

// ---- projection conversions (maps for the target layout that read the source layout) --------
//
// R is an optional 3 by 3 row-major rotation (null for none). NORMALIZED gives fractions of
// the source size, anything else source pixels. The allocating forms return new zero-filled
// arrays that the caller frees with delete[].

// Cube map in a 3 by 2 layout (outWidth * 2 == outHeight * 3) reading an equirectangular image.
void sphere2Cube(float* map, int inWidth, int inHeight, int outWidth, int outHeight, float* R,
                 MAPTYPE type);
float* sphere2Cube(int inWidth, int inHeight, int outWidth, int outHeight, float* R, MAPTYPE type);
// Equirectangular image reading a 3 by 2 cube map.
void cube2Sphere(float* map, int inWidth, int inHeight, int outWidth, int outHeight, float* R,
                 MAPTYPE type);
float* cube2Sphere(int inWidth, int inHeight, int outWidth, int outHeight, float* R, MAPTYPE type);
// Square pyramid layout (outWidth by outWidth) reading an equirectangular image. The allocating
// form holds at least outWidth rows, so a non-square request stays inside the allocation.
void sphere2Pyramid(float* map, int inWidth, int inHeight, int outWidth, int outHeight, float* R,
                    MAPTYPE type);
float* sphere2Pyramid(int inWidth, int inHeight, int outWidth, int outHeight, float* R,
                      MAPTYPE type);
// Equirectangular image reading a square pyramid image.
void pyramid2Sphere(float* map, int inWidth, int inHeight, int outWidth, int outHeight, float* R,
                    MAPTYPE type);
float* pyramid2Sphere(int inWidth, int inHeight, int outWidth, int outHeight, float* R,
                      MAPTYPE type);

// ---- the bilinear rule, shared by the samplers above and the remaps -------------------------

namespace detail {

// One axis of a bilinear sample: the two pixel indices and the weight of the first.
struct Tap {
  int i0, i1;
  float f;
};

// Clamps v to [0, size - 1]; a position that is not a number becomes 0.
inline float clampCoord(float v, int size) {
  const float last = static_cast<float>(size - 1);
  v = v > 0.f ? v : 0.f;
  return v < last ? v : last;
}

// Wraps v into [0, size); a result of size (v a negative multiple of size, or a tiny negative v)
// and a position that is not a number or infinite become 0.
inline float wrapCoord(float v, int size) {
  const float s = static_cast<float>(size);
  if (v < 0.f)
    v = std::fmod(v, s) + s;
  else if (v >= s)
    v = std::fmod(v, s);
  return v < s ? v : 0.f;
}

inline Tap clampTap(float v, int size) {
  v = clampCoord(v, size);
  const int i0 = static_cast<int>(v);
  return {i0, i0 + 1 < size ? i0 + 1 : size - 1, 1.f - v + static_cast<float>(i0)};
}

inline Tap wrapTap(float v, int size) {
  v = wrapCoord(v, size);
  const int i0 = static_cast<int>(v);
  return {i0, i0 + 1 < size ? i0 + 1 : 0, 1.f - v + static_cast<float>(i0)};
}

struct Weights {
  float w00, w01, w10, w11;  // (x0, y0), (x1, y0), (x0, y1), (x1, y1)
};

inline Weights weights(float fx, float fy) {
  const float w00 = fx * fy;
  return {w00, fy - w00, fx - w00, 1.f - fx - fy + w00};
}

inline float mix(float p00, float p01, float p10, float p11, const Weights& w) {
  return ((p00 * w.w00 + p01 * w.w01) + p10 * w.w10) + p11 * w.w11;
}

// Stores a bilinear sum: floats as they are, integers truncated toward zero.
template <typename E>
inline E store(float v) {
  return static_cast<E>(static_cast<int>(v));
}
template <>
inline float store<float>(float v) {
  return v;
}

template <typename E, int cn>
inline void sampleMat(const cv::Mat& src, const Tap& tx, const Tap& ty, cv::Vec<E, cn>& out,
                      int channels) {
  const E* row0 = src.ptr<E>(ty.i0);
  const E* row1 = src.ptr<E>(ty.i1);
  const Weights w = weights(tx.f, ty.f);
  const int n = channels < cn ? channels : cn;
  for (int k = 0; k < n; ++k)
    out[k] = store<E>(mix(static_cast<float>(row0[tx.i0 * cn + k]),
                          static_cast<float>(row0[tx.i1 * cn + k]),
                          static_cast<float>(row1[tx.i0 * cn + k]),
                          static_cast<float>(row1[tx.i1 * cn + k]), w));
}

}  // namespace detail

template <typename T>
void slerp00(const cv::Mat& src, const cv::Vec<float, 2>& pt, T& out, int channels) {
  detail::sampleMat(src, detail::clampTap(pt[0], src.cols), detail::clampTap(pt[1], src.rows), out,
                    channels);
}

template <typename T>
void slerp10(const cv::Mat& src, const cv::Vec<float, 2>& pt, T& out, int channels) {
  detail::sampleMat(src, detail::wrapTap(pt[0], src.cols), detail::clampTap(pt[1], src.rows), out,
                    channels);
}

template <typename T>
void slerp01(const cv::Mat& src, const cv::Vec<float, 2>& pt, T& out, int channels) {
  detail::sampleMat(src, detail::clampTap(pt[0], src.cols), detail::wrapTap(pt[1], src.rows), out,
                    channels);
}

template <typename T>
void slerpNorm00(const cv::Mat& src, cv::Vec<float, 2> pt, T& out, int channels) {
  pt[0] *= static_cast<float>(src.cols);
  pt[1] *= static_cast<float>(src.rows);
  slerp00(src, pt, out, channels);
}

}  // namespace Transform
}  // namespace orv
