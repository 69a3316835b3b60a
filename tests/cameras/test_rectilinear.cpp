// The rectilinear, arbitrary rectilinear and equirectangular camera models.

#include "CameraTestUtil.h"
#include "geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orv {
namespace {

using test::kPi;

TEST(RectlineCamera, KnownAnswers) {
  // Focal length 500, principal point (320, 240): (1, 2, 10) divides to (0.1, 0.2) and lands at
  // (320 + 50, 240 + 100) = (370, 340); with z = -10 both offsets change sign, giving (270, 140).
  RectlineCamera<double> cam(500, 320, 240);
  struct Case {
    cv::Point3d P;
    cv::Point2d expected;
  } const cases[] = {
      {{1, 2, 10}, {370, 340}},
      {{1, 2, -10}, {270, 140}},  // behind the camera: mirrored through the principal point
      {{0, 0, 1}, {320, 240}},
  };
  for (const auto& c : cases) {
    cv::Point2d p;
    cam.projection(c.P, p);
    EXPECT_NEAR(p.x, c.expected.x, 1e-9) << c.P;
    EXPECT_NEAR(p.y, c.expected.y, 1e-9) << c.P;
  }
  cv::Point3d ray;
  // toRay returns (x - 320, y - 240, 500) for the image point.
  ASSERT_EQ(cam.toRay(cv::Point2d(370, 340), ray), 0);
  EXPECT_EQ(ray, cv::Point3d(50, 100, 500));  // parallel to (1, 2, 10), not of unit length
}

TEST(RectlineCamera, ZeroDepthDoesNotDivideByZero) {
  cv::Point2d p;
  RectlineCamera<double>(500, 320, 240).projection(cv::Point3d(1, 0, 0), p);
  // The depth is offset by the type's epsilon before dividing, so z = 0 gives 500 / epsilon + 320
  // instead of an infinity.
  EXPECT_DOUBLE_EQ(p.x, 500 / std::numeric_limits<double>::epsilon() + 320);
  cv::Point2f pf;
  RectlineCamera<float>(500, 320, 240).projection(cv::Point3f(1, 0, 0), pf);
  EXPECT_FLOAT_EQ(pf.x, 500 / std::numeric_limits<float>::epsilon() + 320);
}

// The principal point and the depth are held at single precision in the double instance.
TEST(RectlineCamera, SinglePrecisionCentreAndDepth) {
  RectlineCamera<double> cam(500, 0.1, 0.1);
  EXPECT_EQ(cam.center.x, 0.1f);
  cv::Point2d p;
  cam.projection(cv::Point3d(0, 0, 1), p);
  // The axis point lands exactly on the float-rounded centre.
  EXPECT_EQ(p.x, static_cast<double>(0.1f));
  RectlineCamera<double> origin(500, 0, 0);
  origin.projection(cv::Point3d(1, 0, 0.1), p);
  // With z = 0.1 the divisor is epsilon plus 0.1f, the float-rounded depth.
  EXPECT_DOUBLE_EQ(p.x, 500 / (std::numeric_limits<double>::epsilon() + 0.1f));
}

TEST(RectlineCamera, RoundTripsAndFrames) {
  // R turns 90 degrees about z; the grid covers 0 to 600 by 0 to 400 in 9 × 9 points, edges
  // included.
  RectlineCamera<float> cam(400, cv::Point2f(300, 200));
  const cv::Mat_<float> R = (cv::Mat_<float>(3, 3) << 0, -1, 0, 1, 0, 0, 0, 0, 1);
  const cv::Mat_<float> t = (cv::Mat_<float>(3, 1) << 1, 2, 3);
  for (float x = 0; x <= 600; x += 75)
    for (float y = 0; y <= 400; y += 50) {
      cv::Point3f ray;
      ASSERT_EQ(cam.toRay(cv::Point2f(x, y), ray), 0);
      cv::Point2f back;
      cam.projection(ray, back);
      EXPECT_NEAR(back.x, x, 1e-3);
      EXPECT_NEAR(back.y, y, 1e-3);
      ASSERT_EQ(cam.toRay(cv::Point2f(x, y), R, t, ray), 0);
      cam.projection(ray, cv::Mat_<float>(R.t()), t, back);
      EXPECT_NEAR(back.x, x, 1e-3);
      EXPECT_NEAR(back.y, y, 1e-3);
    }
  // Empty R and t are "none" in the four-argument forms, required in the three-argument one.
  cv::Point2f p;
  // (1, 1, 4) gives 300 + 400 × 0.25 = 400, the same as without matrices.
  cam.projection(cv::Point3f(1, 1, 4), cv::Mat_<float>(), cv::Mat_<float>(), p);
  EXPECT_NEAR(p.x, 400, 1e-3);
  EXPECT_THROW(cam.projection(cv::Point3f(1, 1, 4), cv::Mat_<float>(), p), cv::Exception);
}

// The Matx product is copied into newly allocated Mat data, so the returned matrix owns its
// values.
cv::Mat_<double> someRotation() {
  const cv::Matx33d R = test::Ry(0.3) * test::Rz(-0.7) * test::Rx(1.1);
  return cv::Mat_<double>(cv::Mat(R, true));
}

TEST(ArbitraryRectlineCamera, AppliesItsOwnRotation) {
  const cv::Mat_<double> R0 = someRotation();
  ArbitraryRectlineCamera<double> cam(500, 320, 240, R0);
  RectlineCamera<double> plain(500, 320, 240);
  const cv::Mat_<double> R0t = R0.t();

  const cv::Point3d P(0.4, -0.2, 3);
  cv::Point2d p, expected;
  // The camera's own projection must match a plain camera given R0 transposed, and its toRay the
  // plain ray turned by R0.
  cam.projection(P, p);
  plain.projection(P, R0t, expected);
  EXPECT_NEAR(p.x, expected.x, 1e-9);
  EXPECT_NEAR(p.y, expected.y, 1e-9);

  cv::Point3d ray, plainRay;
  cam.toRay(cv::Point2d(100, 50), ray);
  plain.toRay(cv::Point2d(100, 50), plainRay);
  const cv::Mat_<double> turned = R0 * cv::Mat_<double>(plainRay);
  EXPECT_NEAR(ray.x, turned(0), 1e-9);
  EXPECT_NEAR(ray.y, turned(1), 1e-9);
  EXPECT_NEAR(ray.z, turned(2), 1e-9);

  // toRay then projection returns the image point.
  cam.projection(ray, p);
  EXPECT_NEAR(p.x, 100, 1e-9);
  EXPECT_NEAR(p.y, 50, 1e-9);

  // With an extra R and t: toRay uses R R0, projection R R0^T.
  const cv::Mat_<double> R1 = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 0, -1, 0, 1, 0);
  const cv::Mat_<double> t = (cv::Mat_<double>(3, 1) << 0.5, 0, -1);
  ASSERT_EQ(cam.toRay(cv::Point2d(100, 50), R1, t, ray), 0);
  cv::Point3d viaPlain;
  plain.toRay(cv::Point2d(100, 50), cv::Mat_<double>(R1 * R0), t, viaPlain);
  EXPECT_NEAR(cv::norm(ray - viaPlain), 0, 1e-9);
  // The four-argument projection is passed R1 itself, not its transpose; the camera combines it
  // with R0^T.
  cam.projection(P, R1, t, p);
  plain.projection(P, cv::Mat_<double>(R1 * R0t), t, expected);
  EXPECT_NEAR(cv::norm(p - expected), 0, 1e-9);
  // The three-argument projection combines R1 with R0^T the same way.
  cam.projection(P, R1, p);
  plain.projection(P, cv::Mat_<double>(R1 * R0t), expected);
  EXPECT_NEAR(cv::norm(p - expected), 0, 1e-9);
}

