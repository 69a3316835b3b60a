/*
 * Checks Lens::getFov, Lens::getCoeff and the radius functions against kTable, an independent copy
 * of the lens table, and against horner, which evaluates each row's quartic. For every row the
 * field of view and the five coefficients are compared. The radius is then checked at angles from
 * 0 up to half the field of view, through Lens::fov2Radius and through both the double and float
 * forms of orv::fov2Radius. Fixed radii and a check that the radius keeps rising over the field of
 * view complete the set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Lens.h"

namespace {

using orv::Lens;

// The lens table written out independently: field of view and c0..c4 per type.
struct Row {
  int type;
  double fov;
  double c[5];
};
const Row kTable[] = {
    {1, 220, {-0.0004, 0.0192, -7.897e-6, -1.045e-7, -2.494e-9}},
    {2, 210, {-0.0004, 0.0192, -7.897e-6, -1.045e-7, -2.494e-9}},
    {6, 211, {-0.0008, 0.018, -1.252e-5, -6.696e-8, -1.437e-9}},
    {8, 220, {-0.0025, 0.0169, -3.679e-5, 6.7575e-7, -4.1093e-9}},
    {9, 210, {0.0026, 0.0171, 1.219e-5, -2.7019e-7, -9.5596e-10}},
    {10, 200.3, {0, 0.0166, -1.1297e-5, 1.3325e-7, -2.015e-9}},
    {11, 214, {0, 0.0169, -1.8189e-5, 2.4828e-7, -2.6403e-9}},
    {12, 200, {-1.0317e-3, 3.3102e-2, -1.6306e-5, 1.3047e-7, -3.2436e-9}},
    {13, 210, {-2.8074e-3, 2.4317e-2, -5.045e-5, 1.1095e-6, -8.8568e-9}},
    {14, 236, {-0.00087373, 0.015051, -1.3445e-05, 2.2256e-07, -2.0802e-09}},
    {15, 197, {0, 0.021998, -7.3634e-06, -2.3935e-07, -2.983e-09}},
    {0, 236, {0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}},
    {3, 236, {0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}},
    {7, 236, {0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}},
    {16, 236, {0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}},
    {255, 236, {0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}},
    {268, 200, {-1.0317e-3, 3.3102e-2, -1.6306e-5, 1.3047e-7, -3.2436e-9}},  // 268 & 0xff == 12
};

// Evaluates c0 + c1 a + ... + c4 a^4 from the innermost term outwards, so c must hold five values.
// At a = 0 it returns c0, which is why the type 12 radius at angle 0 is -0.0010317 and not 0.
double horner(const double* c, double a) { return (((c[4] * a + c[3]) * a + c[2]) * a + c[1]) * a + c[0]; }

TEST(LensTable, FieldOfViewAndCoefficientsPerType) {
  for (const Row& row : kTable) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(Lens::getFov(row.type), row.fov);
    // The vector starts with seven entries of 9, so the size check shows that getCoeff leaves
    // exactly five entries rather than only overwriting the first five.
    std::vector<double> coeff{9, 9, 9, 9, 9, 9, 9};
    Lens::getCoeff(coeff, row.type);
    ASSERT_EQ(coeff.size(), 5u);
    // The tolerance is relative to each coefficient, so a zero coefficient, such as c0 of types
    // 10, 11 and 15, must come back as exactly zero.
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(coeff[k], row.c[k], std::fabs(row.c[k]) * 1e-14);
    for (double a : {0.0, 17.5, 45.0, row.fov / 2}) {
      EXPECT_NEAR(Lens::fov2Radius(a, row.type), horner(row.c, a), 1e-12);
      EXPECT_EQ(orv::fov2Radius<double>(a, row.type), Lens::fov2Radius(a, row.type));
      // The float form gets an absolute bound of 2e-6 because it computes in single precision.
      EXPECT_NEAR(orv::fov2Radius<float>(static_cast<float>(a), row.type), horner(row.c, a), 2e-6);
    }
  }
}

// Type 5 appears only here, not in kTable.
TEST(LensTable, KnownRadii) {
  struct Case {
    int type;
    double angle, radius;
  } const cases[] = {
      {12, 0, -0.0010317}, {0, 0, 0.0007},    {12, 100, 2.952218},
      {12, 90, 2.728370},  {1, 110, 1.511810}, {5, 118, 1.496258},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_NEAR(Lens::fov2Radius(c.angle, c.type), c.radius, 1e-6);
    EXPECT_NEAR(orv::fov2Radius<float>(static_cast<float>(c.angle), c.type), c.radius, 1.5e-6);
  }
}

TEST(LensTable, RadiusGrowsOverTheFieldOfView) {
  for (const Row& row : kTable) {
    SCOPED_TRACE(row.type);
    double previous = Lens::fov2Radius(0.0, row.type);
    // The step of 0.25 is exact in binary, so the loop reaches fov / 2 whenever it is a multiple
    // of 0.25; for type 10 (200.3) the last angle is 100.0, just short of 100.15.
    for (double a = 0.25; a <= row.fov / 2; a += 0.25) {
      const double r = Lens::fov2Radius(a, row.type);
      EXPECT_GT(r, previous) << "at " << a;
      previous = r;
    }
  }
}

}  // namespace
