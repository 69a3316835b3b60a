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

#if CV_SIMD128
// Four bytes from p as floats.
inline cv::v_float32x4 tap(const unsigned char* p) {
  return cv::v_cvt_f32(cv::v_reinterpret_as_s32(cv::v_load_expand_q(p)));
}
#endif

// Remaps output rows [first, end): bilinear, rounded to the nearest byte (halves up). A position
// that is negative or not a number skips the pixel: zeroed when `clearSkipped`, else left as it
// is. The taps are clamped to the picture, so a position at or beyond its last row or column
// reads that row or column. IC and OC are the source and destination channel counts (0 for
// counts given at run time); the first min(IC, OC) channels are written.
template <int IC, int OC>
void remapRows(const unsigned char* src, unsigned char* dst, const float* map, int inWidth,
               int inHeight, int outWidth, int inChannelsRt, int outChannelsRt, float sx,
               float sy, bool clearSkipped, int first, int end) {
  const int inChannels = IC ? IC : inChannelsRt;
  const int outChannels = OC ? OC : outChannelsRt;
  const int channels = inChannels < outChannels ? inChannels : outChannels;
  const float xLast = static_cast<float>(inWidth - 1);
  const float yLast = static_cast<float>(inHeight - 1);
  const size_t srcStride = static_cast<size_t>(inWidth) * inChannels;
  // Column strips keep the source taps of neighbouring rows in cache when the map turns the
  // picture (a lens on its side walks down the source columns along an output row).
  for (int strip = 0; strip < outWidth; strip += kStripWidth) {
  const int stripEnd = std::min(strip + kStripWidth, outWidth);
  for (int r = first; r < end; ++r) {
    const float* point = map + (static_cast<size_t>(r) * outWidth + strip) * 2;
    unsigned char* out = dst + (static_cast<size_t>(r) * outWidth + strip) * outChannels;
    for (int c = strip; c < stripEnd; ++c, point += 2, out += outChannels) {
      const float x = point[0] * sx;
      const float y = point[1] * sy;
      if (!(x >= 0 && y >= 0)) {
        if (clearSkipped) std::memset(out, 0, outChannels);
        continue;
      }
      const float xc = std::min(x, xLast);
      const float yc = std::min(y, yLast);
      const int x0 = static_cast<int>(xc);
      const int y0 = static_cast<int>(yc);
      const int x1 = std::min(x0 + 1, inWidth - 1);
      const int y1 = std::min(y0 + 1, inHeight - 1);
      const float a = 1 - (xc - static_cast<float>(x0));
      const float b = 1 - (yc - static_cast<float>(y0));
      const float w00 = a * b;
      const float w10 = b - w00;
      const float w01 = a - w00;
      const float w11 = 1 - a - b + w00;
      const unsigned char* row0 = src + static_cast<size_t>(y0) * srcStride;
      const unsigned char* row1 = src + static_cast<size_t>(y1) * srcStride;
      const unsigned char* p00 = row0 + static_cast<size_t>(x0) * inChannels;
      const unsigned char* p10 = row0 + static_cast<size_t>(x1) * inChannels;
      const unsigned char* p01 = row1 + static_cast<size_t>(x0) * inChannels;
      const unsigned char* p11 = row1 + static_cast<size_t>(x1) * inChannels;
#if CV_SIMD128
      // Three or four channels at once, in the same order of operations as the scalar sum. Four
      // bytes are read per tap: for three channels not at the picture's very last pixel.
      if (IC >= 3 && !(IC == 3 && x1 == inWidth - 1 && y1 == inHeight - 1)) {
        const cv::v_float32x4 v =
            ((tap(p00) * cv::v_setall_f32(w00) + tap(p10) * cv::v_setall_f32(w10)) +
             tap(p01) * cv::v_setall_f32(w01)) +
            tap(p11) * cv::v_setall_f32(w11);
        int rounded[4];
        cv::v_store(rounded, cv::v_trunc(v + cv::v_setall_f32(0.5f)));
        for (int k = 0; k < channels; ++k) out[k] = static_cast<unsigned char>(rounded[k]);
        continue;
      }
#endif
      for (int k = 0; k < channels; ++k) {
        const float v = p00[k] * w00 + p10[k] * w10 + p01[k] * w01 + p11[k] * w11;
        out[k] = static_cast<unsigned char>(v + 0.5f);
      }
    }
  }
  }
}

using RowRemapper = void (*)(const unsigned char*, unsigned char*, const float*, int, int, int,
                             int, int, float, float, bool, int, int);

// The row remapper specialised for the channel counts (1, 3 or 4 each).
template <int IC>
RowRemapper remapperFor(int outChannels) {
  switch (outChannels) {
    case 1: return remapRows<IC, 1>;
    case 3: return remapRows<IC, 3>;
    case 4: return remapRows<IC, 4>;
  }
  return remapRows<IC, 0>;
}

RowRemapper remapperFor(int inChannels, int outChannels) {
  switch (inChannels) {
    case 1: return remapperFor<1>(outChannels);
    case 3: return remapperFor<3>(outChannels);
    case 4: return remapperFor<4>(outChannels);
  }
  return remapRows<0, 0>;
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
  dewarp_detail::forEachRowBand(outHeight, 8, [&](int first, int end) {
    remap(src, dst, map, inWidth, inHeight, outWidth, channels, channels, sx, sy, true, first,
          end);
  });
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
  dewarp_detail::forEachRowBand(outHeight, 6, [&](int first, int end) {
    remap(src, dst, map, inWidth, inHeight, outWidth, inChannels, outChannels, 1, 1, false, first,
          end);
  });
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
