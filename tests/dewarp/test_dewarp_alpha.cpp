#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Dewarp/Dewarp.h"
#include "DewarpTestSupport.h"

namespace {

using orv::Dewarp;

// A six-lens object with an output of W by H.
struct InitialisedRig {
  Dewarp d;
  InitialisedRig(int W, int H, orv::TRANSFORMTYPE transform = orv::SPHERE, int type = 0) {
    d.setTransformType(transform);
    EXPECT_TRUE(d.setOffset(orv_test::kSixLensRig));
    d.init(std::vector<int>(6, 2560), std::vector<int>(6, 1440), W, H, type);
  }
};

struct AlphaPoint {
  int type;
  int index;
  float L;  // longitude in degrees
  float alpha;
};

TEST(DewarpAlpha, WindowValuesAtKnownLongitudes) {
  // On a 720-wide PIXEL grid with yaw 0, column c of lens 0 lies at L = 360 - c / 2.
  InitialisedRig rig(720, 4);
  const AlphaPoint points[] = {
      {0, 0, 140, 0},    {0, 0, 145, 0.25f}, {0, 0, 150, 0.5f}, {0, 0, 160, 1},
      {0, 0, 180, 1},    {0, 0, 200, 1},     {0, 0, 215, 0.25f}, {0, 0, 220, 0},
      {0, 0, 300, 0},    {1, 0, 118.5f, 0},  {1, 0, 120, 0.5f}, {1, 0, 121.5f, 1},
      {1, 0, 238.5f, 1}, {1, 0, 240, 0.5f},  {1, 0, 241.5f, 0}, {1, 1, 180, 0},
      {1, 1, 120, 0},
  };
  for (const AlphaPoint& p : points) {
    SCOPED_TRACE(testing::Message() << "type " << p.type << ", index " << p.index << ", L "
                                    << p.L);
    const float* alpha = rig.d.getAlpha(p.index, p.type, orv::PIXEL, 0, 20);
    const int c = static_cast<int>(std::lround((360 - p.L) * 2));
    EXPECT_NEAR(alpha[c], p.alpha, 1e-5);
  }
  // The type-1 ramps are 3 degrees wide whatever the blend.
  const float* a = rig.d.getAlpha(2, 1, orv::PIXEL, 0, 20);
  const float* b = rig.d.getAlpha(2, 1, orv::PIXEL, 0, 4);
  EXPECT_EQ(0, std::memcmp(a, b, 720 * 4 * sizeof(float)));
}

TEST(DewarpAlpha, RowsRepeatRowZero) {
  InitialisedRig rig(90, 7);
  for (float* alpha : {rig.d.getAlpha(1, 0, orv::NORMALIZED, 5, 10),
                       rig.d.getAlphaLeft(2, orv::PIXEL, -5, 20),
                       rig.d.getAlphaRight(3, orv::PIXEL, 0, 20)}) {
    for (int r = 1; r < 7; ++r) ASSERT_EQ(0, std::memcmp(alpha + r * 90, alpha, 90 * sizeof(float)));
  }
}

TEST(DewarpAlpha, NeighbouringLensesAddToOne) {
  // Each lens's window is 60 degrees wide and the next lens sits 60 degrees on: the falling
  // ramp of lens i meets the rising ramp of lens i - 1, and the six add to one everywhere.
  for (orv::MAPTYPE type : {orv::PIXEL, orv::NORMALIZED}) {
    for (float yaw : {0.f, 13.f, -200.f}) {
      for (float blend : {20.f, 7.f}) {
        SCOPED_TRACE(testing::Message() << "map type " << type << ", yaw " << yaw << ", blend "
                                        << blend);
        InitialisedRig rig(361, 2);
        std::vector<double> sum(361 * 2, 0.0);
        for (int lens = 0; lens < 6; ++lens) {
          const float* alpha = rig.d.getAlpha(lens, 0, type, yaw, blend);
          for (int i = 0; i < 361 * 2; ++i) sum[i] += alpha[i];
        }
        // Longitudes are floats: a few units in the last place of 200 degrees.
        for (int i = 0; i < 361 * 2; ++i) ASSERT_NEAR(sum[i], 1.0, 5e-5) << i;
      }
    }
  }
  // Type 1: the even lenses share the turn, 120 degrees each.
  InitialisedRig rig(361, 2);
  std::vector<double> sum(361 * 2, 0.0);
  for (int lens = 0; lens < 6; lens += 2) {
    const float* alpha = rig.d.getAlpha(lens, 1, orv::PIXEL, 30, 20);
    for (int i = 0; i < 361 * 2; ++i) sum[i] += alpha[i];
  }
  for (int i = 0; i < 361 * 2; ++i) ASSERT_NEAR(sum[i], 1.0, 5e-5) << i;
}

TEST(DewarpAlpha, BlendZonesAreCentredThirtyDegreesEitherSide) {
  InitialisedRig rig(720, 1);
  const float* left = rig.d.getAlphaLeft(0, orv::PIXEL, 0, 20);
  const float* right = rig.d.getAlphaRight(0, orv::PIXEL, 0, 20);
  const float* mid = rig.d.getAlpha(0, 0, orv::PIXEL, 0, 20);
  const auto at = [](const float* a, float L) { return a[static_cast<int>(std::lround((360 - L) * 2))]; };
  EXPECT_EQ(at(left, 150), 1.f);
  EXPECT_EQ(at(left, 110), 0.f);
  EXPECT_NEAR(at(left, 115), 0.25f, 1e-5);
  EXPECT_EQ(at(left, 190), 0.f);
  EXPECT_EQ(at(right, 210), 1.f);
  EXPECT_EQ(at(right, 170), 0.f);
  EXPECT_NEAR(at(right, 245), 0.25f, 1e-5);
  // Mirror images about the lens's centre line at L = 180.
  for (float L = 100; L <= 260; L += 0.5f) {
    ASSERT_NEAR(at(left, L), at(right, 360 - L), 1e-5) << L;
    ASSERT_NEAR(at(mid, L), at(mid, 360 - L), 1e-5) << L;
  }
}

TEST(DewarpAlpha, CubeOutputSamplesTheSphereAlphaAtEveryCubePixel) {
  const int side = 32;
  InitialisedRig rig(3 * side, 2 * side, orv::CUBE);
  std::vector<double> sum(6 * side * side, 0.0);
  for (int lens = 0; lens < 6; ++lens) {
    const float* alpha = rig.d.getAlpha(lens, 0, orv::PIXEL, 0, 20);
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += alpha[i];
    if (lens == 0) {
      // The bottom-middle face looks along -x, the middle of lens 0's window.
      EXPECT_NEAR(alpha[(side + side / 2) * 3 * side + side + side / 2], 1.f, 1e-6);
    }
    if (lens == 3) {
      EXPECT_NEAR(alpha[(side + side / 2) * 3 * side + side + side / 2], 0.f, 1e-6);
    }
  }
  // Sampling is linear, so the six still add to one.
  for (size_t i = 0; i < sum.size(); ++i) ASSERT_NEAR(sum[i], 1.0, 1e-5) << i;
}

TEST(DewarpAlphaDeathTest, TypeAndIndexAreChecked) {
  InitialisedRig rig(16, 8);
  EXPECT_DEATH(rig.d.getAlpha(0, 2, orv::PIXEL, 0, 20), "0 == type \\|\\| 1 == type");
  EXPECT_DEATH(rig.d.getAlpha(6, 0, orv::PIXEL, 0, 20), "index < size");
  EXPECT_DEATH(rig.d.getAlphaLeft(-1, orv::PIXEL, 0, 20), "0 <= index");
  InitialisedRig mode7(16, 8, orv::SPHERE, 7);
  EXPECT_DEATH(mode7.d.getAlphaLeft(0, orv::PIXEL, 0, 20), "0 == type \\|\\| 1 == type");
  EXPECT_DEATH(mode7.d.getAlphaRight(0, orv::PIXEL, 0, 20), "0 == type \\|\\| 1 == type");
}

TEST(DewarpAlphaIndex, BitsAreSetExactlyWhereAlphasArePositive) {
  const int W = 361, H = 3;
  InitialisedRig rig(W, H);
  std::vector<float*> alphas;
  for (int lens = 0; lens < 6; ++lens) alphas.push_back(rig.d.getAlpha(lens, 0, orv::PIXEL, 0, 20));
  const unsigned char* index = rig.d.getAlphaIndex(alphas, W, H);
  int shared = 0;
  for (int p = 0; p < W * H; ++p) {
    unsigned char want = 0;
    for (int lens = 0; lens < 6; ++lens) {
      if (alphas[lens][p] > 0) want |= 1 << lens;
    }
    ASSERT_EQ(index[p], want) << p;
    ASSERT_NE(want, 0);  // every direction has a lens
    if (want & (want - 1)) ++shared;
  }
  EXPECT_GT(shared, 0);  // the blend zones hold two lenses
}

TEST(DewarpAlphaIndex, ZeroNegativeAndNotANumberSetNoBit) {
  InitialisedRig rig(4, 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> a{0, 0.2f, 1, nan}, b{0.5f, 0, -1, 1}, c{1, 1e-30f, 0, nan};
  std::vector<float*> alphas{a.data(), b.data(), c.data(), b.data()};
  const unsigned char* index = rig.d.getAlphaIndex(alphas, 4, 1);
  EXPECT_EQ(index[0], 0b1110);
  EXPECT_EQ(index[1], 0b0101);
  EXPECT_EQ(index[2], 0b0001);
  EXPECT_EQ(index[3], 0b1010);
}

TEST(DewarpAlphaIndexDeathTest, AtMostEightLenses) {
  InitialisedRig rig(4, 1);
  std::vector<float> one(4, 1.f);
  std::vector<float*> eight(8, one.data());
  EXPECT_EQ(rig.d.getAlphaIndex(eight, 4, 1)[0], 0xff);
  std::vector<float*> nine(9, one.data());
  EXPECT_DEATH(rig.d.getAlphaIndex(nine, 4, 1), "size <= 8");
}

}  // namespace
