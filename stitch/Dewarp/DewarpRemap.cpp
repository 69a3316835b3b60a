// 8-bit remap of raw images through a lens map, and the coverage mask of a map.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <opencv2/core/hal/intrin.hpp>

#include "Dewarp/Dewarp.h"
#include "Dewarp/DewarpDetail.h"
#include "OrvAssert.h"
#include "Transform/Transform.h"

namespace orv {

namespace {

constexpr int kStripWidth = 32;

// Bilinear taps of one output pixel: the four source pixels and their weights, in the order
// (x0, y0), (x1, y0), (x0, y1), (x1, y1).
struct Taps {
  int x0, x1, y0, y1;
  float w00, w10, w01, w11;
};

// Picture and map of one remap call.
struct RemapJob {
  const unsigned char* src;
  unsigned char* dst;
  const float* map;
  int inWidth, inHeight, outWidth;
  float sx, sy;                 // scale of the map's positions to source pixels
  bool clearSkipped;            // zero the pixels whose position is skipped
};

// Taps of the source position (x, y), which is neither negative nor a number that fails the
// comparison. The taps are clamped to the picture, so a position at or beyond its last row or
// column reads that row or column.
inline Taps tapsAt(float x, float y, int inWidth, int inHeight) {
  const float xc = std::min(x, static_cast<float>(inWidth - 1));
  const float yc = std::min(y, static_cast<float>(inHeight - 1));
  Taps t;
  t.x0 = static_cast<int>(xc);
  t.y0 = static_cast<int>(yc);
  t.x1 = std::min(t.x0 + 1, inWidth - 1);
  t.y1 = std::min(t.y0 + 1, inHeight - 1);
  const float a = 1 - (xc - static_cast<float>(t.x0));
  const float b = 1 - (yc - static_cast<float>(t.y0));
  t.w00 = a * b;
  t.w10 = b - t.w00;
  t.w01 = a - t.w00;
  t.w11 = 1 - a - b + t.w00;
  return t;
}

#if CV_SIMD128
// Four bytes from p as floats (p need not be aligned).
inline cv::v_float32x4 loadFourBytes(const unsigned char* p) {
  unsigned int word;
  std::memcpy(&word, p, sizeof word);
  cv::v_uint16x8 bytes16, unused16;
  cv::v_expand(cv::v_reinterpret_as_u8(cv::v_setall_u32(word)), bytes16, unused16);
  cv::v_uint32x4 bytes32, unused32;
  cv::v_expand(bytes16, bytes32, unused32);
  return cv::v_cvt_f32(cv::v_reinterpret_as_s32(bytes32));
}
#endif

// Writes the first `channels` channels of one output pixel: the weighted sum of its taps in
// the order above, plus 0.5, truncated (the nearest byte, halves up). IC is the source's
// channel count.
template <int IC>
inline void blendPixel(const RemapJob& job, const Taps& t, unsigned char* out, int channels) {
  constexpr int inChannels = IC;
  const size_t stride = static_cast<size_t>(job.inWidth) * inChannels;
  const unsigned char* row0 = job.src + static_cast<size_t>(t.y0) * stride;
  const unsigned char* row1 = job.src + static_cast<size_t>(t.y1) * stride;
  const unsigned char* p00 = row0 + static_cast<size_t>(t.x0) * inChannels;
  const unsigned char* p10 = row0 + static_cast<size_t>(t.x1) * inChannels;
  const unsigned char* p01 = row1 + static_cast<size_t>(t.x0) * inChannels;
  const unsigned char* p11 = row1 + static_cast<size_t>(t.x1) * inChannels;
#if CV_SIMD128
  // Three or four channels at once, with the operations of the scalar sum in the same order.
  // Four bytes are read per tap: for three channels, not at the picture's very last pixel.
  if (IC >= 3 && !(IC == 3 && t.x1 == job.inWidth - 1 && t.y1 == job.inHeight - 1)) {
    const cv::v_float32x4 v = ((loadFourBytes(p00) * cv::v_setall_f32(t.w00) +
                                loadFourBytes(p10) * cv::v_setall_f32(t.w10)) +
                               loadFourBytes(p01) * cv::v_setall_f32(t.w01)) +
                              loadFourBytes(p11) * cv::v_setall_f32(t.w11);
    int rounded[4];
    cv::v_store(rounded, cv::v_trunc(v + cv::v_setall_f32(0.5f)));
    for (int k = 0; k < channels; ++k) out[k] = static_cast<unsigned char>(rounded[k]);
    return;
  }
#endif
  for (int k = 0; k < channels; ++k) {
    const float v = p00[k] * t.w00 + p10[k] * t.w10 + p01[k] * t.w01 + p11[k] * t.w11;
    out[k] = static_cast<unsigned char>(v + 0.5f);
  }
}

// Remaps output rows [first, end). A position that is negative or not a number skips its pixel
// (zeroed when the job says so, else left as it is). IC and OC are the source and destination
// channel counts; the first min(IC, OC) channels are written.
template <int IC, int OC>
void remapRows(const RemapJob& shared, int first, int end) {
  // A copy of its own: the byte stores below may alias anything reached through a reference,
  // which would make the compiler reload every field after each store.
  const RemapJob job = shared;
  constexpr int outChannels = OC;
  constexpr int channels = IC < OC ? IC : OC;
  const int W = job.outWidth;
#if CV_SIMD128
  const cv::v_float32x4 vsx = cv::v_setall_f32(job.sx), vsy = cv::v_setall_f32(job.sy);
  const cv::v_float32x4 zero = cv::v_setzero_f32(), one = cv::v_setall_f32(1.0f);
  const cv::v_float32x4 xLast = cv::v_setall_f32(static_cast<float>(job.inWidth - 1));
  const cv::v_float32x4 yLast = cv::v_setall_f32(static_cast<float>(job.inHeight - 1));
  const cv::v_int32x4 xLastI = cv::v_setall_s32(job.inWidth - 1);
  const cv::v_int32x4 yLastI = cv::v_setall_s32(job.inHeight - 1);
  const cv::v_int32x4 oneI = cv::v_setall_s32(1);
#endif
  // Column strips keep the source taps of neighbouring rows in cache when the map turns the
  // picture (a lens on its side walks down the source columns along an output row).
  for (int strip = 0; strip < W; strip += kStripWidth) {
    const int stripEnd = std::min(strip + kStripWidth, W);
    for (int r = first; r < end; ++r) {
      const float* point = job.map + (static_cast<size_t>(r) * W + strip) * 2;
      unsigned char* out = job.dst + (static_cast<size_t>(r) * W + strip) * outChannels;
      int c = strip;
#if CV_SIMD128
      // The taps of four pixels at once, with the scalar operations of tapsAt.
      for (; c + 4 <= stripEnd; c += 4, point += 8, out += 4 * outChannels) {
        cv::v_float32x4 x, y;
        cv::v_load_deinterleave(point, x, y);
        x = x * vsx;
        y = y * vsy;
        const cv::v_float32x4 valid = (x >= zero) & (y >= zero);  // false for a non-number
        const cv::v_float32x4 xc = cv::v_min(x, xLast), yc = cv::v_min(y, yLast);
        const cv::v_int32x4 x0 = cv::v_trunc(xc), y0 = cv::v_trunc(yc);
        const cv::v_float32x4 a = one - (xc - cv::v_cvt_f32(x0));
        const cv::v_float32x4 b = one - (yc - cv::v_cvt_f32(y0));
        const cv::v_float32x4 w00 = a * b;
        alignas(16) int lane[4], x0s[4], x1s[4], y0s[4], y1s[4];
        alignas(16) float w00s[4], w10s[4], w01s[4], w11s[4];
        cv::v_store_aligned(lane, cv::v_reinterpret_as_s32(valid));
        cv::v_store_aligned(x0s, x0);
        cv::v_store_aligned(y0s, y0);
        cv::v_store_aligned(x1s, cv::v_min(x0 + oneI, xLastI));
        cv::v_store_aligned(y1s, cv::v_min(y0 + oneI, yLastI));
        const cv::v_float32x4 w10 = b - w00, w01 = a - w00, w11 = ((one - a) - b) + w00;
        if (IC == 1) {
          // One channel: the four pixels are blended together, lane by lane as the scalar sum.
          alignas(16) int t00[4] = {0, 0, 0, 0}, t10[4] = {0, 0, 0, 0}, t01[4] = {0, 0, 0, 0},
                          t11[4] = {0, 0, 0, 0};
          for (int l = 0; l < 4; ++l) {
            if (!lane[l]) continue;
            const unsigned char* row0 = job.src + static_cast<size_t>(y0s[l]) * job.inWidth;
            const unsigned char* row1 = job.src + static_cast<size_t>(y1s[l]) * job.inWidth;
            t00[l] = row0[x0s[l]];
            t10[l] = row0[x1s[l]];
            t01[l] = row1[x0s[l]];
            t11[l] = row1[x1s[l]];
          }
          const cv::v_float32x4 v =
              ((cv::v_cvt_f32(cv::v_load_aligned(t00)) * w00 +
                cv::v_cvt_f32(cv::v_load_aligned(t10)) * w10) +
               cv::v_cvt_f32(cv::v_load_aligned(t01)) * w01) +
              cv::v_cvt_f32(cv::v_load_aligned(t11)) * w11;
          alignas(16) int rounded[4];
          cv::v_store_aligned(rounded, cv::v_trunc(v + cv::v_setall_f32(0.5f)));
          for (int l = 0; l < 4; ++l) {
            unsigned char* o = out + l * outChannels;
            if (lane[l]) {
              o[0] = static_cast<unsigned char>(rounded[l]);
            } else if (job.clearSkipped) {
              std::memset(o, 0, outChannels);
            }
          }
          continue;
        }
        cv::v_store_aligned(w00s, w00);
        cv::v_store_aligned(w10s, w10);
        cv::v_store_aligned(w01s, w01);
        cv::v_store_aligned(w11s, w11);
        for (int l = 0; l < 4; ++l) {
          unsigned char* o = out + l * outChannels;
          if (!lane[l]) {
            if (job.clearSkipped) std::memset(o, 0, outChannels);
            continue;
          }
          const Taps t{x0s[l], x1s[l], y0s[l], y1s[l], w00s[l], w10s[l], w01s[l], w11s[l]};
          blendPixel<IC>(job, t, o, channels);
        }
      }
#endif
      for (; c < stripEnd; ++c, point += 2, out += outChannels) {
        const float x = point[0] * job.sx;
        const float y = point[1] * job.sy;
        if (!(x >= 0 && y >= 0)) {
          if (job.clearSkipped) std::memset(out, 0, outChannels);
          continue;
        }
        blendPixel<IC>(job, tapsAt(x, y, job.inWidth, job.inHeight), out, channels);
      }
    }
  }
}

using RowRemapper = void (*)(const RemapJob&, int, int);

// The row remapper for the channel counts, each 1, 3 or 4 (the callers assert it).
template <int IC>
RowRemapper remapperFor(int outChannels) {
  switch (outChannels) {
    case 1: return remapRows<IC, 1>;
    case 3: return remapRows<IC, 3>;
    default: return remapRows<IC, 4>;
  }
}

RowRemapper remapperFor(int inChannels, int outChannels) {
  switch (inChannels) {
    case 1: return remapperFor<1>(outChannels);
    case 3: return remapperFor<3>(outChannels);
    default: return remapperFor<4>(outChannels);
  }
}

}  // namespace

void Dewarp::getImage(const unsigned char* src, unsigned char* dst, const float* map,
                      int inWidth, int inHeight, int outWidth, int outHeight, int channels,
                      MAPTYPE type) {
  ORV_ASSERT(1 == channels || 3 == channels || 4 == channels);
  const float sx = type == NORMALIZED ? static_cast<float>(inWidth) : 1.0f;
  const float sy = type == NORMALIZED ? static_cast<float>(inHeight) : 1.0f;
  const RowRemapper remap = remapperFor(channels, channels);
  // Every pixel is written: skipped ones are zeroed by the worker that owns their row.
  const RemapJob job{src, dst, map, inWidth, inHeight, outWidth, sx, sy, true};
  dewarp_detail::forEachRowBand(outHeight, 8, [&](int first, int end) { remap(job, first, end); });
}

unsigned char* Dewarp::getImage(const unsigned char* src, const float* map, int inWidth,
                                int inHeight, int outWidth, int outHeight, int channels) {
  ORV_ASSERT(1 == channels || 3 == channels || 4 == channels);
  unsigned char* dst = new unsigned char[static_cast<size_t>(outWidth) * outHeight * channels]();
  getImage(src, dst, map, inWidth, inHeight, outWidth, outHeight, channels, PIXEL);
  return dst;
}

void Dewarp::getImage(const unsigned char* src, unsigned char* dst, const float* map,
                      int inWidth, int inHeight, int outWidth, int outHeight, int inChannels,
                      int outChannels) {
  ORV_ASSERT(1 == inChannels || 3 == inChannels || 4 == inChannels);
  ORV_ASSERT(1 == outChannels || 3 == outChannels || 4 == outChannels);
  const RowRemapper remap = remapperFor(inChannels, outChannels);
  const RemapJob job{src, dst, map, inWidth, inHeight, outWidth, 1, 1, false};
  dewarp_detail::forEachRowBand(outHeight, 6, [&](int first, int end) { remap(job, first, end); });
}

unsigned char* Dewarp::getImage(const unsigned char* src, const float* map, int inWidth,
                                int inHeight, int outWidth, int outHeight, int inChannels,
                                int outChannels) {
  ORV_ASSERT(1 == inChannels || 3 == inChannels || 4 == inChannels);
  ORV_ASSERT(1 == outChannels || 3 == outChannels || 4 == outChannels);
  unsigned char* dst =
      new unsigned char[static_cast<size_t>(outWidth) * outHeight * outChannels]();
  getImage(src, dst, map, inWidth, inHeight, outWidth, outHeight, inChannels, outChannels);
  return dst;
}

void Dewarp::getMask(unsigned char* mask, const float* map, int mapWidth, int mapHeight,
                     int maskWidth, int maskHeight) {
  std::memset(mask, 0, static_cast<size_t>(maskWidth) * maskHeight);
  const float sx = static_cast<float>(mapWidth) / static_cast<float>(maskWidth);
  const float sy = static_cast<float>(mapHeight) / static_cast<float>(maskHeight);
  const float w = static_cast<float>(mapWidth);
  const float h = static_cast<float>(mapHeight);
  dewarp_detail::forEachRowBand(maskHeight, 8, [&](int first, int end) {
    for (int r = first; r < end; ++r) {
      unsigned char* out = mask + static_cast<size_t>(r) * maskWidth;
      for (int c = 0; c < maskWidth; ++c) {
        float pos[2] = {-1, -1};
        Transform::slerpFloat(map, static_cast<float>(c) * sx, static_cast<float>(r) * sy, pos,
                              mapWidth, mapHeight, 2);
        // Strict tests: the (0, 0) of a direction no lens sees is not covered.
        if (pos[0] > 0 && pos[0] < w && pos[1] > 0 && pos[1] < h) out[c] = 255;
      }
    }
  });
}

unsigned char* Dewarp::getMask(const float* map, int mapWidth, int mapHeight, int maskWidth,
                               int maskHeight) {
  unsigned char* mask = new unsigned char[static_cast<size_t>(maskWidth) * maskHeight]();
  getMask(mask, map, mapWidth, mapHeight, maskWidth, maskHeight);
  return mask;
}

}  // namespace orv
