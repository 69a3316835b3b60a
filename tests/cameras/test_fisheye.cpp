// The fisheye and equidistant fisheye camera models.

#include "CameraTestUtil.h"
#include "geometry.h"
#include "Lens.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orv {
namespace {

using test::kPi;
using test::radians;

// Builds Ry(pitch) Rz(yaw) Rx(roll) from degrees in double precision, then copies it entry by
// entry into a matrix of the instance's type, so the float round trips use the same rotation
// rounded once.
template <typename T>
cv::Mat_<T> rotationMatrix(double pitch, double yaw, double roll) {
  const cv::Matx33d R = test::Ry(radians(pitch)) * test::Rz(radians(yaw)) * test::Rx(radians(roll));
  cv::Mat_<T> out(3, 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out(r, c) = static_cast<T>(R(r, c));
  return out;
}

// The expected scale and invScale agree with the type 12 polynomial at half the 200-degree field,
// about 2.9522183: 1000 / 2.9522183 ≈ 338.728339 and 2.9522183 / 1000 ≈ 0.0029522183.
TEST(FisheyeCamera, LensTableSetUp) {
  FisheyeCamera<double> cam(12, 7, 1000, 1500, 1500);
  EXPECT_EQ(cam.fov, 200);
  EXPECT_NEAR(cam.scale, 338.728339, 1e-6);
  EXPECT_NEAR(cam.invScale, 0.0029522183, 1e-10);
  EXPECT_EQ(cam.lensType, 12);
  EXPECT_EQ(cam.version, 7);
  EXPECT_EQ(cam.center, cv::Point2d(1500, 1500));

  // The record's own field of view and coefficients are not consulted.
  tagFisheyeIntrincParams<double> record(12, 7);
  record.center = {1500, 1500};
  record.radius = 1000;
  record.fov = 190;
  record.coeffs = cv::Vec<double, 5>::all(1);
  FisheyeCamera<double> fromRecord(record);
  EXPECT_EQ(fromRecord.fov, 200);
  EXPECT_EQ(fromRecord.scale, cam.scale);
  EXPECT_EQ(fromRecord.coeffs[1], cam.coeffs[1]);

  // Given coefficients: the same scale up to the last bits.
  FisheyeCamera<double> given(12, 7, 1000, cv::Point2d(1500, 1500), cam.coeffs, 200);
  // With coefficients and 200 degrees passed in, the scale is derived from them, so it matches the
  // table-built camera to within a relative 1e-12.
  EXPECT_NEAR(given.scale, cam.scale, 1e-12 * cam.scale);
  // The float camera built inline supplies only its coefficients; its centre of (0, 0) plays no
  // part.
  FisheyeCamera<float> givenf(12, 7, 1000, cv::Point2f(1500, 1500),
                              FisheyeCamera<float>(12, 7, 1000, 0, 0).coeffs, 200);
  EXPECT_NEAR(givenf.scale, 338.728339f, 1e-3);
}

// The image radius depends only on the angle from +z: (0, 1, 0) and (3, 4, 0) both sit at 90
// degrees with radius 924.1761, which (3, 4, 0) splits 0.6 and 0.8 into 554.5057 and 739.3409. (1,
// 0, 1) and (0.2, 0, 0.2) share an image, so only direction matters, and points behind the camera
// give the (-1, -1) sentinel.
TEST(FisheyeCamera, KnownProjections) {
  FisheyeCamera<double> cam(12, 7, 1000, cv::Point2d(1500, 1500));
  FisheyeCamera<float> camf(12, 7, 1000, cv::Point2f(1500, 1500));
  struct Case {
    cv::Point3d P;
    cv::Point2d expected;
  } const cases[] = {
      {{1, 0, 1}, {1992.5540, 1500}},
      {{0.2, 0, 0.2}, {1992.5540, 1500}},
      {{0, 1, 0}, {1500, 2424.1761}},
      {{3, 4, 0}, {2054.5057, 2239.3409}},
      {{0, 0, -1}, {-1, -1}},
      {{0.0002, 0, 0.0002}, {-1, -1}},  // squared length below the float epsilon
      {{0, 0, 5}, {1500, 1500}},        // the optical axis images at the centre
  };
  for (const auto& c : cases) {
    cv::Point2d p;
    cam.projection(c.P, p);
    EXPECT_NEAR(p.x, c.expected.x, 1e-4) << c.P;
    EXPECT_NEAR(p.y, c.expected.y, 1e-4) << c.P;
    cv::Point2f pf;
    camf.projection(cv::Point3f(c.P), pf);
    EXPECT_NEAR(pf.x, c.expected.x, 2e-3) << c.P;
    EXPECT_NEAR(pf.y, c.expected.y, 2e-3) << c.P;
  }
}

// Half the field of view is not imaged: the comparison is strict.
TEST(FisheyeCamera, HalfFieldOfViewNotImaged) {
  // Only the type 12 coefficients are taken from this camera; the tested one reuses them with the
  // field narrowed to 180 degrees.
  const FisheyeCamera<double> table(12, 7, 1000, 1500, 1500);
  FisheyeCamera<double> cam(12, 7, 1000, cv::Point2d(1500, 1500), table.coeffs, 180);
  cv::Point2d p;
  cam.projection(cv::Point3d(1, 0, 1e-9), p);  // just inside 90 degrees
  // The point lands more than 999 pixels right of the centre, at the edge of the 1000-pixel
  // circle.
  EXPECT_GT(p.x, 2499);
  cam.projection(cv::Point3d(1, 0, 0), p);  // exactly 90 degrees
  EXPECT_EQ(p, cv::Point2d(-1, -1));
}

TEST(FisheyeCamera, ToRayUndoesProjection) {
  FisheyeCamera<double> cam(12, 7, 1000, 1500, 1500);
  cv::Point3d ray;
  // 1992.5540 is the 45-degree image from KnownProjections, so the ray comes back as the unit
  // vector along (1, 0, 1).
  ASSERT_EQ(cam.toRay(cv::Point2d(1992.5540, 1500), ray), 0);
  EXPECT_NEAR(ray.x, 0.7071068, 1e-6);
  EXPECT_NEAR(ray.y, 0, 1e-12);
  EXPECT_NEAR(ray.z, 0.7071068, 1e-6);

  // The circle centre is the optical axis.
  ASSERT_EQ(cam.toRay(cv::Point2d(1500, 1500), ray), 0);
  // Exact equality: the centre must give (0, 0, 1) with no rounding left in x or y.
  EXPECT_EQ(ray, cv::Point3d(0, 0, 1));
}

// Every in-fov direction on a grid comes back through projection then toRay, for both
// instances and lens types whose polynomial is monotonic over the half field of view.
template <typename T>
void checkRoundTrips(int lensType, double tolerance) {
  SCOPED_TRACE(testing::Message() << "lens type " << lensType);
  // Centre (1280, 720) with radius 1280, so the image is not square and the centre is not at half
  // the radius.
  FisheyeCamera<T> cam(lensType, 7, T(1280), T(1280), T(720));
  const double half = Lens::getFov(lensType) / 2;
  // Off-axis angles run from 0.5 in 2.5-degree steps strictly below half the field; azimuths run
  // from -180 to 170 in 17.5-degree steps, 21 of them.
  for (double off = 0.5; off < half; off += 2.5)
    for (double azimuth = -180; azimuth < 180; azimuth += 17.5) {
      const cv::Point3_<T> dir(static_cast<T>(std::sin(radians(off)) * std::cos(radians(azimuth))),
                               static_cast<T>(std::sin(radians(off)) * std::sin(radians(azimuth))),
                               static_cast<T>(std::cos(radians(off))));
      cv::Point_<T> p;
      cam.projection(dir, p);
      // Every grid direction lies inside the half field, so the sentinel here would mean a visible
      // ray was rejected.
      ASSERT_NE(p, cv::Point_<T>(-1, -1)) << off << " " << azimuth;
      cv::Point3_<T> ray;
      ASSERT_EQ(cam.toRay(p, ray), 0) << off << " " << azimuth;
      ASSERT_NEAR(ray.x, dir.x, tolerance) << off << " " << azimuth;
      ASSERT_NEAR(ray.y, dir.y, tolerance) << off << " " << azimuth;
      ASSERT_NEAR(ray.z, dir.z, tolerance) << off << " " << azimuth;

      // The same with a rotation: toRay applies R, projection takes the transpose.
      const cv::Mat_<T> R = rotationMatrix<T>(30, -50, 110);
      const cv::Mat_<T> t = (cv::Mat_<T>(3, 1) << T(1), T(-2), T(0.5));
      cv::Point3_<T> world;
      ASSERT_EQ(cam.toRay(p, R, t, world), 0);
      cv::Point_<T> back;
      cam.projection(world, cv::Mat_<T>(R.t()), t, back);
      // The pixel tolerance is 2000 times the ray tolerance, since a unit change of direction
      // moves the image by up to about the 1280-pixel radius.
      ASSERT_NEAR(back.x, p.x, tolerance * 2000);
      ASSERT_NEAR(back.y, p.y, tolerance * 2000);
    }
}

TEST(FisheyeCamera, RoundTripsOverTheField) {
  // Types 12, 10 and 1 are the monotonic ones named by the helper; float runs are allowed 2e-4
  // against 1e-9 for double.
  for (int type : {12, 10, 1}) {
    checkRoundTrips<double>(type, 1e-9);
    checkRoundTrips<float>(type, 2e-4);
  }
}

// Points whose angle the polynomial cannot reach are rejected, not turned into NaN rays.
TEST(FisheyeCamera, ToRayRejectsWhatItCannotSee) {
  FisheyeCamera<double> cam(12, 7, 1000, 1500, 1500);
  FisheyeCamera<float> camf(12, 7, 1000, 1500, 1500);
  const cv::Mat_<double> R = cv::Mat_<double>::eye(3, 3), t = cv::Mat_<double>::zeros(3, 1);
  // (2600, 1500) lies 1100 pixels and (1500, -100) 1600 pixels from the centre, both outside the
  // 1000-pixel radius, and a NaN coordinate must be rejected as well.
  for (const cv::Point2d p : {cv::Point2d(2600, 1500), cv::Point2d(1500, -100),
                              cv::Point2d(std::nan(""), 3)}) {
    // Seeding the ray with 5s shows that failure overwrites it with zeros instead of leaving it
    // untouched.
    cv::Point3d ray(5, 5, 5);
    EXPECT_EQ(cam.toRay(p, ray), -1) << p;
    EXPECT_EQ(ray, cv::Point3d(0, 0, 0));
    ray = {5, 5, 5};
    EXPECT_EQ(cam.toRay(p, R, t, ray), -1) << p;
    EXPECT_EQ(ray, cv::Point3d(0, 0, 0));
    cv::Point3f rayf(5, 5, 5);
    EXPECT_EQ(camf.toRay(cv::Point2f(p), rayf), -1) << p;
    EXPECT_EQ(rayf, cv::Point3f(0, 0, 0));
  }
  // A lens whose polynomial starts above 0 (type 9) does not image its very centre.
  FisheyeCamera<double> type9(9, 7, 1000, 1500, 1500);
  cv::Point3d ray;
  // Radii of 0 and 0.5 pixels lie below what the polynomial reaches at angle 0, so no angle exists
  // for them; 300 pixels out is reachable.
  EXPECT_EQ(type9.toRay(cv::Point2d(1500, 1500), ray), -1);
  EXPECT_EQ(type9.toRay(cv::Point2d(1500.5, 1500), ray), -1);
  EXPECT_EQ(type9.toRay(cv::Point2d(1800, 1500), ray), 0);
}

TEST(FisheyeCamera, MissingMatricesRaise) {
  FisheyeCamera<double> cam(12, 7, 1000, 1500, 1500);
  const cv::Mat_<double> R = cv::Mat_<double>::eye(3, 3), t = cv::Mat_<double>::zeros(3, 1);
  cv::Point2d p(7, 7);
  cv::Point3d ray(7, 7, 7);
  // An empty R, or one that is not 3 by 3, throws cv::Exception from the three-argument projection
  // before p is written.
  EXPECT_THROW(cam.projection(cv::Point3d(0, 0, 1), cv::Mat_<double>(), p), cv::Exception);
  EXPECT_THROW(cam.projection(cv::Point3d(0, 0, 1), cv::Mat_<double>(2, 3, 0.0), p),
               cv::Exception);
  EXPECT_EQ(p, cv::Point2d(7, 7));
  // The R, t form of toRay needs both: an empty t or an empty R throws, and ray keeps its seeded
  // 7s.
  EXPECT_THROW(cam.toRay(cv::Point2d(1600, 1500), R, cv::Mat_<double>(), ray), cv::Exception);
  EXPECT_THROW(cam.toRay(cv::Point2d(1600, 1500), cv::Mat_<double>(), t, ray), cv::Exception);
  EXPECT_EQ(ray, cv::Point3d(7, 7, 7));

  // The four-argument projection tests both for emptiness.
  cam.projection(cv::Point3d(1, 0, 1), cv::Mat_<double>(), cv::Mat_<double>(), p);
  EXPECT_NEAR(p.x, 1992.5540, 1e-4);
  // (2, 0, 1) minus t = (1, 0, 0) is (1, 0, 1), so the same 45-degree image shows that t is
  // subtracted before projecting.
  cam.projection(cv::Point3d(2, 0, 1), cv::Mat_<double>(),
                 (cv::Mat_<double>(3, 1) << 1, 0, 0), p);
  EXPECT_NEAR(p.x, 1992.5540, 1e-4);
}

TEST(EquidistFisheyeCamera, KnownAnswers) {
  // Centre (500, 500), 5 pixels per degree, 180-degree field: the 45-degree ray (1, 0, 1) lands 45
  // × 5 = 225 pixels right of the centre, at 725.
  EquidistFisheyeCamera<double> cam(500, 500, 5, 180);
  cv::Point2d p;
  cam.projection(cv::Point3d(1, 0, 1), p);
  EXPECT_NEAR(p.x, 725, 1e-9);
  EXPECT_NEAR(p.y, 500, 1e-9);
  cam.projection(cv::Point3d(0, 0, -1), p);
  EXPECT_EQ(p, cv::Point2d(-1, -1));
  cam.projection(cv::Point3d(0, 0, 2), p);
  EXPECT_EQ(p, cv::Point2d(500, 500));
  // A zero vector has no direction and gets the sentinel.
  cam.projection(cv::Point3d(0, 0, 0), p);
  EXPECT_EQ(p, cv::Point2d(-1, -1));

  cv::Point3d ray;
  ASSERT_EQ(cam.toRay(cv::Point2d(725, 500), ray), 0);
  EXPECT_NEAR(ray.x, 0.7071068, 1e-7);
  EXPECT_NEAR(ray.z, 0.7071068, 1e-7);
  // The two-argument form stores single-precision components.
  EXPECT_EQ(ray.x, static_cast<double>(static_cast<float>(ray.x)));
  ASSERT_EQ(cam.toRay(cv::Point2d(500, 500), ray), 0);
  EXPECT_EQ(ray, cv::Point3d(0, 0, 1));

  // 92 degrees: beyond half the field of view, within the whole of it.
  ray = {9, 9, 9};
  // 460 pixels below the centre at 5 pixels per degree is 92 degrees, past the two-argument limit
  // of 90.
  EXPECT_EQ(cam.toRay(cv::Point2d(500, 960), ray), -1);
  EXPECT_EQ(ray, cv::Point3d(0, 0, 0));
  // The four-argument form with empty matrices accepts the same point and returns (0, sin 92°, cos
  // 92°).
  ASSERT_EQ(cam.toRay(cv::Point2d(500, 960), cv::Mat_<double>(), cv::Mat_<double>(), ray), 0);
  EXPECT_NEAR(ray.x, 0, 1e-12);
  EXPECT_NEAR(ray.y, 0.9993908, 1e-7);
  EXPECT_NEAR(ray.z, -0.0348995, 1e-7);
  // 901 pixels is 180.2 degrees, beyond the whole 180-degree field, so this form rejects it.
  EXPECT_EQ(cam.toRay(cv::Point2d(500, 1401), cv::Mat_<double>(), cv::Mat_<double>(), ray), -1);
}

TEST(EquidistFisheyeCamera, CentreFromScaleAndFov) {
  // Without a centre it is placed at pixelsPerDegree times fov on both axes: 5 × 180 = 900, and
  // 2.5 × 201 = 502.5 comes out as 503.
  EXPECT_EQ(EquidistFisheyeCamera<double>(5, 180).center, cv::Point2d(900, 900));
  EXPECT_EQ(EquidistFisheyeCamera<float>(2.5f, 201).center, cv::Point2f(503, 503));
  EquidistFisheyeCamera<float> c(cv::Point2f(3, 4), 2, 90);
  EXPECT_EQ(c.center, cv::Point2f(3, 4));
  EXPECT_EQ(c.pixelsPerDegree, 2);
  EXPECT_EQ(c.fov, 90);
}

TEST(EquidistFisheyeCamera, RoundTripsWithRotation) {
  // Centre (640, 640) at 6 pixels per degree; grid points beyond 95 degrees, 570 pixels out, fail
  // the two-argument toRay and are skipped.
  EquidistFisheyeCamera<double> cam(640, 640, 6, 190);
  const cv::Mat_<double> R = rotationMatrix<double>(-20, 75, 5);
  const cv::Mat_<double> Rt = R.t();
  for (double x = 100; x < 1200; x += 97)
    for (double y = 100; y < 1200; y += 89) {
      const cv::Point2d p(x, y);
      cv::Point3d ray;
      if (cam.toRay(p, ray) != 0) continue;
      cv::Point2d back;
      cam.projection(ray, back);
      // The plain round trip is held to 2e-4 because the two-argument toRay stores float
      // components; the rotated path below is held to 1e-9.
      EXPECT_NEAR(back.x, x, 2e-4);
      EXPECT_NEAR(back.y, y, 2e-4);
      // A non-empty R with an empty t is accepted here, and the resulting ray goes back through
      // projection with R transposed.
      ASSERT_EQ(cam.toRay(p, R, cv::Mat_<double>(), ray), 0);
      cam.projection(ray, Rt, back);
      EXPECT_NEAR(back.x, x, 1e-9);
      EXPECT_NEAR(back.y, y, 1e-9);
    }
}

}  // namespace
}  // namespace orv