// The rotation shares the caller's matrix.
TEST(ArbitraryRectlineCamera, SharesTheRotation) {
  cv::Mat_<double> R0 = cv::Mat_<double>::eye(3, 3);
  ArbitraryRectlineCamera<double> cam(100.0, cv::Point2d(0, 0), R0);
  // cv::Mat copies share their data, so this change reaches the camera: the plain ray (10, 0, 100)
  // comes out with x = -10.
  R0(0, 0) = -1;
  cv::Point3d ray;
  cam.toRay(cv::Point2d(10, 0), ray);
  EXPECT_EQ(ray.x, -10);
}

TEST(ArbitraryRectlineCamera, DefaultOnlyThroughPlainToRay) {
  // Only the two-argument toRay works on a default camera, returning x and y unchanged; projection
  // and the R, t form of toRay throw, and p keeps its seeded 7s.
  ArbitraryRectlineCamera<double> cam;
  cv::Point3d ray;
  EXPECT_EQ(cam.toRay(cv::Point2d(3, 4), ray), 0);
  EXPECT_EQ(ray.x, 3);
  EXPECT_EQ(ray.y, 4);
  cv::Point2d p(7, 7);
  EXPECT_THROW(cam.projection(cv::Point3d(0, 0, 1), p), cv::Exception);
  EXPECT_EQ(p, cv::Point2d(7, 7));
  const cv::Mat_<double> I = cv::Mat_<double>::eye(3, 3);
  EXPECT_THROW(cam.toRay(cv::Point2d(3, 4), I, cv::Mat_<double>(), ray), cv::Exception);
}

