#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "Dewarp/Dewarp.h"
#include "DewarpTestSupport.h"

namespace {

using orv::Dewarp;
using orv::DewarpInspector;
using orv_test::Buffer;
using orv_test::takeBytes;
using orv_test::takeFloats;

std::vector<unsigned char> randomImage(int W, int H, int C, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> image(static_cast<size_t>(W) * H * C);
  for (unsigned char& v : image) v = static_cast<unsigned char>(rng() & 0xff);
  return image;
}

// The map that reads pixel (c, r) of a W by H picture at output (c, r), or, NORMALIZED,
// (c / W, r / H), the remap's own scale.
std::vector<float> identityMap(int W, int H, orv::MAPTYPE type) {
  std::vector<float> map(static_cast<size_t>(W) * H * 2);
  for (int r = 0; r < H; ++r) {
    for (int c = 0; c < W; ++c) {
      map[2 * (r * W + c)] = type == orv::NORMALIZED ? static_cast<float>(c) / W : c;
      map[2 * (r * W + c) + 1] = type == orv::NORMALIZED ? static_cast<float>(r) / H : r;
    }
  }
  return map;
}

TEST(DewarpRemap, IdentityMapCopiesEveryRowExactly) {
  // Eight workers share the rows: heights below eight give them all to the last one.
  const int W = 37, H = 23;
  for (int C : {1, 3, 4}) {
    const std::vector<unsigned char> src = randomImage(W, H, C, 7 + C);
    for (orv::MAPTYPE type : {orv::PIXEL, orv::NORMALIZED}) {
      const std::vector<float> map = identityMap(W, H, type);
      for (int outH : {1, 5, 8, 9, H}) {
        SCOPED_TRACE(testing::Message() << C << " channels, map type " << type << ", " << outH
                                        << " rows");
        std::vector<unsigned char> dst(static_cast<size_t>(W) * outH * C, 99);
        Dewarp::getImage(src.data(), dst.data(), map.data(), W, H, W, outH, C, type);
        ASSERT_EQ(0, std::memcmp(dst.data(), src.data(), dst.size()));
      }
    }
    const Buffer<unsigned char> copy =
        takeBytes(Dewarp::getImage(src.data(), identityMap(W, H, orv::PIXEL).data(), W, H, W, H, C));
    ASSERT_EQ(0, std::memcmp(copy.get(), src.data(), src.size()));
  }
}

TEST(DewarpRemap, RoundsToTheNearestByteAndSkipsNegativePositions) {
  // A 2 by 2 picture: 30 32 / 200 255.
  const unsigned char src[] = {30, 32, 200, 255};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float map[] = {
      0.25f, 0.75f,  // 30 * 3/16 + 32 * 1/16 + 200 * 9/16 + 255 * 3/16 = 167.9375 -> 168
      0.5f, 0,       // 31 exactly
      0, 0,          // (0, 0), the point no lens sees: the top-left pixel
      -1, 0.5f,      // negative: 0
      0.5f, -0.1f,   // negative: 0
      nan, 0,        // not a number: 0
      1, 1,          // the last pixel exactly
      0.25f, 0,      // 30.5: halves go up, to 31
  };
  std::vector<unsigned char> dst(8, 77);
  Dewarp::getImage(src, dst.data(), map, 2, 2, 8, 1, 1, orv::PIXEL);
  const unsigned char want[] = {168, 31, 30, 0, 0, 0, 255, 31};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dst[i], want[i]) << i;
}

TEST(DewarpRemap, NormalizedPositionsAreScaledByTheSizeItself) {
  // (0.5, 0.5) on a 4 by 4 picture reads pixel (2, 2), not the point 1.5 of a size - 1 scale.
  std::vector<unsigned char> src(16);
  for (int i = 0; i < 16; ++i) src[i] = static_cast<unsigned char>(10 * i);
  const float map[] = {0.5f, 0.5f, 0.25f, 0.75f};
  unsigned char dst[2];
  Dewarp::getImage(src.data(), dst, map, 4, 4, 2, 1, 1, orv::NORMALIZED);
  EXPECT_EQ(dst[0], 100);  // pixel (2, 2)
  EXPECT_EQ(dst[1], 130);  // pixel (1, 3)
}

