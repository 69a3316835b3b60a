#include "Transform/Transform.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>

#include "OrvAssert.h"
#include "PlaneEquation.h"
#include "WorkerGroup.h"
#include "angles.h"

namespace orv {
namespace Transform {

using detail::clampTap;
using detail::mix;
using detail::store;
using detail::Tap;
using detail::Weights;
using detail::weights;
using detail::wrapTap;

// ---- rotations ---------------------------------------------------------------------------

void mul(float* A, float* B) {
  float a[9];
  std::memcpy(a, A, sizeof a);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      A[3 * r + c] = (a[3 * r] * B[c] + a[3 * r + 1] * B[3 + c]) + a[3 * r + 2] * B[6 + c];
}

namespace {

enum class Axis { X, Y, Z };

void rotate(float angle, float* R, Axis axis) {
  const float t = std::fmod(angle, 360.f) * 0.017453292f;
  const float s = std::sin(t);
  const float c = std::cos(t);
  float E[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  switch (axis) {
    case Axis::X:
      E[4] = c, E[5] = -s, E[7] = s, E[8] = c;
      break;
    case Axis::Y:
      E[0] = c, E[2] = s, E[6] = -s, E[8] = c;
      break;
    case Axis::Z:
      E[0] = c, E[1] = -s, E[3] = s, E[4] = c;
      break;
  }
  mul(R, E);
}

}  // namespace

void rotRoll(float angle, float* R) { rotate(angle, R, Axis::X); }
void rotPitch(float angle, float* R) { rotate(angle, R, Axis::Y); }
void rotYaw(float angle, float* R) { rotate(angle, R, Axis::Z); }

// ---- samplers ------------------------------------------------------------------------------

void slerpMap2(const cv::Mat& map, const cv::Vec<float, 2>& pt, cv::Vec<float, 2>& out) {
  slerp10(map, pt, out, 2);
}

void slerpMap3(const cv::Mat& map, const cv::Vec<float, 2>& pt, cv::Vec<float, 3>& out) {
  slerp10(map, pt, out, 3);
}

void slerpMaxUchar00(const cv::Mat& src, const cv::Vec<float, 2>& pt, unsigned char& out) {
  const Tap tx = clampTap(pt[0], src.cols);
  const Tap ty = clampTap(pt[1], src.rows);
  const unsigned char* row0 = src.ptr<unsigned char>(ty.i0);
  const unsigned char* row1 = src.ptr<unsigned char>(ty.i1);
  out = std::max(std::max(row0[tx.i0], row0[tx.i1]), std::max(row1[tx.i0], row1[tx.i1]));
}

namespace {

// x wraps, y clamped, on an interleaved buffer of `channels` channels; writes n values.
template <typename In, typename Out>
inline void sampleRaw(const In* data, float x, float y, Out* out, int width, int height,
                      int channels, int n) {
  const Tap tx = wrapTap(x, width);
  const Tap ty = clampTap(y, height);
  const Weights w = weights(tx.f, ty.f);
  const size_t rowLength = static_cast<size_t>(width) * channels;
  const In* row0 = data + ty.i0 * rowLength;
  const In* row1 = data + ty.i1 * rowLength;
  const int c0 = tx.i0 * channels;
  const int c1 = tx.i1 * channels;
  for (int k = 0; k < n; ++k)
    out[k] = store<Out>(mix(static_cast<float>(row0[c0 + k]), static_cast<float>(row0[c1 + k]),
                            static_cast<float>(row1[c0 + k]), static_cast<float>(row1[c1 + k]), w));
}

template <typename Out>
inline void sampleThroughMap(const unsigned char* src, const float* map, float x, float y, Out* out,
                             int srcWidth, int srcHeight, int mapWidth, int mapHeight,
                             int channels, int n, MAPTYPE type) {
  float uv[2];
  sampleRaw(map, x, y, uv, mapWidth, mapHeight, 2, 2);
  if (type == NORMALIZED) {
    uv[0] *= static_cast<float>(srcWidth - 1);
    uv[1] *= static_cast<float>(srcHeight - 1);
  }
  sampleRaw(src, uv[0], uv[1], out, srcWidth, srcHeight, channels, n);
}

}  // namespace

void slerpFloat(const float* data, float x, float y, float* out, int width, int height,
                int channels) {
  sampleRaw(data, x, y, out, width, height, channels, channels);
}

void slerpColor(const unsigned char* src, float x, float y, float* out, int width, int height,
                int channels) {
  sampleRaw(src, x, y, out, width, height, channels, channels);
}

void slerpColor(const unsigned char* src, float x, float y, float* out, int width, int height,
                int channels, int count) {
  sampleRaw(src, x, y, out, width, height, channels, std::min(count, channels));
}

void slerpColor(const unsigned char* src, float x, float y, unsigned char* out, int width,
                int height, int channels, int count) {
  sampleRaw(src, x, y, out, width, height, channels, std::min(count, channels));
}

void slerpColor(const unsigned char* src, const float* map, float x, float y, float* out,
                int srcWidth, int srcHeight, int mapWidth, int mapHeight, int channels,
                MAPTYPE type) {
  sampleThroughMap(src, map, x, y, out, srcWidth, srcHeight, mapWidth, mapHeight, channels,
                   channels, type);
}

void slerpColor(const unsigned char* src, const float* map, float x, float y, float* out,
                int srcWidth, int srcHeight, int mapWidth, int mapHeight, int channels, int count,
                MAPTYPE type) {
  sampleThroughMap(src, map, x, y, out, srcWidth, srcHeight, mapWidth, mapHeight, channels,
                   std::min(count, channels), type);
}

void slerpColor(const unsigned char* src, const float* map, float x, float y, unsigned char* out,
                int srcWidth, int srcHeight, int mapWidth, int mapHeight, int channels, int count,
                MAPTYPE type) {
  sampleThroughMap(src, map, x, y, out, srcWidth, srcHeight, mapWidth, mapHeight, channels,
                   std::min(count, channels), type);
}

// ---- threaded remapping of cv::Mat ---------------------------------------------------------

namespace {

// Where the remap reads its source: the image, its size and, for normalised positions, the
// scale from [0, 1] to pixel centres. rows[y] is source row y for y < height, and rows[height]
// repeats the last row, so that the lower tap row of y0 is always rows[y0 + 1].
struct Source {
  const unsigned char* const* rows;
  int width, height;
  float scaleX, scaleY;
};

#if CV_SIMD128
// Clamps four coordinates to [0, last]; not-a-number becomes 0, as in detail::clampCoord.
inline cv::v_float32x4 clampLanes(cv::v_float32x4 v, const cv::v_float32x4& zero,
                                  const cv::v_float32x4& last) {
#if !CV_SSE2
  v = cv::v_select(v == v, v, zero);  // SSE's max already returns its second operand for NaN
#endif
  return cv::v_min(cv::v_max(v, zero), last);
}

// Both rows' pair words of four lanes in one vector: lanes 0-3 from r0, lanes 4-7 from r1.
template <typename E>
inline cv::v_uint16x8 loadHalfWords(const E* const* r0, const E* const* r1, const int* base,
                                    int byteOffset, int pixelBytes) {
  uint16_t w[8];
  for (int l = 0; l < 4; ++l) {
    std::memcpy(&w[l], reinterpret_cast<const unsigned char*>(r0[l]) + base[l] * pixelBytes + byteOffset, 2);
    std::memcpy(&w[4 + l], reinterpret_cast<const unsigned char*>(r1[l]) + base[l] * pixelBytes + byteOffset, 2);
  }
  return cv::v_uint16x8(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}

// Splits eight 16-bit words into their low and high bytes as floats: lanes 0-3 into lo0/hi0,
// lanes 4-7 into lo1/hi1.
inline void splitBytes(const cv::v_uint16x8& w, cv::v_float32x4& lo0, cv::v_float32x4& lo1,
                       cv::v_float32x4& hi0, cv::v_float32x4& hi1) {
  cv::v_uint32x4 a, b;
  cv::v_expand(w & cv::v_setall_u16(0xff), a, b);
  lo0 = cv::v_cvt_f32(cv::v_reinterpret_as_s32(a));
  lo1 = cv::v_cvt_f32(cv::v_reinterpret_as_s32(b));
  cv::v_expand(w >> 8, a, b);
  hi0 = cv::v_cvt_f32(cv::v_reinterpret_as_s32(a));
  hi1 = cv::v_cvt_f32(cv::v_reinterpret_as_s32(b));
}

// Gathers, for four lanes, the CN channels of the four taps as floats: p00 and p01 from the
// upper rows r0 at columns x0 and x1, p10 and p11 from the lower rows r1.
template <typename E, int CN>
struct PairGather {
  static constexpr bool kPaired = false;
  static void load(const E* const* r0, const E* const* r1, const int* x0, const int* x1,
                   cv::v_float32x4* p00, cv::v_float32x4* p01, cv::v_float32x4* p10,
                   cv::v_float32x4* p11) {
    for (int k = 0; k < CN; ++k) {
      p00[k] = cv::v_float32x4(float(r0[0][x0[0] * CN + k]), float(r0[1][x0[1] * CN + k]),
                               float(r0[2][x0[2] * CN + k]), float(r0[3][x0[3] * CN + k]));
      p01[k] = cv::v_float32x4(float(r0[0][x1[0] * CN + k]), float(r0[1][x1[1] * CN + k]),
                               float(r0[2][x1[2] * CN + k]), float(r0[3][x1[3] * CN + k]));
      p10[k] = cv::v_float32x4(float(r1[0][x0[0] * CN + k]), float(r1[1][x0[1] * CN + k]),
                               float(r1[2][x0[2] * CN + k]), float(r1[3][x0[3] * CN + k]));
      p11[k] = cv::v_float32x4(float(r1[0][x1[0] * CN + k]), float(r1[1][x1[1] * CN + k]),
                               float(r1[2][x1[2] * CN + k]), float(r1[3][x1[3] * CN + k]));
    }
  }
};

// The 8- and 16-bit kinds read both pixels of a pair with one load: the pair starts at column
// base = min(x0, W - 2), so it always lies inside the row, and x1 = base + 1 (see sampleRow).
template <>
struct PairGather<unsigned char, 1> {
  static constexpr bool kPaired = true;
  static void load(const unsigned char* const* r0, const unsigned char* const* r1, const int* base,
                   const int*, cv::v_float32x4* p00, cv::v_float32x4* p01, cv::v_float32x4* p10,
                   cv::v_float32x4* p11) {
    splitBytes(loadHalfWords(r0, r1, base, 0, 1), p00[0], p10[0], p01[0], p11[0]);
  }
};

template <>
struct PairGather<unsigned char, 2> {
  static constexpr bool kPaired = true;
  static void load(const unsigned char* const* r0, const unsigned char* const* r1, const int* base,
                   const int*, cv::v_float32x4* p00, cv::v_float32x4* p01, cv::v_float32x4* p10,
                   cv::v_float32x4* p11) {
    splitBytes(loadHalfWords(r0, r1, base, 0, 2), p00[0], p10[0], p00[1], p10[1]);
    splitBytes(loadHalfWords(r0, r1, base, 2, 2), p01[0], p11[0], p01[1], p11[1]);
  }
};

template <>
struct PairGather<unsigned char, 3> {
  static constexpr bool kPaired = true;
  static void load(const unsigned char* const* r0, const unsigned char* const* r1, const int* base,
                   const int*, cv::v_float32x4* p00, cv::v_float32x4* p01, cv::v_float32x4* p10,
                   cv::v_float32x4* p11) {
    // Bytes 0-1: c0 c1 of x0; 2-3: c2 of x0, c0 of x1; 4-5: c1 c2 of x1.
    splitBytes(loadHalfWords(r0, r1, base, 0, 3), p00[0], p10[0], p00[1], p10[1]);
    splitBytes(loadHalfWords(r0, r1, base, 2, 3), p00[2], p10[2], p01[0], p11[0]);
    splitBytes(loadHalfWords(r0, r1, base, 4, 3), p01[1], p11[1], p01[2], p11[2]);
  }
};

template <>
struct PairGather<unsigned short, 1> {
  static constexpr bool kPaired = true;
  static void load(const unsigned short* const* r0, const unsigned short* const* r1, const int* base,
                   const int*, cv::v_float32x4* p00, cv::v_float32x4* p01, cv::v_float32x4* p10,
                   cv::v_float32x4* p11) {
    const cv::v_uint16x8 first = loadHalfWords(r0, r1, base, 0, 2);
    const cv::v_uint16x8 second = loadHalfWords(r0, r1, base, 2, 2);
    cv::v_uint32x4 a, b;
    cv::v_expand(first, a, b);
    p00[0] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(a)), p10[0] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(b));
    cv::v_expand(second, a, b);
    p01[0] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(a)), p11[0] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(b));
  }
};

// Writes four pixels: values truncated toward zero (floats as they are), only the selected ones
// when MASKED.
template <typename E, int CN, bool MASKED>
inline void storeLanes(E* out, const unsigned char* selected, const cv::v_float32x4* v) {
  constexpr bool kBytes = std::is_same<E, unsigned char>::value;
  if constexpr (!MASKED && kBytes && CN == 1) {
    const cv::v_int32x4 t = cv::v_trunc(v[0]);
    const cv::v_uint8x16 bytes = cv::v_pack_u(cv::v_pack(t, t), cv::v_pack(t, t));
    const uint32_t four = cv::v_reinterpret_as_u32(bytes).get0();
    std::memcpy(out, &four, 4);
  } else if constexpr (!MASKED && kBytes && CN == 3) {
    // One word per pixel, c0 | c1 << 8 | c2 << 16; the first three pixels are stored as whole
    // words (each overwriting the next pixel's first byte, written right after), the last as
    // three bytes, so nothing beyond the four pixels is touched.
    const cv::v_uint32x4 w = cv::v_reinterpret_as_u32(cv::v_trunc(v[0])) |
                             (cv::v_reinterpret_as_u32(cv::v_trunc(v[1])) << 8) |
                             (cv::v_reinterpret_as_u32(cv::v_trunc(v[2])) << 16);
    uint32_t words[4];
    cv::v_store(words, w);
    std::memcpy(out, &words[0], 4);
    std::memcpy(out + 3, &words[1], 4);
    std::memcpy(out + 6, &words[2], 4);
    std::memcpy(out + 9, &words[3], 3);
  } else {
    for (int k = 0; k < CN; ++k) {
      if constexpr (std::is_same<E, float>::value) {
        float lanes[4];
        cv::v_store(lanes, v[k]);
        for (int l = 0; l < 4; ++l)
          if (!MASKED || selected[l]) out[l * CN + k] = lanes[l];
      } else {
        int lanes[4];
        cv::v_store(lanes, cv::v_trunc(v[k]));
        for (int l = 0; l < 4; ++l)
          if (!MASKED || selected[l]) out[l * CN + k] = static_cast<E>(lanes[l]);
      }
    }
  }
}
#endif

// Workers take bands of kBandRows rows and visit each band in tiles of kTileColumns columns, so
// that the source pixels a tile reads stay in the first-level cache (a remap walks the source
// along curves). The order of the visits does not change any result.
constexpr int kBandRows = 16;
constexpr int kTileColumns = 256;
// How far ahead the source lines of a pixel are prefetched: a remap walks the source along
// curves, which the hardware prefetcher does not follow.
constexpr int kPrefetchPixels = 32;

// Samples the source at the positions pos[2j], pos[2j + 1] of one output row (both axes
// clamped) and writes the pixels, only where `selected` is non-zero when MASKED.
template <typename E, int CN, bool MASKED>
void sampleRow(const Source& source, const float* pos, E* out, const unsigned char* selected,
               int begin, int end, const float* nextPos) {
  // Local copies: stores through `out` may alias `source` as far as the compiler knows.
  const unsigned char* const* const rows = source.rows;
  const int srcWidth = source.width, srcHeight = source.height;
  const float sx = source.scaleX, sy = source.scaleY;
  const auto row = [rows](int y) { return reinterpret_cast<const E*>(rows[y]); };
  int j = begin;
#if CV_SIMD128
  // Four pixels at a time, with the float operations of the scalar rule in the same order.
  using Gather = PairGather<E, CN>;
  const bool simd = !Gather::kPaired || srcWidth >= 2;
  const cv::v_float32x4 zero = cv::v_setzero_f32(), one = cv::v_setall_f32(1.f);
  const cv::v_float32x4 lastX = cv::v_setall_f32(static_cast<float>(srcWidth - 1));
  const cv::v_float32x4 lastY = cv::v_setall_f32(static_cast<float>(srcHeight - 1));
  const cv::v_int32x4 lastXi = cv::v_setall_s32(srcWidth - 1);
  const cv::v_int32x4 lastPair = cv::v_setall_s32(srcWidth - 2);
  const cv::v_int32x4 onei = cv::v_setall_s32(1);
  const cv::v_float32x4 scaleX = cv::v_setall_f32(sx), scaleY = cv::v_setall_f32(sy);
  for (; simd && j + 4 <= end; j += 4) {
    if (MASKED && !(selected[j] | selected[j + 1] | selected[j + 2] | selected[j + 3])) continue;
    if (((j - begin) & 7) == 0) {
      if (nextPos) __builtin_prefetch(nextPos + 2 * j);
      if (j + kPrefetchPixels < end) {
        // The source lines that the pixel kPrefetchPixels ahead will read.
        const float* ahead = pos + 2 * (j + kPrefetchPixels);
        const int px = static_cast<int>(detail::clampCoord(ahead[0] * sx, srcWidth));
        const int py = static_cast<int>(detail::clampCoord(ahead[1] * sy, srcHeight));
        __builtin_prefetch(row(py) + px * CN);
        __builtin_prefetch(row(py + 1) + px * CN);
      }
    }
    cv::v_float32x4 x, y;
    cv::v_load_deinterleave(pos + 2 * j, x, y);
    x = clampLanes(x * scaleX, zero, lastX);
    y = clampLanes(y * scaleY, zero, lastY);
    const cv::v_int32x4 x0 = cv::v_trunc(x), y0 = cv::v_trunc(y);
    // Paired gathers read columns (base, base + 1) with base = min(x0, W - 2). Only where x0 is
    // the last column does base differ: there x = W - 1, so fx = (1 - x) + base is 0 and all the
    // weight goes to column base + 1 = x0, while the rule weighs x0 by fx = 1 and x1 = x0 by 0.
    // Both sums add the same non-zero terms in the same order plus exact zeros, so the results
    // are identical for the integer kinds.
    const cv::v_int32x4 left = Gather::kPaired ? cv::v_min(x0, lastPair) : x0;
    const cv::v_float32x4 fx = (one - x) + cv::v_cvt_f32(left);
    const cv::v_float32x4 fy = (one - y) + cv::v_cvt_f32(y0);
    const cv::v_float32x4 w00 = fx * fy;
    const cv::v_float32x4 w01 = fy - w00, w10 = fx - w00, w11 = ((one - fx) - fy) + w00;

    int ileft[4], iright[4], iy0[4];
    cv::v_store(iy0, y0);
    cv::v_store(ileft, left);
    if (!Gather::kPaired) cv::v_store(iright, cv::v_min(x0 + onei, lastXi));
    // The lower row of y0 is rows[y0 + 1]: the table repeats the last row.
    const E* r0[4] = {row(iy0[0]), row(iy0[1]), row(iy0[2]), row(iy0[3])};
    const E* r1[4] = {row(iy0[0] + 1), row(iy0[1] + 1), row(iy0[2] + 1), row(iy0[3] + 1)};
    cv::v_float32x4 p00[CN], p01[CN], p10[CN], p11[CN], v[CN];
    Gather::load(r0, r1, ileft, iright, p00, p01, p10, p11);
    for (int k = 0; k < CN; ++k) v[k] = ((p00[k] * w00 + p01[k] * w01) + p10[k] * w10) + p11[k] * w11;
    storeLanes<E, CN, MASKED>(out + j * CN, MASKED ? selected + j : nullptr, v);
  }
#endif
  for (; j < end; ++j) {
    if (MASKED && !selected[j]) continue;
    const Tap tx = clampTap(pos[2 * j] * sx, srcWidth);
    const Tap ty = clampTap(pos[2 * j + 1] * sy, srcHeight);
    const Weights w = weights(tx.f, ty.f);
    const E* row0 = row(ty.i0);
    const E* row1 = row(ty.i1);
    const int c0 = tx.i0 * CN, c1 = tx.i1 * CN;
    for (int k = 0; k < CN; ++k)
      out[j * CN + k] = store<E>(mix(static_cast<float>(row0[c0 + k]), static_cast<float>(row0[c1 + k]),
                                     static_cast<float>(row1[c0 + k]), static_cast<float>(row1[c1 + k]), w));
  }
}

// Bilinear samples of the map rows map0 (upper) and map1 (lower, weight 1 - fy) at the
// precomputed columns of output columns [begin, end), both channels, into pos[2j], pos[2j + 1].
inline void interpolateMapRow(const float* map0, const float* map1, float fy, const int* x0,
                              const int* x1, const float* fx, int begin, int end, float* pos) {
  int j = begin;
#if CV_SIMD128
  const cv::v_float32x4 one = cv::v_setall_f32(1.f), fyv = cv::v_setall_f32(fy);
  for (; j + 4 <= end; j += 4) {
    const cv::v_float32x4 fxv = cv::v_load(fx + j);
    const cv::v_float32x4 w00 = fxv * fyv;
    const cv::v_float32x4 w01 = fyv - w00, w10 = fxv - w00, w11 = ((one - fxv) - fyv) + w00;
    float pairs[4][8];  // per tap: (x, y) of the four lanes
    for (int l = 0; l < 4; ++l) {
      std::memcpy(&pairs[0][2 * l], map0 + x0[j + l], 2 * sizeof(float));
      std::memcpy(&pairs[1][2 * l], map0 + x1[j + l], 2 * sizeof(float));
      std::memcpy(&pairs[2][2 * l], map1 + x0[j + l], 2 * sizeof(float));
      std::memcpy(&pairs[3][2 * l], map1 + x1[j + l], 2 * sizeof(float));
    }
    cv::v_float32x4 x[4], y[4];
    for (int t = 0; t < 4; ++t) cv::v_load_deinterleave(pairs[t], x[t], y[t]);
    cv::v_store_interleave(pos + 2 * j, ((x[0] * w00 + x[1] * w01) + x[2] * w10) + x[3] * w11,
                           ((y[0] * w00 + y[1] * w01) + y[2] * w10) + y[3] * w11);
  }
#endif
  for (; j < end; ++j) {
    const Weights w = weights(fx[j], fy);
    pos[2 * j] = mix(map0[x0[j]], map0[x1[j]], map1[x0[j]], map1[x1[j]], w);
    pos[2 * j + 1] = mix(map0[x0[j] + 1], map0[x1[j] + 1], map1[x0[j] + 1], map1[x1[j] + 1], w);
  }
}

// One worker: remaps bands of kBandRows rows of dst taken from `nextBand` until none is left.
// For output pixel (i, j) the map is sampled with both axes clamped at (j * sx, i * sy); when
// the map has dst's size that position is exactly (j, i), whose bilinear sample is the map
// entry itself, so the map row is used as it is. Otherwise the row of positions is
// interpolated first. NORM scales positions by the source size (the lens-map rule). E is the channel
// type, CN the channel count.
template <typename E, int CN, bool NORM, bool MASKED, bool SAME_SIZE>
void remapRows(const Source& source, cv::Mat& dst, const cv::Mat& map, const cv::Mat& mask,
               std::atomic<int>& nextBand) {
  const int width = dst.cols;
  const int mapWidth = map.cols, mapHeight = map.rows;
  const float sx = static_cast<float>(mapWidth) / static_cast<float>(width);
  const float sy = static_cast<float>(mapHeight) / static_cast<float>(dst.rows);

  // The map columns of the output columns are the same on every row.
  std::vector<int> mapX0, mapX1;  // float offsets of the two map columns of each output column
  std::vector<float> mapFx;       // the weight of the first
  std::vector<float> positions;   // one tile row of interpolated positions, indexed by column
  if (!SAME_SIZE) {
    mapX0.resize(width), mapX1.resize(width), mapFx.resize(width);
    positions.resize(2 * static_cast<size_t>(width));
    for (int j = 0; j < width; ++j) {
      const Tap t = clampTap(static_cast<float>(j) * sx, mapWidth);
      mapX0[j] = 2 * t.i0, mapX1[j] = 2 * t.i1, mapFx[j] = t.f;
    }
  }

  for (;;) {
    const int band = nextBand.fetch_add(kBandRows, std::memory_order_relaxed);
    if (band >= dst.rows) break;
    const int bandEnd = std::min(band + kBandRows, dst.rows);
    for (int c0 = 0; c0 < width; c0 += kTileColumns) {
      const int c1 = std::min(c0 + kTileColumns, width);
      for (int i = band; i < bandEnd; ++i) {
        const float* pos;
        const float* nextPos = nullptr;
        if (SAME_SIZE) {
          pos = map.ptr<float>(i);
          if (i + 1 < bandEnd) nextPos = map.ptr<float>(i + 1);
        } else {
          const Tap ty = clampTap(static_cast<float>(i) * sy, mapHeight);
          interpolateMapRow(map.ptr<float>(ty.i0), map.ptr<float>(ty.i1), ty.f, mapX0.data(),
                            mapX1.data(), mapFx.data(), c0, c1, positions.data());
          pos = positions.data();
        }
        sampleRow<E, CN, MASKED>(source, pos, dst.ptr<E>(i), MASKED ? mask.ptr<unsigned char>(i) : nullptr,
                                 c0, c1, nextPos);
      }
    }
  }
}

using RowRoutine = void (*)(const Source&, cv::Mat&, const cv::Mat&, const cv::Mat&, std::atomic<int>&);

template <typename E, int CN, bool NORM, bool MASKED>
RowRoutine routineFor(bool sameSize) {
  return sameSize ? &remapRows<E, CN, NORM, MASKED, true> : &remapRows<E, CN, NORM, MASKED, false>;
}

// The routine for a source type, or null when the form does not support it.
template <bool NORM, bool MASKED>
RowRoutine chooseRoutine(int type, bool sameSize) {
  switch (type) {
    case CV_8UC1:
      return routineFor<unsigned char, 1, NORM, MASKED>(sameSize);
    case CV_8UC2:
      return routineFor<unsigned char, 2, NORM, MASKED>(sameSize);
    case CV_8UC3:
      if (!NORM && MASKED) return nullptr;
      return routineFor<unsigned char, 3, NORM, MASKED>(sameSize);
    case CV_16UC1:
      return routineFor<unsigned short, 1, NORM, MASKED>(sameSize);
    case CV_32FC1:
      if (NORM) return nullptr;
      return routineFor<float, 1, false, MASKED>(sameSize);
    case CV_32FC2:
      if (NORM) return nullptr;
      return routineFor<float, 2, false, MASKED>(sameSize);
    default:
      return nullptr;
  }
}

template <bool NORM, bool MASKED>
void remap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, const cv::Mat& mask, int threads) {
  const bool sameSize = map.cols == dst.cols && map.rows == dst.rows;
  const RowRoutine routine = chooseRoutine<NORM, MASKED>(src.type(), sameSize);
  if (!routine) throw "not supported type";
  ORV_ASSERT(threads >= 1);
  ORV_ASSERT(dst.type() == src.type());
  ORV_ASSERT(map.type() == CV_32FC2 && !map.empty());
  ORV_ASSERT(!src.empty());
  if (MASKED) ORV_ASSERT(mask.type() == CV_8UC1 && mask.rows >= dst.rows && mask.cols >= dst.cols);

  std::vector<const unsigned char*> srcRows(static_cast<size_t>(src.rows) + 1);
  for (int y = 0; y < src.rows; ++y) srcRows[y] = src.ptr(y);
  srcRows[src.rows] = srcRows[src.rows - 1];
  const Source source{srcRows.data(), src.cols, src.rows,
                      NORM ? static_cast<float>(src.cols) : 1.f,
                      NORM ? static_cast<float>(src.rows) : 1.f};

  // The workers take bands of rows from a shared counter, so a worker that the system holds
  // back does not hold up the whole call; which worker computes a row changes nothing.
  std::atomic<int> nextBand{0};
  inner::WorkerGroup workers;
  for (int k = 0; k < threads; ++k) workers.run([&] { routine(source, dst, map, mask, nextBand); });
  workers.join();
}

}  // namespace