TEST(EquirectCamera, KnownAnswers) {
  // x is scale times the azimuth of (x, y) wrapped into [0, 2π), and y is scale times the angle
  // from +z: (0, 0, -1) is π from the axis, giving 100π, and (1, 0, 1) is 45 degrees off, giving
  // 25π.
  EquirectCamera<double> cam(100);
  struct Case {
    cv::Point3d P;
    cv::Point2d expected;
  } const cases[] = {
      {{0, 0, 1}, {0, 0}},
      {{0, 0, -1}, {0, 100 * kPi}},
      {{-1, 0, 0}, {100 * kPi, 50 * kPi}},
      {{0, -1, 0}, {150 * kPi, 50 * kPi}},  // the azimuth -pi/2 moves to 3 pi/2
      {{1, 0, 1}, {0, 25 * kPi}},
  };
  for (const auto& c : cases) {
    cv::Point2d p;
    cam.projection(c.P, p);
    EXPECT_NEAR(p.x, c.expected.x, 1e-9) << c.P;
    EXPECT_NEAR(p.y, c.expected.y, 1e-9) << c.P;
  }
  cv::Point3d ray;
  ASSERT_EQ(cam.toRay(cv::Point2d(0, 0), ray), 0);
  EXPECT_EQ(ray, cv::Point3d(0, 0, 1));
  // (150π, 50π) is azimuth 3π/2 at 90 degrees from +z, which is (0, -1, 0).
  ASSERT_EQ(cam.toRay(cv::Point2d(150 * kPi, 50 * kPi), ray), 0);
  EXPECT_NEAR(ray.x, 0, 1e-12);
  EXPECT_NEAR(ray.y, -1, 1e-12);
  EXPECT_NEAR(ray.z, 0, 1e-12);
  // A scale of 0 leaves invScale infinite instead of throwing.
  EXPECT_TRUE(std::isinf(EquirectCamera<double>(0).invScale));
}

TEST(EquirectCamera, RoundTripsOverThePanorama) {
  const int width = 360, height = 180;
  // A scale of 360 / 2π maps the 360 columns onto a full turn, one column per degree; rows run
  // from 5 to 175, so neither pole at row 0 or 180 is sampled.
  EquirectCamera<float> cam(width / static_cast<float>(2 * kPi));
  const cv::Mat_<float> R = cv::Mat_<float>(cv::Mat(cv::Matx33f(test::Rz(0.4) * test::Rx(-1.2))));
  for (int y = 5; y < height; y += 10)
    for (int x = 0; x < width; x += 10) {
      const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
      cv::Point3f ray;
      ASSERT_EQ(cam.toRay(p, ray), 0);
      // Rays from this toRay are unit vectors.
      EXPECT_NEAR(cv::norm(ray), 1, 1e-6);
      // Column 0 and column `width` are the same azimuth.
      auto columnError = [&](float bx) { return std::abs(std::remainder(bx - x, float(width))); };
      cv::Point2f back;
      cam.projection(ray, back);
      EXPECT_LT(columnError(back.x), 2e-3) << p << " " << back;
      EXPECT_NEAR(back.y, y, 2e-3) << p;
      // Rotated path: toRay with R and an empty t, then back through projection with R transposed.
      ASSERT_EQ(cam.toRay(p, R, cv::Mat_<float>(), ray), 0);
      cam.projection(ray, cv::Mat_<float>(R.t()), back);
      EXPECT_LT(columnError(back.x), 2e-3) << p << " " << back;
      EXPECT_NEAR(back.y, y, 2e-3) << p;
    }
}

}  // namespace
}  // namespace orv