TEST(DewarpRemap, TapsAtOrBeyondTheBorderReadTheBorder) {
  // Positions whose bilinear neighbour leaves the picture are clamped to it: nothing past the
  // buffer is read (the sanitizer build checks), and the result is the border pixel.
  const int W = 5, H = 3;
  const std::vector<unsigned char> src = randomImage(W, H, 3, 1);
  const float inf = std::numeric_limits<float>::infinity();
  const float map[] = {W - 1, H - 1, W - 0.5f, H - 1, W - 1, H - 0.25f, 1e30f, 1e30f,
                       inf, inf, W - 1, 0.5f};
  std::vector<unsigned char> dst(6 * 3);
  Dewarp::getImage(src.data(), dst.data(), map, W, H, 6, 1, 3, orv::PIXEL);
  const unsigned char* last = &src[((H - 1) * W + W - 1) * 3];
  for (int i = 0; i < 5; ++i) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(dst[i * 3 + k], last[k]) << i << "," << k;
  }
  // Last column, half way between rows 0 and 1.
  for (int k = 0; k < 3; ++k) {
    const float v = 0.5f * src[(W - 1) * 3 + k] + 0.5f * src[(W + W - 1) * 3 + k];
    EXPECT_EQ(dst[15 + k], static_cast<unsigned char>(v + 0.5f)) << k;
  }
}

TEST(DewarpRemap, EachChannelIsRemappedAsItsOwnPlane) {
  // Several channels are blended together; each must come out exactly as that channel alone
  // would, the picture's last pixel included.
  const int W = 19, H = 11, outW = 23, outH = 13;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> pos(-0.5f, 1.0f);
  std::vector<float> map(outW * outH * 2);
  for (size_t i = 0; i < map.size(); i += 2) {
    map[i] = pos(rng) * W;
    map[i + 1] = pos(rng) * H;
  }
  map[0] = W - 1;  // the last pixel, and beyond it
  map[1] = H - 1;
  map[2] = W - 0.3f;
  map[3] = H - 0.6f;
  for (int C : {3, 4}) {
    SCOPED_TRACE(C);
    const std::vector<unsigned char> src = randomImage(W, H, C, 11);
    std::vector<unsigned char> dst(outW * outH * C);
    Dewarp::getImage(src.data(), dst.data(), map.data(), W, H, outW, outH, C, orv::PIXEL);
    for (int k = 0; k < C; ++k) {
      std::vector<unsigned char> plane(W * H), one(outW * outH);
      for (int p = 0; p < W * H; ++p) plane[p] = src[p * C + k];
      Dewarp::getImage(plane.data(), one.data(), map.data(), W, H, outW, outH, 1, orv::PIXEL);
      for (int p = 0; p < outW * outH; ++p) ASSERT_EQ(dst[p * C + k], one[p]) << p << "," << k;
    }
  }
}

TEST(DewarpRemap, SeparateChannelCountsWriteTheCommonChannelsOnly) {
  const int W = 6, H = 4;
  const std::vector<float> map = identityMap(W, H, orv::PIXEL);
  struct Case {
    int in, out;
  };
  for (const Case c : {Case{1, 3}, Case{3, 1}, Case{4, 3}, Case{3, 4}, Case{3, 3}}) {
    SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
    const std::vector<unsigned char> src = randomImage(W, H, c.in, 3);
    std::vector<unsigned char> dst(static_cast<size_t>(W) * H * c.out, 9);
    Dewarp::getImage(src.data(), dst.data(), map.data(), W, H, W, H, c.in, c.out);
    const Buffer<unsigned char> fresh =
        takeBytes(Dewarp::getImage(src.data(), map.data(), W, H, W, H, c.in, c.out));
    const int common = std::min(c.in, c.out);
    for (int p = 0; p < W * H; ++p) {
      for (int k = 0; k < c.out; ++k) {
        const unsigned char want = k < common ? src[p * c.in + k] : 9;
        ASSERT_EQ(dst[p * c.out + k], want) << p << "," << k;
        ASSERT_EQ(fresh[p * c.out + k], k < common ? want : 0) << p << "," << k;
      }
    }
  }
}

TEST(DewarpRemap, LinearPictureThroughALensMapGivesTheRoundedValueAtEachPosition) {
  // A picture whose channels are linear in x and y is reproduced exactly by bilinear sampling,
  // so each output pixel must be the rounded value at the map's position.
  Dewarp d;
  ASSERT_TRUE(d.setOffset(orv_test::kSixLensRig));
  const int inW = 320, inH = 180, W = 120, H = 60;
  d.init(std::vector<int>(6, inW), std::vector<int>(6, inH), W, H, 0);
  std::vector<unsigned char> src(static_cast<size_t>(inW) * inH * 3);
  const auto value = [](int k, double x, double y) {
    return k == 0 ? 0.4 * x + 0.5 * y : k == 1 ? 0.7 * x : 200 - 1.1 * y;
  };
  for (int y = 0; y < inH; ++y) {
    for (int x = 0; x < inW; ++x) {
      for (int k = 0; k < 3; ++k) {
        src[(y * inW + x) * 3 + k] = static_cast<unsigned char>(value(k, x, y));
      }
    }
  }
  // Truncation above makes the picture linear only up to a step; compare with a tolerance of
  // one level.
  for (int lens : {0, 2}) {
    const float* map = d.getMap(lens, orv::PIXEL, 0, 0);
    const Buffer<unsigned char> out =
        takeBytes(Dewarp::getImage(src.data(), map, inW, inH, W, H, 3));
    int seen = 0;
    for (int p = 0; p < W * H; ++p) {
      const float x = map[2 * p], y = map[2 * p + 1];
      if (x == 0 && y == 0) continue;
      ++seen;
      for (int k = 0; k < 3; ++k) {
        ASSERT_NEAR(out[p * 3 + k], value(k, x, y), 1.5) << p << "," << k;
      }
    }
    EXPECT_GT(seen, W * H / 4);
  }
}