void getImage(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, int threads) {
  remap<false, false>(src, dst, map, cv::Mat(), threads);
}

void getImage(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, const cv::Mat& mask,
              int threads) {
  remap<false, true>(src, dst, map, mask, threads);
}

void getImageNorm(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, int threads) {
  remap<true, false>(src, dst, map, cv::Mat(), threads);
}

void getImageNorm(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, const cv::Mat& mask,
                  int threads) {
  remap<true, true>(src, dst, map, mask, threads);
}

// ---- raw-buffer remapping --------------------------------------------------------------------

void mapMerge(float* a, float* b, float* out, int width, int height, int bWidth, int bHeight) {
  ORV_ASSERT(a && b && out && out != b);
  ORV_ASSERT(width >= 0 && height >= 0 && bWidth >= 1 && bHeight >= 1);
  const size_t count = static_cast<size_t>(width) * height;
  for (size_t idx = 0; idx < count; ++idx) {
    const float x = a[2 * idx], y = a[2 * idx + 1];
    sampleRaw(b, x, y, out + 2 * idx, bWidth, bHeight, 2, 2);
  }
}

float* mapMerge(float* a, float* b, int width, int height, int bWidth, int bHeight) {
  ORV_ASSERT(width >= 0 && height >= 0);
  float* out = new float[static_cast<size_t>(width) * height * 2]();
  mapMerge(a, b, out, width, height, bWidth, bHeight);
  return out;
}

