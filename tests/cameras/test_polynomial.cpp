// Lens polynomial evaluation and inversion, and the closed-form root finders behind it.

#include "geometry.h"
#include "Lens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orv {
namespace {

template <typename T>
std::vector<T> typeCoeffs(int type) {
  std::vector<double> c;
  Lens::getCoeff(c, type);
  return std::vector<T>(c.begin(), c.end());
}

TEST(LensPolynomial, Evaluation) {
  const auto c12 = typeCoeffs<double>(12);
  EXPECT_NEAR(fov2Radius(100.0, c12.data()), 2.9522183, 1e-7);
  EXPECT_EQ(fov2Radius(0.0, c12.data()), -0.0010317);
  EXPECT_EQ(fov2Radius(100.0, c12.data()), Lens::fov2Radius(100.0, 12));
  const auto f12 = typeCoeffs<float>(12);
  EXPECT_NEAR(fov2Radius(100.0f, f12.data()), 2.9522183f, 1e-6);
}

// radius2Fov undoes fov2Radius over the whole half field of view, for every lens type.
TEST(LensPolynomial, InversionRoundTrip) {
  for (int type : {1, 2, 6, 8, 9, 10, 11, 12, 13, 14, 15, 0}) {
    SCOPED_TRACE(testing::Message() << "lens type " << type);
    const auto cd = typeCoeffs<double>(type);
    const auto cf = typeCoeffs<float>(type);
    const double fov = Lens::getFov(type);
    int checked = 0;
    for (double a = 0.25; a < fov / 2; a += 0.25) {
      // Where the polynomial turns back (it is not monotonic for every type near the
      // circle's edge) another angle in range may share the radius; skip those.
      const double r = fov2Radius(a, cd.data());
      const double back = radius2Fov(r, cd.data(), fov);
      if (std::abs(fov2Radius(back, cd.data()) - r) < 1e-12 && std::abs(back - a) > 1e-6)
        continue;
      ASSERT_NEAR(back, a, 1e-9) << "angle " << a;
      const float fa = static_cast<float>(a);
      const float fback = radius2Fov(fov2Radius(fa, cf.data()), cf.data(), static_cast<float>(fov));
      ASSERT_NEAR(fback, fa, 1e-3) << "angle " << a;
      ++checked;
    }
    EXPECT_GT(checked, fov);  // most of the range is monotonic
  }
  const auto c12 = typeCoeffs<double>(12);
  EXPECT_NEAR(radius2Fov(fov2Radius(45.0, c12.data()), c12.data(), 200.0), 45.0, 1e-12);
}

TEST(LensPolynomial, InversionOutsideTheRange) {
  const auto c12 = typeCoeffs<double>(12);
  // The root at 0 never passes the imaginary-part test; beyond r(100) there is none.
  EXPECT_TRUE(std::isnan(radius2Fov(-0.0010317, c12.data(), 200.0)));
  EXPECT_TRUE(std::isnan(radius2Fov(fov2Radius(101.0, c12.data()), c12.data(), 200.0)));
  const auto f12 = typeCoeffs<float>(12);
  EXPECT_TRUE(std::isnan(radius2Fov(fov2Radius(101.0f, f12.data()), f12.data(), 200.0f)));
}

TEST(LensPolynomial, LowerDegrees) {
  const double linear[5] = {0.5, 2, 0, 0, 0};
  EXPECT_DOUBLE_EQ(radius2Fov(4.5, linear, 10.0), 2);
  EXPECT_DOUBLE_EQ(radius2Fov(20.5, linear, 10.0), 10);  // the range is not enforced
  const double square[5] = {0, 1, 1, 0, 0};
  EXPECT_DOUBLE_EQ(radius2Fov(6.0, square, 10.0), 2);
  const double cubic[5] = {0, 0, 0, 1, 0};
  EXPECT_NEAR(radius2Fov(8.0, cubic, 10.0), 2, 1e-12);
  const float cubicf[5] = {0, 0, 0, 1, 0};
  EXPECT_NEAR(radius2Fov(8.0f, cubicf, 10.0f), 2, 1e-6);
}

TEST(RootFinders, Square) {
  const double q1[3] = {2, 3, 1};  // roots -1, -2
  EXPECT_DOUBLE_EQ(solveSquareEquation(q1, 0.0, 10.0), -1);
  const double q2[3] = {1, 0, 1};  // no real root
  EXPECT_TRUE(std::isnan(solveSquareEquation(q2, 0.0, 10.0)));
  const float q3[3] = {-6, 1, 1};
  EXPECT_FLOAT_EQ(solveSquareEquation(q3, 0.0f, 10.0f), 2);
}

struct RangeCase {
  double lo, hi, expected;  // expected NaN: no acceptable root
};

template <typename T, size_t N>
void checkRanges(T (*solve)(const T*, T, T), const double (&q)[N],
                 std::initializer_list<RangeCase> cases, double tolerance) {
  T qt[N];
  for (size_t k = 0; k < N; ++k) qt[k] = static_cast<T>(q[k]);
  for (const auto& c : cases) {
    const T root = solve(qt, static_cast<T>(c.lo), static_cast<T>(c.hi));
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(root)) << "[" << c.lo << ", " << c.hi << "] gave " << root;
    else
      EXPECT_NEAR(root, c.expected, tolerance) << "[" << c.lo << ", " << c.hi << "]";
  }
}

TEST(RootFinders, Cubic) {
  const double nan = std::nan("");
  const double threeRoots[4] = {-8, 14, -7, 1};  // 1, 2, 4
  const std::initializer_list<RangeCase> ranges = {
      {0, 10, 4}, {0, 3.5, 1}, {1.5, 3, 2}, {5, 10, nan}};
  checkRanges<double>(solveCubicEquation<double>, threeRoots, ranges, 1e-12);
  checkRanges<float>(solveCubicEquation<float>, threeRoots, ranges, 1e-5);
  const double oneRoot[4] = {-10, 1, 0, 1};  // 2; returned whatever the range
  checkRanges<double>(solveCubicEquation<double>, oneRoot, {{0, 10, 2}, {5, 9, 2}}, 1e-12);
  checkRanges<float>(solveCubicEquation<float>, oneRoot, {{5, 9, 2}}, 1e-5);
}

TEST(RootFinders, Quartic) {
  const double nan = std::nan("");
  const double fourRoots[5] = {24, -50, 35, -10, 1};  // 1, 2, 3, 4
  const std::initializer_list<RangeCase> ranges = {
      {0, 10, 2}, {2.5, 10, 3}, {3.5, 10, 4}, {0, 1.5, 1}, {4.5, 10, nan}};
  checkRanges<double>(solveQuarticEquation<double>, fourRoots, ranges, 1e-9);
  checkRanges<float>(solveQuarticEquation<float>, fourRoots, ranges, 1e-5);
}

}  // namespace
}  // namespace orv
