/*
 * Tests the raw-buffer samplers and remaps of orv::Transform on interleaved byte and float arrays.
 * slerpColor is checked first on its own: wrapping in x, clamping in y, and how many channels it
 * writes. getImage and getFloat are then checked against it, either on identity maps or pixel by
 * pixel on random maps. The byte sampler truncates while getImage rounds to nearest, so the
 * pixel-by-pixel comparison adds 0.5 before truncating. Death tests pin the text of the
 * channel-count assertions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Transform/Transform.h"

namespace {

using namespace orv::Transform;
using orv::NORMALIZED;
using orv::PIXEL;

// A width by height image of `channels` channels with byte 37 * x + 11 * y + 5 * k.
std::vector<unsigned char> pattern(int width, int height, int channels) {
  // The cast wraps each value modulo 256, so neighbouring columns, rows and channels differ by 37,
  // 11 and 5 while every value stays a byte.
  std::vector<unsigned char> image(size_t(width) * height * channels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < channels; ++k)
        image[(size_t(y) * width + x) * channels + k] = static_cast<unsigned char>(37 * x + 11 * y + 5 * k);
  return image;
}

std::vector<float> identity(int width, int height, orv::MAPTYPE type, int srcWidth, int srcHeight) {
  std::vector<float> map(size_t(width) * height * 2);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Normalised entries divide by the source size minus one, so the last column maps to exactly
      // 1.0. With srcWidth 13, column 12 gives 12 / 12.
      map[2 * (y * width + x)] = type == NORMALIZED ? float(x) / float(srcWidth - 1) : float(x);
      map[2 * (y * width + x) + 1] = type == NORMALIZED ? float(y) / float(srcHeight - 1) : float(y);
    }
  return map;
}

TEST(ColourSampling, WrapsXClampsYAndTruncatesBytes) {
  const unsigned char row[8] = {10, 100, 20, 110, 30, 120, 11, 101};  // 4 by 1, two channels
  float out[2] = {-1, -1};
  // x = 3.5 lies between column 3 (11, 101) and column 0, reached by wrapping (10, 100), which
  // gives 10.5 and 100.5.
  slerpColor(row, 3.5f, 0, out, 4, 1, 2);  // last and first column half and half
  EXPECT_FLOAT_EQ(out[0], 10.5f);
  EXPECT_FLOAT_EQ(out[1], 100.5f);
  // y = -3 clamps to row 0, and x = 2 reads the third pixel, whose first channel is 30.
  slerpColor(row, 2, -3, out, 4, 1, 2);  // row 0 only
  EXPECT_EQ(out[0], 30);
  unsigned char bytes[2] = {0, 0};
  // The byte overload truncates the 10.5 and 100.5 found above rather than rounding them.
  slerpColor(row, 3.5f, 0, bytes, 4, 1, 2, 2);  // halfway between 10 and 11 stores 10
  EXPECT_EQ(bytes[0], 10);
  EXPECT_EQ(bytes[1], 100);

  // A count above the channel count writes the channels; a count of one writes one.
  float three[3] = {-1, -1, -1};
  slerpColor(row, 1, 0, three, 4, 1, 2, 5);
  EXPECT_EQ(three[0], 20);
  EXPECT_EQ(three[1], 110);
  EXPECT_EQ(three[2], -1);
  three[1] = -1;
  slerpColor(row, 1, 0, three, 4, 1, 2, 1);
  EXPECT_EQ(three[1], -1);
}

TEST(ColourSampling, ThroughANormalisedMap) {
  const std::vector<unsigned char> image = pattern(5, 4, 3);
  // A 2 by 1 map: entry (1, 1) addresses the bottom-right pixel exactly.
  const float map[4] = {0, 0, 1, 1};
  float out[3];
  // The 2 and 1 after the source size are the map's size. Map entry (1, 0) holds (1, 1), which
  // NORMALIZED scales to pixel (4, 3), at element (3 * 5 + 4) * 3.
  slerpColor(image.data(), map, 1, 0, out, 5, 4, 2, 1, 3, NORMALIZED);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k], image[(3 * 5 + 4) * 3 + k]);
  unsigned char bytes[3] = {0, 0, 0};
  // With a count of 2 only the first two channels are stored, so bytes[2] keeps its 0.
  slerpColor(image.data(), map, 1, 0, bytes, 5, 4, 2, 1, 3, 2, NORMALIZED);
  EXPECT_EQ(bytes[0], image[(3 * 5 + 4) * 3]);
  EXPECT_EQ(bytes[2], 0);
  // The same point in pixels.
  const float pixels[4] = {0, 0, 4, 3};
  slerpColor(image.data(), pixels, 1, 0, out, 5, 4, 2, 1, 3, 3, PIXEL);
  EXPECT_EQ(out[2], image[(3 * 5 + 4) * 3 + 2]);
}

TEST(RawRemap, IdentityCopiesAndRoundsToNearest) {
  for (int channels : {1, 3, 4}) {
    SCOPED_TRACE(channels);
    const std::vector<unsigned char> src = pattern(13, 7, channels);
    for (orv::MAPTYPE type : {PIXEL, NORMALIZED}) {
      std::vector<float> map = identity(13, 7, type, 13, 7);
      std::unique_ptr<unsigned char[]> dst(getImage(const_cast<unsigned char*>(src.data()), map.data(),
                                                    13, 7, 13, 7, channels, type));
      // Each map entry lands on a whole source pixel, so both map kinds must give an exact byte
      // copy for 1, 3 and 4 channels.
      EXPECT_EQ(std::memcmp(dst.get(), src.data(), src.size()), 0);
    }
  }
  // Halfway between 10 and 11: the remap stores 11 where the byte sampler stores 10.
  unsigned char src[2] = {10, 11};
  float map[2] = {0.5f, 0};
  unsigned char dst[1] = {0};
  getImage(src, dst, map, 2, 1, 1, 1, 1, PIXEL);
  EXPECT_EQ(dst[0], 11);
}

TEST(RawRemap, MatchesThePixelByPixelRuleOnSixWorkers) {
  const int srcW = 17, srcH = 9;
  const std::vector<unsigned char> src = pattern(srcW, srcH, 3);
  for (int dstH : {5, 6, 13}) {  // 5 rows: every row goes to the last worker
    SCOPED_TRACE(dstH);
    const int dstW = 11;
    std::vector<float> map(size_t(dstW) * dstH * 2);
    cv::RNG rng(dstH);
    // Positions from -0.3 to 1.3 fall outside the source on every side, so the x wrap and the y
    // clamp are exercised as well as interior pixels.
    for (float& v : map) v = rng.uniform(-0.3f, 1.3f);
    // The output is prefilled with 77, so a pixel the workers skip is likely to show up as a
    // mismatch.
    std::vector<unsigned char> dst(size_t(dstW) * dstH * 3, 77);
    getImage(const_cast<unsigned char*>(src.data()), dst.data(), map.data(), srcW, srcH, dstW, dstH, 3, NORMALIZED);
    for (int r = 0; r < dstH; ++r)
      for (int c = 0; c < dstW; ++c) {
        float expected[3];
        slerpColor(src.data(), map.data(), float(c), float(r), expected, srcW, srcH, dstW, dstH, 3, NORMALIZED);
        for (int k = 0; k < 3; ++k)
          EXPECT_EQ(dst[(r * dstW + c) * 3 + k], static_cast<unsigned char>(int(expected[k] + 0.5f)));
      }
  }
}

TEST(RawRemap, SeparateChannelCountsWriteOnlyTheCommonChannels) {
  const std::vector<unsigned char> grey = pattern(6, 4, 1);
  std::vector<float> map = identity(6, 4, PIXEL, 6, 4);
  std::vector<unsigned char> dst(6 * 4 * 3, 200);
  // A one-channel source is written into a three-channel output. Only channel 0 of each output
  // pixel is written, so channels 1 and 2 keep the 200 fill.
  getImage(const_cast<unsigned char*>(grey.data()), dst.data(), map.data(), 6, 4, 6, 4, 1, 3, PIXEL);
  for (int p = 0; p < 24; ++p) {
    EXPECT_EQ(dst[3 * p], grey[p]);
    EXPECT_EQ(dst[3 * p + 1], 200);
    EXPECT_EQ(dst[3 * p + 2], 200);
  }
  const std::vector<unsigned char> colour = pattern(6, 4, 4);
  // With 4 channels in and 3 out, the allocating overload drops the fourth channel of each pixel.
  std::unique_ptr<unsigned char[]> fresh(
      getImage(const_cast<unsigned char*>(colour.data()), map.data(), 6, 4, 6, 4, 4, 3, PIXEL));
  for (int p = 0; p < 24; ++p)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(fresh[3 * p + k], colour[4 * p + k]);
}

TEST(RawRemap, FloatResampling) {
  std::vector<float> src(4 * 3 * 3);
  for (size_t i = 0; i < src.size(); ++i) src[i] = float(i);
  const float map[4] = {1.5f, 1, -0.5f, 5};  // two points
  // getFloat interpolates without rounding. Here the source is 4 by 3, the output 2 by 1, and
  // there are 3 channels.
  std::unique_ptr<float[]> dst(getFloat(src.data(), map, 4, 3, 2, 1, 3));
  // (1.5, 1) averages pixels (1, 1) and (2, 1), at flat indices 4 + 1 and 4 + 2. For (-0.5, 5), y
  // clamps to row 2, which starts at index 8, and x = -0.5 falls halfway between column 3 and
  // column 0.
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(dst[k], (src[(4 + 1) * 3 + k] + src[(4 + 2) * 3 + k]) / 2);
    EXPECT_FLOAT_EQ(dst[3 + k], (src[(8 + 3) * 3 + k] + src[8 * 3 + k]) / 2);  // wraps, clamps
  }
}

TEST(RawRemapDeathTest, ChannelCountsAreChecked) {
  unsigned char src[8] = {}, dst[8] = {};
  float map[4] = {};
  // Only 1, 3 or 4 channels are accepted, so 2 aborts with the matched assertion text.
  EXPECT_DEATH(getImage(src, dst, map, 2, 1, 2, 1, 2, PIXEL), "1 == channels \\|\\| 3 == channels \\|\\| 4 == channels");
  // With separate counts, a one-channel source cannot be written into two output channels.
  EXPECT_DEATH(getImage(src, dst, map, 2, 1, 2, 1, 1, 2, PIXEL), "1 == outChannels");
}

}  // namespace