namespace {

constexpr int kRawWorkers = 6;

// Splits dst rows over six workers; the last one also takes the remainder.
template <typename Body>
void onRawWorkers(int dstHeight, const Body& body) {
  const int step = dstHeight / kRawWorkers;
  std::vector<std::thread> workers;
  workers.reserve(kRawWorkers);
  for (int t = 0; t < kRawWorkers; ++t) {
    const int begin = t * step, end = t == kRawWorkers - 1 ? dstHeight : begin + step;
    workers.emplace_back(body, begin, end);
  }
  for (std::thread& worker : workers) worker.join();
}

void remapRaw(const unsigned char* src, unsigned char* dst, const float* map, int srcWidth,
              int srcHeight, int dstWidth, int dstHeight, int inChannels, int outChannels,
              MAPTYPE type) {
  ORV_ASSERT(src && dst && map);
  ORV_ASSERT(srcWidth >= 1 && srcHeight >= 1 && dstWidth >= 0 && dstHeight >= 0);
  const int n = std::min(inChannels, outChannels);
  onRawWorkers(dstHeight, [=](int begin, int end) {
    std::vector<float> scratch(n);
    for (int r = begin; r < end; ++r) {
      unsigned char* out = dst + static_cast<size_t>(r) * dstWidth * outChannels;
      for (int c = 0; c < dstWidth; ++c, out += outChannels) {
        sampleThroughMap(src, map, static_cast<float>(c), static_cast<float>(r), scratch.data(),
                         srcWidth, srcHeight, dstWidth, dstHeight, inChannels, n, type);
        for (int k = 0; k < n; ++k)
          out[k] = static_cast<unsigned char>(static_cast<int>(scratch[k] + 0.5f));
      }
    }
  });
}

}  // namespace

