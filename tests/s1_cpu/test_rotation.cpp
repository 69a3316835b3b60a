/*
 * Checks the float rotation builders rotYaw, rotPitch and rotRoll, and the product mul, against
 * independent double-precision matrices. Each builder multiplies its elementary rotation onto the
 * right of a row-major 3 by 3 matrix in place, so calls compose in order: pitch, then yaw, then
 * roll gives Ry · Rz · Rx. The tests cover exact float entries at 90 degrees, angle reduction
 * modulo 360 with the sign kept, orthonormality, and the order of mul's operands.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Transform/Transform.h"

namespace {

using namespace orv::Transform;

struct M3 {
  double m[9];
};

// Independent elementary rotations and product in double.
M3 elementary(char axis, double degrees) {
  // These are right-handed rotations in row-major order. Any axis other than 'x' or 'y' gives z.
  const double t = degrees * M_PI / 180, c = std::cos(t), s = std::sin(t);
  switch (axis) {
    case 'x': return {{1, 0, 0, 0, c, -s, 0, s, c}};
    case 'y': return {{c, 0, s, 0, 1, 0, -s, 0, c}};
    default: return {{c, -s, 0, s, c, 0, 0, 0, 1}};
  }
}

M3 product(const M3& a, const M3& b) {
  // r starts at zero so that the triple loop can accumulate the row-major product a · b.
  M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r.m[3 * i + j] += a.m[3 * i + k] * b.m[3 * k + j];
  return r;
}

void identity(float* R) {
  // Indices 0, 4 and 8 are the diagonal of a row-major 3 by 3 matrix, and they are the ones with i
  // % 4 == 0.
  for (int i = 0; i < 9; ++i) R[i] = (i % 4 == 0) ? 1.f : 0.f;
}

TEST(Rotation, YawNinetyKeepsTheFloatCosine) {
  float R[9];
  identity(R);
  rotYaw(90, R);
  const float c = std::cos(90.f * 0.017453292f);
  // The float cosine of 90 degrees is about -4.37e-8, not 0, and EXPECT_EQ requires the matrix to
  // hold exactly that value.
  EXPECT_NEAR(c, -4.371139e-8f, 1e-13f);
  const float expected[9] = {c, -1, 0, 1, c, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(R[i], expected[i]) << i;
}

TEST(Rotation, AnglesAreTakenModulo360WithTheirSign) {
  float a[9], b[9], c[9];
  identity(a);
  identity(b);
  identity(c);
  rotRoll(450, a);
  rotRoll(90, b);
  rotRoll(-90, c);
  // 450 must give floats identical to 90, not just close ones.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(a[i], b[i]) << i;
  // s = -1: rows (1, 0, 0), (0, c, 1), (0, -1, c).
  EXPECT_EQ(c[5], 1.f);
  EXPECT_EQ(c[7], -1.f);
  float d[9], e[9];
  identity(d);
  identity(e);
  rotPitch(-450, d);
  rotPitch(-90, e);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(d[i], e[i]) << i;
}

TEST(Rotation, LensRotationMatchesAnIndependentProductAndIsOrthonormal) {
  const float angles[][3] = {{0, 0, 0}, {-0.f, 60, -180}, {12.5f, -33, 171}, {-180, 300, -725}};
  for (const auto& a : angles) {
    const float pitch = a[0], yaw = a[1], roll = a[2];
    float R[9];
    identity(R);
    // The double product applies the same +90 offset, so only the composition order is under test.
    rotPitch(pitch + 90, R);
    rotYaw(yaw, R);
    rotRoll(roll, R);
    const M3 expected = product(product(elementary('y', pitch + 90), elementary('z', yaw)),
                                elementary('x', roll));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(R[i], expected.m[i], 2e-6) << i;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        double dot = 0;
        // Row r is dotted with row c, so R times its transpose must be the identity within 1e-6.
        for (int k = 0; k < 3; ++k) dot += double(R[3 * r + k]) * R[3 * c + k];
        EXPECT_NEAR(dot, r == c ? 1.0 : 0.0, 1e-6);
      }
  }
}

TEST(Rotation, MulIsTheRightProduct) {
  float A[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  float B[9] = {0.5f, -1, 2, 3, 0.25f, -4, 1, 1, 1};
  const M3 a{{1, 2, 3, 4, 5, 6, 7, 8, 10}}, b{{0.5, -1, 2, 3, 0.25, -4, 1, 1, 1}};
  // mul stores A · B back into A, with A on the left, matching the double product.
  mul(A, B);
  const M3 expected = product(a, b);
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(A[i], float(expected.m[i])) << i;
}

}  // namespace