TEST(DewarpRemapDeathTest, ChannelCountsAreChecked) {
  unsigned char src[8] = {}, dst[8] = {};
  const float map[2] = {0, 0};
  EXPECT_DEATH(Dewarp::getImage(src, dst, map, 1, 1, 1, 1, 2, orv::PIXEL),
               "1 == channels \\|\\| 3 == channels \\|\\| 4 == channels");
  EXPECT_DEATH(Dewarp::getImage(src, dst, map, 1, 1, 1, 1, 2, 3),
               "1 == inChannels \\|\\| 3 == inChannels \\|\\| 4 == inChannels");
  EXPECT_DEATH(Dewarp::getImage(src, dst, map, 1, 1, 1, 1, 3, 2),
               "1 == outChannels \\|\\| 3 == outChannels \\|\\| 4 == outChannels");
}

TEST(DewarpMask, MarksPositionsStrictlyInsideTheMapsOwnSize) {
  // An 8 by 6 map whose middle block holds positions inside an 8 by 6 picture; the rest holds
  // (0, 0), which the strict test does not mark, and positions on or past the border.
  const int W = 8, H = 6;
  std::vector<float> map(W * H * 2, 0.f);
  for (int r = 0; r < H; ++r) {
    for (int c = 0; c < W; ++c) {
      float* p = &map[2 * (r * W + c)];
      if (r >= 2 && r < 4 && c >= 2 && c < 6) {
        p[0] = c + 0.5f;
        p[1] = r + 0.5f;
      } else if (r == 0 && c == 7) {
        p[0] = W;  // at the width: not inside
        p[1] = 1;
      }
    }
  }
  std::vector<unsigned char> mask(W * H, 7);
  Dewarp::getMask(mask.data(), map.data(), W, H, W, H);
  for (int r = 0; r < H; ++r) {
    for (int c = 0; c < W; ++c) {
      const bool inside = r >= 2 && r < 4 && c >= 2 && c < 6;
      EXPECT_EQ(mask[r * W + c], inside ? 255 : 0) << r << "," << c;
    }
  }
}

TEST(DewarpMask, CoverageOfALensMapStretchedOverAnyMaskSize) {
  // The map is sampled at (c * mapW / maskW, r * mapH / maskH): a mask of the map's size marks
  // exactly the points inside the picture, a finer one the same regions.
  Dewarp d;
  ASSERT_TRUE(d.setOffset(orv_test::kSixLensRig));
  const int W = 64, H = 32;
  // Pixel positions of a picture of the map's own size: scale the lens picture down to it.
  d.init(std::vector<int>(6, W), std::vector<int>(6, H), W, H, 0);
  const float* map = d.getMap(1, orv::PIXEL, 0, 0);
  const Buffer<unsigned char> same = takeBytes(Dewarp::getMask(map, W, H, W, H));
  for (int p = 0; p < W * H; ++p) {
    const bool inside = map[2 * p] > 0 && map[2 * p + 1] > 0;
    ASSERT_EQ(same[p], inside ? 255 : 0) << p;
  }
  for (int maskH : {1, 5, 9, 2 * H}) {  // fewer rows than workers, and a finer mask
    SCOPED_TRACE(maskH);
    const int maskW = 2 * W;
    const Buffer<unsigned char> fine = takeBytes(Dewarp::getMask(map, W, H, maskW, maskH));
    const float sy = static_cast<float>(H) / maskH;
    for (int r = 0; r < maskH; ++r) {
      const float y = r * sy;
      if (y != std::floor(y)) continue;  // rows that fall on map rows
      for (int c = 0; c < maskW; c += 2) {
        ASSERT_EQ(fine[r * maskW + c], same[static_cast<int>(y) * W + c / 2]) << r << "," << c;
      }
    }
  }
}

}  // namespace