void getImage(unsigned char* src, unsigned char* dst, float* map, int srcWidth, int srcHeight,
              int dstWidth, int dstHeight, int channels, MAPTYPE type) {
  ORV_ASSERT(1 == channels || 3 == channels || 4 == channels);
  ORV_ASSERT(dst && dstWidth >= 0 && dstHeight >= 0);
  std::memset(dst, 0, static_cast<size_t>(dstWidth) * dstHeight * channels);
  remapRaw(src, dst, map, srcWidth, srcHeight, dstWidth, dstHeight, channels, channels, type);
}

unsigned char* getImage(unsigned char* src, float* map, int srcWidth, int srcHeight, int dstWidth,
                        int dstHeight, int channels, MAPTYPE type) {
  ORV_ASSERT(1 == channels || 3 == channels || 4 == channels);
  ORV_ASSERT(dstWidth >= 0 && dstHeight >= 0);
  unsigned char* dst = new unsigned char[static_cast<size_t>(dstWidth) * dstHeight * channels]();
  getImage(src, dst, map, srcWidth, srcHeight, dstWidth, dstHeight, channels, type);
  return dst;
}

void getImage(unsigned char* src, unsigned char* dst, float* map, int srcWidth, int srcHeight,
              int dstWidth, int dstHeight, int inChannels, int outChannels, MAPTYPE type) {
  ORV_ASSERT(1 == inChannels || 3 == inChannels || 4 == inChannels);
  ORV_ASSERT(1 == outChannels || 3 == outChannels || 4 == outChannels);
  remapRaw(src, dst, map, srcWidth, srcHeight, dstWidth, dstHeight, inChannels, outChannels, type);
}

