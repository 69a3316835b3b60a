/*
 * Tests the cv::Mat remaps getImage and getImageNorm against a literal per-pixel reference built
 * from the slerp00 and slerpNorm00 samplers. Each test makes a seeded random source, map and mask,
 * runs the reference and the library call into identically filled outputs, and compares them byte
 * for byte, row by row. A map whose size differs from the output is stretched over it on both
 * sides, and an optional 8-bit mask limits which output pixels are written. Further tests cover
 * thread counts, 16-bit values, non-finite positions, unsupported types, aborts on caller errors,
 * and map composition by mapMerge.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Transform/Transform.h"

namespace {

using namespace orv::Transform;
using Pt = cv::Vec<float, 2>;

// The remap written out literally, pixel by pixel, from the samplers.
template <typename E, int CN>
void referenceRemap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, bool norm, const cv::Mat& mask) {
  // The map is stretched over the output: output pixel (j, i) reads the map at (j * sx, i * sy).
  // For a 2 by 2 map over a 4 by 4 output, sx is 0.5, so column 3 reads map x 1.5.
  const float sx = float(map.cols) / float(dst.cols), sy = float(map.rows) / float(dst.rows);
  for (int i = 0; i < dst.rows; ++i)
    for (int j = 0; j < dst.cols; ++j) {
      // A zero mask byte leaves the output pixel as it was. A mask larger than dst is read only in
      // its top-left, dst-sized part.
      if (!mask.empty() && !mask.at<unsigned char>(i, j)) continue;
      Pt q;
      // The map position is itself interpolated as a two-channel sample before the source is
      // sampled at it.
      slerp00(map, Pt(float(j) * sx, float(i) * sy), q, 2);
      cv::Vec<E, CN> out;
      if (norm)
        slerpNorm00(src, q, out, CN);
      else
        slerp00(src, q, out, CN);
      dst.at<cv::Vec<E, CN>>(i, j) = out;
    }
}

void reference(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, bool norm, const cv::Mat& mask = cv::Mat()) {
  switch (src.type()) {
    case CV_8UC1: return referenceRemap<uchar, 1>(src, dst, map, norm, mask);
    case CV_8UC2: return referenceRemap<uchar, 2>(src, dst, map, norm, mask);
    case CV_8UC3: return referenceRemap<uchar, 3>(src, dst, map, norm, mask);
    case CV_16UC1: return referenceRemap<ushort, 1>(src, dst, map, norm, mask);
    case CV_32FC1: return referenceRemap<float, 1>(src, dst, map, norm, mask);
    case CV_32FC2: return referenceRemap<float, 2>(src, dst, map, norm, mask);
  }
  // Reached only for a type missing from the switch. FAIL records a fatal failure and returns from
  // this function, leaving dst untouched.
  FAIL() << "no reference for type " << src.type();
}

cv::Mat randomImage(int rows, int cols, int type, unsigned seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(seed);
  // The ranges fill each depth: -1000 to 1000 for float, 0 to 65535 for 16-bit and 0 to 255 for
  // bytes, with the upper bounds exclusive.
  if (CV_MAT_DEPTH(type) == CV_32F)
    rng.fill(m, cv::RNG::UNIFORM, -1000, 1000);
  else if (CV_MAT_DEPTH(type) == CV_16U)
    rng.fill(m, cv::RNG::UNIFORM, 0, 65536);
  else
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// Positions spread over and a little beyond the source, in pixels or fractions.
cv::Mat randomMap(int rows, int cols, const cv::Size& src, bool norm, unsigned seed) {
  cv::Mat map(rows, cols, CV_32FC2);
  cv::RNG rng(seed);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      // Positions run from -0.15 to 1.15, so some fall beyond each edge. The pixel form scales by
      // width - 1, so 1.0 is the last column.
      const float u = rng.uniform(-0.15f, 1.15f), v = rng.uniform(-0.15f, 1.15f);
      map.at<Pt>(i, j) = norm ? Pt(u, v) : Pt(u * (src.width - 1), v * (src.height - 1));
    }
  return map;
}

// index / size, the normalised position of pixel index, as a fraction that scales back to the
// index exactly. Not every fraction does in float, so identity tests pick their sizes.
float exactFraction(int index, int size) {
  const float f = float(index) / float(size);
  // This catches a size whose quotient does not multiply back exactly, which would turn an
  // identity test into an interpolation.
  EXPECT_EQ(f * float(size), float(index));
  return f;
}

cv::Mat identityMap(const cv::Size& size, bool norm) {
  cv::Mat map(size, CV_32FC2);
  for (int i = 0; i < size.height; ++i)
    for (int j = 0; j < size.width; ++j)
      map.at<Pt>(i, j) = norm ? Pt(exactFraction(j, size.width), exactFraction(i, size.height))
                              : Pt(float(j), float(i));
  return map;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  // The comparison goes row by row because a Mat may have padding between rows; only cols *
  // elemSize bytes of each row count.
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int i = 0; i < a.rows; ++i)
    if (std::memcmp(a.ptr(i), b.ptr(i), a.cols * a.elemSize()) != 0) return false;
  return true;
}

// These are the types the pixel form accepts. The normalised list drops both float types, which
// throw there instead.
const int kPixelTypes[] = {CV_8UC1, CV_8UC2, CV_8UC3, CV_16UC1, CV_32FC1, CV_32FC2};
const int kNormTypes[] = {CV_8UC1, CV_8UC2, CV_8UC3, CV_16UC1};

std::string typeName(int type) { return cv::typeToString(type); }

TEST(Remap, IdentityMapCopiesEveryType) {
  const cv::Size size(33, 17);  // 2^k + 1: exact fractions; odd widths leave a tail after groups of four
  for (bool norm : {false, true}) {
    const cv::Mat map = identityMap(size, norm);
    for (int type : norm ? std::vector<int>(std::begin(kNormTypes), std::end(kNormTypes))
                         : std::vector<int>(std::begin(kPixelTypes), std::end(kPixelTypes))) {
      SCOPED_TRACE(typeName(type) + (norm ? " normalised" : " pixels"));
      const cv::Mat src = randomImage(size.height, size.width, type, 7);
      cv::Mat dst(size, type, cv::Scalar::all(0));
      if (norm)
        getImageNorm(src, dst, map, 3);
      else
        getImage(src, dst, map, 3);
      EXPECT_TRUE(same(dst, src));
      // An all-ones mask writes every pixel, so the masked form must also reproduce the source
      // exactly.
      const cv::Mat everywhere(size, CV_8UC1, cv::Scalar(1));
      cv::Mat masked(size, type, cv::Scalar::all(0));
      if (type == CV_8UC3 && !norm) continue;  // no masked pixel form for three channels
      if (norm)
        getImageNorm(src, masked, map, everywhere, 2);
      else
        getImage(src, masked, map, everywhere, 2);
      EXPECT_TRUE(same(masked, src));
    }
  }
}

TEST(Remap, MatchesThePixelByPixelRule) {
  const cv::Size srcSize(41, 27);
  const cv::Size dstSizes[] = {{29, 17}, {64, 9}, {5, 3}, {1, 1}, {531, 37}};  // the last spans several tiles
  for (bool norm : {false, true})
    for (int type : kPixelTypes) {
      // The normalised form does not take float images, so they are skipped here.
      if (norm && CV_MAT_DEPTH(type) == CV_32F) continue;
      const cv::Mat src = randomImage(srcSize.height, srcSize.width, type, 11);
      for (const cv::Size& dstSize : dstSizes) {
        // A map of the output's size and a smaller one that is stretched over it.
        for (const cv::Size& mapSize : {dstSize, cv::Size(std::max(1, dstSize.width / 3), std::max(1, dstSize.height / 2) + 1)}) {
          SCOPED_TRACE(typeName(type) + (norm ? " normalised, dst " : " pixels, dst ") +
                       std::to_string(dstSize.width) + "x" + std::to_string(dstSize.height) + ", map " +
                       std::to_string(mapSize.width) + "x" + std::to_string(mapSize.height));
          const cv::Mat map = randomMap(mapSize.height, mapSize.width, srcSize, norm, 3);
          cv::Mat expected(dstSize, type, cv::Scalar::all(0)), got(dstSize, type, cv::Scalar::all(0));
          reference(src, expected, map, norm);
          if (norm)
            getImageNorm(src, got, map, 4);
          else
            getImage(src, got, map, 4);
          EXPECT_TRUE(same(got, expected));

          if (!norm && type == CV_8UC3) continue;  // no masked pixel form for three channels
          // The comparison gives 255 where the random byte exceeds 90 and 0 elsewhere, so about
          // two thirds of the pixels get written.
          const cv::Mat mask = randomImage(dstSize.height, dstSize.width, CV_8UC1, 8) > 90;
          // Both masked outputs start from the same random image, so the pixels the mask skips
          // must still hold their old values.
          cv::Mat expectedMasked = randomImage(dstSize.height, dstSize.width, type, 12), gotMasked = expectedMasked.clone();
          reference(src, expectedMasked, map, norm, mask);
          if (norm)
            getImageNorm(src, gotMasked, map, mask, 3);
          else
            getImage(src, gotMasked, map, mask, 3);
          EXPECT_TRUE(same(gotMasked, expectedMasked));
        }
      }
    }
}

TEST(Remap, SameResultForAnyThreadCount) {
  const cv::Mat src = randomImage(50, 60, CV_8UC3, 5);
  // A 13 by 21 normalised map is stretched over a 31 by 47 output, so the stretch path runs under
  // every thread count.
  const cv::Mat map = randomMap(13, 21, src.size(), true, 9);
  const cv::Mat mask = randomImage(31, 47, CV_8UC1, 4) > 128;
  cv::Mat first(31, 47, CV_8UC3, cv::Scalar::all(0)), firstMasked = first.clone();
  // One thread gives the baseline. Any split of the rows among workers must reproduce it byte for
  // byte.
  getImageNorm(src, first, map, 1);
  getImageNorm(src, firstMasked, map, mask, 1);
  for (int threads : {2, 3, 8, 16, 40}) {  // 40 workers for 31 rows
    SCOPED_TRACE(threads);
    cv::Mat dst(31, 47, CV_8UC3, cv::Scalar::all(0)), masked = dst.clone();
    getImageNorm(src, dst, map, threads);
    getImageNorm(src, masked, map, mask, threads);
    EXPECT_TRUE(same(dst, first));
    EXPECT_TRUE(same(masked, firstMasked));
  }
}

TEST(Remap, MaskSelectsPixelsAndLeavesTheRest) {
  for (int type : {CV_8UC1, CV_8UC2, CV_16UC1, CV_32FC1, CV_32FC2}) {
    SCOPED_TRACE(typeName(type));
    const cv::Mat src = randomImage(20, 30, type, 1);
    const cv::Mat map = randomMap(20, 30, src.size(), false, 2);
    const cv::Mat before = randomImage(20, 30, type, 3);
    // A mask larger than the output is read at the output's rows and columns.
    const cv::Mat mask = randomImage(24, 33, CV_8UC1, 6) > 100;
    cv::Mat expected = before.clone(), got = before.clone();
    ASSERT_EQ(mask.type(), CV_8UC1);
    reference(src, expected, map, false, mask);
    getImage(src, got, map, mask, 3);
    EXPECT_TRUE(same(got, expected));

    got = before.clone();
    // An all-zero mask must write nothing at all.
    getImage(src, got, map, cv::Mat::zeros(20, 30, CV_8UC1), 2);
    EXPECT_TRUE(same(got, before));
  }
}

TEST(Remap, StretchedMapReadsItsOwnPositions) {
  // A 2 by 2 map over a 4 by 4 output: columns 0..3 read map positions 0, 0.5, 1 and 1.5 (clamped to 1).
  cv::Mat map(2, 2, CV_32FC2);
  map.at<Pt>(0, 0) = Pt(0, 0);
  map.at<Pt>(0, 1) = Pt(8, 0);
  map.at<Pt>(1, 0) = Pt(0, 0);
  map.at<Pt>(1, 1) = Pt(8, 0);
  cv::Mat src(1, 9, CV_32FC1);
  for (int x = 0; x < 9; ++x) src.at<float>(0, x) = float(x);
  cv::Mat dst(4, 4, CV_32FC1, cv::Scalar(-1));
  // Column 1 reads halfway between map x values 0 and 8, so it gets 4. Column 3 reads 1.5, which
  // clamps to the last map column and gives 8, not the 4 a wrap to map column 0 would give.
  getImage(src, dst, map, 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(dst.at<float>(i, 0), 0);
    EXPECT_EQ(dst.at<float>(i, 1), 4);
    EXPECT_EQ(dst.at<float>(i, 2), 8);
    EXPECT_EQ(dst.at<float>(i, 3), 8);
  }
}

TEST(Remap, SixteenBitSamplesAreUnsigned) {
  cv::Mat src(2, 2, CV_16UC1);
  src.at<ushort>(0, 0) = 40000;
  src.at<ushort>(0, 1) = 60000;
  src.at<ushort>(1, 0) = 65535;
  src.at<ushort>(1, 1) = 32768;
  cv::Mat map(1, 5, CV_32FC2);
  map.at<Pt>(0, 0) = Pt(0.5f, 0);
  map.at<Pt>(0, 1) = Pt(0, 1);
  map.at<Pt>(0, 2) = Pt(1, 1);
  map.at<Pt>(0, 3) = Pt(0.5f, 1);
  map.at<Pt>(0, 4) = Pt(1, 0.5f);
  // The same positions normalised: pixel (x, y) of the 2 by 2 source is (x / 2, y / 2).
  const cv::Mat half = map * 0.5;
  cv::Mat dst(1, 5, CV_16UC1, cv::Scalar(0)), norm(1, 5, CV_16UC1, cv::Scalar(0));
  getImage(src, dst, map, 1);
  getImageNorm(src, norm, half, 1);
  // (0.5, 0) averages 40000 and 60000 to 50000. (0.5, 1) averages 65535 and 32768 to 49151.5,
  // which is stored as 49151. (1, 0.5) averages 60000 and 32768 to 46384. All of these depend on
  // the samples being read as unsigned.
  const ushort expected[] = {50000, 65535, 32768, 49151, 46384};
  for (int j = 0; j < 5; ++j) {
    EXPECT_EQ(dst.at<ushort>(0, j), expected[j]) << j;
    EXPECT_EQ(norm.at<ushort>(0, j), expected[j]) << j;
  }
}

TEST(Remap, NonFiniteMapPositionsAreDefined) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  cv::Mat src(3, 4, CV_8UC1);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) src.at<uchar>(i, j) = uchar(10 * i + j);
  const Pt positions[] = {{nan, nan}, {inf, inf}, {-inf, 2}, {1, nan}, {nan, -inf}, {inf, -inf}, {3, 2}, {1e30f, -1e30f}};
  // NaN reads as coordinate 0. Infinities and huge values land on the first or last column or row
  // rather than wrapping: (inf, -inf) gives pixel (3, 0), value 3, and (1e30, -1e30) gives the
  // same.
  const uchar expected[] = {0, 23, 20, 1, 0, 3, 23, 3};
  cv::Mat map(1, 8, CV_32FC2);
  for (int j = 0; j < 8; ++j) map.at<Pt>(0, j) = positions[j];
  // The output is prefilled with 99, which no expected value equals, so any unwritten pixel fails.
  cv::Mat dst(1, 8, CV_8UC1, cv::Scalar(99));
  getImage(src, dst, map, 2);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(dst.at<uchar>(0, j), expected[j]) << j;
  // The same positions as fractions (finite positions scaled to land on the same pixels).
  for (int j = 0; j < 8; ++j)
    map.at<Pt>(0, j) = std::isfinite(positions[j][0]) && std::abs(positions[j][0]) < 10
                           ? Pt(positions[j][0] / 3, positions[j][1] / 2)
                           : positions[j];
  map.at<Pt>(0, 3) = Pt(1.f / 3, nan);
  dst.setTo(99);
  getImageNorm(src, dst, map, 2);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(dst.at<uchar>(0, j), expected[j]) << j;
  // Stretched: a non-finite map entry spreads to its neighbours but stays defined.
  cv::Mat big(6, 8, CV_8UC1, cv::Scalar(99));
  // The values in big are not compared; the call only has to complete with the 1 by 8 map
  // stretched to 6 by 8.
  getImage(src, big, map, 3);

  // A wide row of non-finite positions, for every kind and both map sizes.
  cv::Mat wide(3, 301, CV_32FC2);
  for (int i = 0; i < wide.rows; ++i)
    for (int j = 0; j < wide.cols; ++j) wide.at<Pt>(i, j) = positions[(i + j) % 8];
  for (int type : kPixelTypes) {
    SCOPED_TRACE(typeName(type));
    const cv::Mat image = randomImage(9, 13, type, 2);
    // One output is 301 by 3, matching the map, and the other is 603 by 5, stretching it. Only
    // completion is checked.
    for (const cv::Size& size : {wide.size(), cv::Size(603, 5)}) {
      cv::Mat out(size, type, cv::Scalar::all(0));
      getImage(image, out, wide, 2);
      // Float images skip the normalised form because it throws for them.
      if (CV_MAT_DEPTH(type) != CV_32F) getImageNorm(image, out, wide, 2);
    }
  }
}

TEST(Remap, UnsupportedTypesThrowAndWriteNothing) {
  struct Case {
    int type;
    bool norm, masked;
  } const cases[] = {
      {CV_32FC1, true, false}, {CV_32FC2, true, true}, {CV_8UC3, false, true},
      {CV_8UC4, false, false}, {CV_16SC1, false, false}, {CV_64FC1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(typeName(c.type));
    const cv::Mat src(4, 4, c.type, cv::Scalar::all(1));
    // dst starts at 5 everywhere, so any element written before the throw is detected below.
    cv::Mat dst(4, 4, c.type, cv::Scalar::all(5));
    const cv::Mat map = identityMap(cv::Size(4, 4), c.norm), mask(4, 4, CV_8UC1, cv::Scalar(1));
    const char* thrown = nullptr;
    // The remaps throw a plain const char*, so that is the type caught here.
    try {
      if (c.norm)
        c.masked ? getImageNorm(src, dst, map, mask, 2) : getImageNorm(src, dst, map, 2);
      else
        c.masked ? getImage(src, dst, map, mask, 2) : getImage(src, dst, map, 2);
    } catch (const char* what) {
      thrown = what;
    }
    ASSERT_NE(thrown, nullptr);
    EXPECT_STREQ(thrown, "not supported type");
    // reshape(1) gives each channel its own column, because countNonZero needs a single channel.
    // The number of elements that differ from 5 must be zero.
    EXPECT_EQ(cv::countNonZero(dst.reshape(1) != 5), 0);
  }
}

TEST(RemapDeathTest, CallerErrorsStopWithTheCondition) {
  const cv::Mat src(4, 4, CV_8UC1, cv::Scalar(1)), map = identityMap(cv::Size(4, 4), false);
  cv::Mat dst(4, 4, CV_8UC1), wrongType(4, 4, CV_8UC3);
  // Each caller error aborts through an assertion whose text is matched: zero threads, an output
  // type unlike the source, a map that is not two-channel float, and a mask with fewer rows than
  // the output.
  EXPECT_DEATH(getImage(src, dst, map, 0), "threads >= 1");
  EXPECT_DEATH(getImageNorm(src, wrongType, map, 1), "dst.type\\(\\) == src.type\\(\\)");
  EXPECT_DEATH(getImage(src, dst, cv::Mat(4, 4, CV_32FC1), 1), "map.type\\(\\) == CV_32FC2");
  EXPECT_DEATH(getImage(src, dst, map, cv::Mat(3, 4, CV_8UC1), 1), "mask.rows >= dst.rows");
}

TEST(MapMerge, ComposesWithWrapAndClamp) {
  constexpr int W = 5, H = 4;
  float b[W * H * 2];
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) b[2 * (i * W + j)] = float(j), b[2 * (i * W + j) + 1] = float(100 * i);
  // An identity a returns b itself.
  float a[W * H * 2], out[W * H * 2];
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) a[2 * (i * W + j)] = float(j), a[2 * (i * W + j) + 1] = float(i);
  // The arguments are a, b and out, then a's width and height, then b's. Each entry of a is a
  // position at which b is sampled.
  mapMerge(a, b, out, W, H, W, H);
  EXPECT_EQ(std::memcmp(out, b, sizeof b), 0);

  // x wraps around b's width, y is clamped; out may be a itself.
  float c[6] = {-0.5f, 3, 10, -7, 2.25f, 1.5f};
  // (-0.5, 3) falls halfway between column 4 (x 4) and column 0 (x 0), so x is 2, and row 3 gives
  // 300. (10, -7) wraps to column 0 and clamps to row 0. (2.25, 1.5) gives 2.25, and halfway
  // between 100 and 200 gives 150.
  mapMerge(c, b, c, 3, 1, W, H);
  EXPECT_FLOAT_EQ(c[0], 2.f);  // columns 4 and 0 half and half
  EXPECT_FLOAT_EQ(c[1], 300.f);
  EXPECT_FLOAT_EQ(c[2], 0.f);  // 10 wraps to column 0
  EXPECT_FLOAT_EQ(c[3], 0.f);  // row 0
  EXPECT_FLOAT_EQ(c[4], 2.25f);
  EXPECT_FLOAT_EQ(c[5], 150.f);

  // The allocating overload returns a buffer that the caller frees with delete[].
  float* fresh = mapMerge(a, b, W, H, W, H);
  EXPECT_EQ(std::memcmp(fresh, b, sizeof b), 0);
  delete[] fresh;
}

TEST(MapMergeDeathTest, OutputMustNotBeTheSampledMap) {
  float a[2] = {0, 0}, b[2] = {1, 1};
  // out equal to b aborts with this assertion, while out equal to a was accepted above.
  EXPECT_DEATH(mapMerge(a, b, b, 1, 1, 1, 1), "out != b");
}

}  // namespace