unsigned char* getImage(unsigned char* src, float* map, int srcWidth, int srcHeight, int dstWidth,
                        int dstHeight, int inChannels, int outChannels, MAPTYPE type) {
  ORV_ASSERT(1 == inChannels || 3 == inChannels || 4 == inChannels);
  ORV_ASSERT(1 == outChannels || 3 == outChannels || 4 == outChannels);
  ORV_ASSERT(dstWidth >= 0 && dstHeight >= 0);
  unsigned char* dst = new unsigned char[static_cast<size_t>(dstWidth) * dstHeight * outChannels]();
  remapRaw(src, dst, map, srcWidth, srcHeight, dstWidth, dstHeight, inChannels, outChannels, type);
  return dst;
}

void getFloat(const float* src, float* dst, const float* map, int srcWidth, int srcHeight,
              int width, int height, int channels) {
  ORV_ASSERT(src && dst && map && channels >= 1);
  ORV_ASSERT(srcWidth >= 1 && srcHeight >= 1 && width >= 0 && height >= 0);
  const size_t count = static_cast<size_t>(width) * height;
  for (size_t idx = 0; idx < count; ++idx)
    sampleRaw(src, map[2 * idx], map[2 * idx + 1], dst + idx * channels, srcWidth, srcHeight,
              channels, channels);
}

float* getFloat(const float* src, const float* map, int srcWidth, int srcHeight, int width,
                int height, int channels) {
  ORV_ASSERT(width >= 0 && height >= 0 && channels >= 1);
  float* dst = new float[static_cast<size_t>(width) * height * channels]();
  getFloat(src, dst, map, srcWidth, srcHeight, width, height, channels);
  return dst;
}

// ---- projection conversions -------------------------------------------------------------------

namespace {

// A copy of R, or the identity when R is null.
struct Rotation {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  explicit Rotation(const float* R) {
    if (R) std::memcpy(m, R, sizeof m);
  }
  void apply(const float* v, float* d) const {
    for (int r = 0; r < 3; ++r) d[r] = (m[3 * r] * v[0] + m[3 * r + 1] * v[1]) + m[3 * r + 2] * v[2];
  }
};

inline float length(const float* d) { return std::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]); }

// Equirectangular fractions of a direction: lon 0 at +x growing toward -y, lat 0 at +z.
inline void sphereFractions(const float* d, float& lon, float& lat) {
  const float l = length(d);
  lon = std::atan2(-d[1] / l, d[0] / l) / kTwoPiF;
  if (lon < 0.f) lon += 1.f;
  lat = std::acos(d[2] / l) / kPiF;
}

constexpr float kCubeOverscan = 1.01f;

}  // namespace

void sphere2Cube(float* map, int inWidth, int inHeight, int outWidth, int outHeight, float* R,
                 MAPTYPE type) {
  ORV_ASSERT(outWidth * 2 == outHeight * 3);
  ORV_ASSERT(map || outWidth == 0);
  const Rotation rotation(R);
  const int face = outWidth / 3;
  const float lonOffset = 0.5f / static_cast<float>(inWidth - 1);
  const float latOffset = 0.5f / static_cast<float>(inHeight - 1);
  for (int faceRow = 0; faceRow < 2; ++faceRow) {
    for (int faceCol = 0; faceCol < 3; ++faceCol) {
      for (int r = 0; r < face; ++r) {
        float* out = map + 2 * (static_cast<size_t>(faceRow * face + r) * outWidth + faceCol * face);
        for (int c = 0; c < face; ++c, out += 2) {
          float a = (static_cast<float>(c) + 0.5f) / static_cast<float>(face);
          float b = (static_cast<float>(r) + 0.5f) / static_cast<float>(face);
          a = (a - 0.5f) * kCubeOverscan + 0.5f;
          b = (b - 0.5f) * kCubeOverscan + 0.5f;
          float v[3];
          switch (faceRow * 3 + faceCol) {
            case 0: v[0] = a - 0.5f, v[1] = 0.5f, v[2] = 0.5f - b; break;         // top left, +y
            case 1: v[0] = 0.5f - a, v[1] = -0.5f, v[2] = 0.5f - b; break;        // top middle, -y
            case 2: v[0] = 0.5f - b, v[1] = a - 0.5f, v[2] = 0.5f; break;         // top right, +z
            case 3: v[0] = b - 0.5f, v[1] = a - 0.5f, v[2] = -0.5f; break;        // bottom left, -z
            case 4: v[0] = -0.5f, v[1] = a - 0.5f, v[2] = 0.5f - b; break;        // bottom middle, -x
            default: v[0] = 0.5f, v[1] = 0.5f - a, v[2] = 0.5f - b; break;        // bottom right, +x
          }
          float d[3];
          rotation.apply(v, d);
          float lon, lat;
          sphereFractions(d, lon, lat);
          lon -= lonOffset;
          if (lon < 0.f) lon += 1.f;
          lat -= latOffset;
          if (lat < 0.f) lat = 0.f;
          if (type == NORMALIZED) {
            out[0] = lon, out[1] = lat;
          } else {
            out[0] = static_cast<float>(inWidth) * lon, out[1] = static_cast<float>(inHeight) * lat;
          }
        }
      }
    }
  }
}

float* sphere2Cube(int inWidth, int inHeight, int outWidth, int outHeight, float* R, MAPTYPE type) {
  ORV_ASSERT(outWidth >= 0 && outHeight >= 0);
  float* map = new float[static_cast<size_t>(outWidth) * outHeight * 2]();
  sphere2Cube(map, inWidth, inHeight, outWidth, outHeight, R, type);
  return map;
}

void cube2Sphere(float* map, int inWidth, int inHeight, int outWidth, int outHeight, float* R,
                 MAPTYPE type) {
  ORV_ASSERT(0 == inWidth % 3);
  ORV_ASSERT(0 == inHeight % 2);
  const int cubeWidth = inWidth / 3, cubeHeight = inHeight / 2;
  ORV_ASSERT(cubeWidth == cubeHeight);
  ORV_ASSERT(map || static_cast<size_t>(outWidth) * outHeight == 0);
  static const float ceof = 1.f / kCubeOverscan;
  const Rotation rotation(R);
  const float F = static_cast<float>(cubeWidth);
  // A face-local coordinate s in [0, 2], shrunk about the face centre, at pixel centres.
  const auto g = [F](float s, float offset) { return F * ((s / 2.f - 0.5f) * ceof + 0.5f) + offset - 0.5f; };
  for (int i = 0; i < outHeight; ++i) {
    const float polar = (static_cast<float>(i) + 0.5f) * kPiF / static_cast<float>(outHeight);
    float* out = map + 2 * static_cast<size_t>(i) * outWidth;
    for (int j = 0; j < outWidth; ++j, out += 2) {
      const float azimuth = kTwoPiF - (static_cast<float>(j) + 0.5f) * kTwoPiF / static_cast<float>(outWidth);
      const float v[3] = {std::cos(azimuth) * std::sin(polar), std::sin(azimuth) * std::sin(polar),
                          std::cos(polar)};
      float d[3];
      rotation.apply(v, d);
      const float l = length(d);
      const float x = d[0] / l, y = d[1] / l, z = d[2] / l;
      const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
      float u, w;
      if (ax <= ay && ay >= az) {
        if (y > 0.f) {
          u = g(x / y + 1.f, 0.f), w = g(1.f - z / y, 0.f);        // top left
        } else {
          u = g(1.f - x / -y, F), w = g(1.f - z / -y, 0.f);        // top middle
        }
      } else if (!(ax <= az && ay <= az)) {
        if (x < 0.f) {
          u = g(y / -x + 1.f, F), w = g(1.f - z / -x, F);          // bottom middle
        } else {
          u = g(1.f - y / x, 2.f * F), w = g(1.f - z / x, F);      // bottom right
        }
      } else if (z > 0.f) {
        u = g(y / z + 1.f, 2.f * F), w = g(1.f - x / z, 0.f);      // top right
      } else {
        u = g(y / -z + 1.f, 0.f), w = g(x / -z + 1.f, F);          // bottom left
      }
      if (type == NORMALIZED) {
        u /= static_cast<float>(inWidth);
        w /= static_cast<float>(inHeight);
      }
      out[0] = u, out[1] = w;
    }
  }
}

float* cube2Sphere(int inWidth, int inHeight, int outWidth, int outHeight, float* R, MAPTYPE type) {
  ORV_ASSERT(outWidth >= 0 && outHeight >= 0);
  float* map = new float[static_cast<size_t>(outWidth) * outHeight * 2]();
  cube2Sphere(map, inWidth, inHeight, outWidth, outHeight, R, type);
  return map;
}

namespace {

// The pyramid: a square base in the plane x = m (about -1) with corners P1 (top), P2 (left),
// P3 (right), P4 (bottom) as seen in the layout, and the apex A on +x.
struct Pyramid {
  float P1[3], P2[3], P3[3], P4[3];
  float A[3] = {0.5f, 0.f, 0.f};
  explicit Pyramid(float m)
      : P1{m, 0.f, 1.f}, P2{m, -1.f, 0.f}, P3{m, 1.f, 0.f}, P4{m, 0.f, -1.f} {}
};

}  // namespace

void sphere2Pyramid(float* map, int inWidth, int inHeight, int outWidth, int /*outHeight*/,
                    float* R, MAPTYPE type) {
  ORV_ASSERT(map || outWidth == 0);
  const float m = static_cast<float>(-1.0 / std::tan(90.0 * 3.14159265358979323846 / 360.0));
  const Pyramid p(m);
  const PlaneEquation plane;
  float topLeft[4], topRight[4], bottomLeft[4], bottomRight[4];
  plane.getEquation(p.P1, p.P2, p.A, topLeft);
  plane.getEquation(p.P1, p.P3, p.A, topRight);
  plane.getEquation(p.P2, p.P4, p.A, bottomLeft);
  plane.getEquation(p.P3, p.P4, p.A, bottomRight);
  const Rotation rotation(R);
  const int W = outWidth, half = W / 2;
  const float s = 2.f / static_cast<float>(W - 1);
  for (int r = 0; r < W; ++r) {
    float* out = map + 2 * static_cast<size_t>(r) * W;
    const float sr = s * static_cast<float>(r);
    for (int c = 0; c < W; ++c, out += 2) {
      const float sc = s * static_cast<float>(c);
      // The base point, unless the pixel lies in a corner triangle of a side face.
      float v[3] = {m, sc - 1.f, 1.f - sr};
      const float* side = nullptr;
      if (r < half && c < half) {
        if (r < half - c) side = topLeft, v[1] = -sr, v[2] = sc;
      } else if (r < half) {
        if (r < c - half) side = topRight, v[1] = sr, v[2] = 2.f - sc;
      } else if (c < half) {
        if (half + c < r) side = bottomLeft, v[1] = sr - 2.f, v[2] = -sc;
      } else {
        if (3 * W / 2 - c < r) side = bottomRight, v[1] = 2.f - sr, v[2] = sc - 2.f;
      }
      if (side) plane.getX(v[0], v[1], v[2], side);
      float d[3];
      rotation.apply(v, d);
      float lon, lat;
      sphereFractions(d, lon, lat);
      if (type == NORMALIZED) {
        out[0] = lon, out[1] = lat;
      } else {
        out[0] = static_cast<float>(inWidth - 1) * lon, out[1] = static_cast<float>(inHeight - 1) * lat;
      }
    }
  }
}

float* sphere2Pyramid(int inWidth, int inHeight, int outWidth, int outHeight, float* R,
                      MAPTYPE type) {
  ORV_ASSERT(outWidth >= 0 && outHeight >= 0);
  // The filler writes outWidth rows whatever outHeight says.
  const size_t rows = static_cast<size_t>(std::max(outWidth, outHeight));
  float* map = new float[static_cast<size_t>(outWidth) * rows * 2]();
  sphere2Pyramid(map, inWidth, inHeight, outWidth, outHeight, R, type);
  return map;
}

void pyramid2Sphere(float* map, int inWidth, int inHeight, int outWidth, int outHeight, float* R,
                    MAPTYPE type) {
  ORV_ASSERT(inWidth == inHeight);
  ORV_ASSERT(map || static_cast<size_t>(outWidth) * outHeight == 0);
  const float m = -1.f / std::tan(kPiF / 4.f);
  const Pyramid p(m);
  const float O[3] = {0.f, 0.f, 0.f};
  const PlaneEquation plane;
  float E[8][4], F1[4], F2[4], F3[4], F4[4];
  plane.getEquation(O, p.P1, p.P2, E[0]);
  plane.getEquation(O, p.P2, p.P4, E[1]);
  plane.getEquation(O, p.P3, p.P4, E[2]);
  plane.getEquation(O, p.P1, p.P3, E[3]);
  plane.getEquation(O, p.P1, p.A, E[4]);
  plane.getEquation(O, p.P2, p.A, E[5]);
  plane.getEquation(O, p.P3, p.A, E[6]);
  plane.getEquation(O, p.P4, p.A, E[7]);
  plane.getEquation(p.P1, p.P2, p.A, F1);
  plane.getEquation(p.P2, p.P4, p.A, F2);
  plane.getEquation(p.P3, p.P4, p.A, F3);
  plane.getEquation(p.P1, p.P3, p.A, F4);
  const Rotation rotation(R);
  for (int i = 0; i < outHeight; ++i) {
    const float polar = static_cast<float>(i) * kPiF / static_cast<float>(outHeight);
    float* out = map + 2 * static_cast<size_t>(i) * outWidth;
    for (int j = 0; j < outWidth; ++j, out += 2) {
      const float azimuth = kTwoPiF - static_cast<float>(j) * kTwoPiF / static_cast<float>(outWidth);
      const float v[3] = {std::cos(azimuth) * std::sin(polar), std::sin(azimuth) * std::sin(polar),
                          std::cos(polar)};
      float d[3];
      rotation.apply(v, d);
      const float l = length(d);
      float x = d[0] / l, y = d[1] / l, z = d[2] / l;
      float e[8];
      for (int k = 0; k < 8; ++k) e[k] = plane.getValue(x, y, z, E[k]);
      float u, w;
      if (e[0] <= 0.f && e[1] <= 0.f && e[2] >= 0.f && e[3] >= 0.f) {
        const float yb = y * m / x, zb = z * m / x;
        u = (yb + 1.f) / 2.f, w = (1.f - zb) / 2.f;
      } else if (e[0] >= 0.f && e[4] <= 0.f && e[5] >= 0.f) {
        plane.getXYZFromVector(x, y, z, F1);
        u = z / 2.f, w = -y / 2.f;
      } else if (e[3] <= 0.f && e[4] >= 0.f && e[6] <= 0.f) {
        plane.getXYZFromVector(x, y, z, F4);
        u = (2.f - z) / 2.f, w = y / 2.f;
      } else if (e[1] >= 0.f && e[5] <= 0.f && e[7] >= 0.f) {
        plane.getXYZFromVector(x, y, z, F2);
        u = -z / 2.f, w = (y + 2.f) / 2.f;
      } else if (e[2] <= 0.f && e[6] >= 0.f && e[7] <= 0.f) {
        plane.getXYZFromVector(x, y, z, F3);
        u = (z + 2.f) / 2.f, w = (2.f - y) / 2.f;
      } else {
        continue;  // no face: the element keeps its value
      }
      if (type != NORMALIZED) {
        u *= static_cast<float>(inWidth - 1);
        w *= static_cast<float>(inHeight - 1);
      }
      out[0] = u, out[1] = w;
    }
  }
}

float* pyramid2Sphere(int inWidth, int inHeight, int outWidth, int outHeight, float* R,
                      MAPTYPE type) {
  ORV_ASSERT(outWidth >= 0 && outHeight >= 0);
  float* map = new float[static_cast<size_t>(outWidth) * outHeight * 2]();
  pyramid2Sphere(map, inWidth, inHeight, outWidth, outHeight, R, type);
  return map;
}

}  // namespace Transform
}  // namespace orv
