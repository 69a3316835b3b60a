#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Dewarp/Dewarp.h"
#include "Offset.h"
#include "rig_strings.h"
#include "Transform/Transform.h"

namespace {

using orv::Dewarp;

constexpr int kWidth = 2560, kHeight = 1440, kType = 12;
constexpr double kCx = 1280, kCy = 720, kRadius = 1280;

// The lens rotation R = Ry(pitch + 90) * Rz(yaw) * Rx(roll) as the blenders build it.
cv::Mat lensRotation(float yaw, float pitch, float roll) {
  cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  orv::Transform::rotPitch(pitch + 90, R.ptr<float>());
  orv::Transform::rotYaw(yaw, R.ptr<float>());
  orv::Transform::rotRoll(roll, R.ptr<float>());
  return R;
}

// Independent inverse of the lens model: the lens-frame direction seen at fisheye pixel (x, y),
// from r(theta) = c0 + ... + c4 theta^4 scaled so that r(fov / 2) is the circle radius.
cv::Vec3d directionAt(double x, double y) {
  const double c[5] = {-1.0317e-3, 3.3102e-2, -1.6306e-5, 1.3047e-7, -3.2436e-9};
  const auto poly = [&](double t) { return (((c[4] * t + c[3]) * t + c[2]) * t + c[1]) * t + c[0]; };
  const double k = kRadius / poly(100.0);
  const double rho = std::hypot(x - kCx, y - kCy), phi = std::atan2(y - kCy, x - kCx);
  double lo = 0, hi = 100;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (k * poly(mid) < rho ? lo : hi) = mid;
  }
  const double theta = lo * M_PI / 180;
  return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

// World direction whose image under R is the lens-frame direction d: R^T d.
cv::Vec3f toWorld(const cv::Mat& R, const cv::Vec3d& d) {
  cv::Mat Rd;
  R.convertTo(Rd, CV_64F);
  const cv::Mat v = Rd.t() * cv::Mat(d);
  return cv::Vec3f(float(v.at<double>(0)), float(v.at<double>(1)), float(v.at<double>(2)));
}

cv::Mat sphereDirections(int w, int h) {
  cv::Mat sphere(h, w, CV_32FC3);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      const double polar = i * M_PI / (h - 1), azimuth = 2 * M_PI - j * 2 * M_PI / w;
      sphere.at<cv::Vec3f>(i, j) = cv::Vec3f(float(std::cos(azimuth) * std::sin(polar)),
                                             float(std::sin(azimuth) * std::sin(polar)),
                                             float(std::cos(polar)));
    }
  return sphere;
}

cv::Vec2d pixelOf(const cv::Vec2f& entry) { return {entry[0] * double(kWidth), entry[1] * double(kHeight)}; }

TEST(FisheyeMap, RoundTripThroughAnIndependentInverse) {
  const cv::Mat R = lensRotation(60, -180, -180);  // lens 2 of the built-in rig
  constexpr int W = 40, H = 25;
  cv::RNG rng(21);
  cv::Mat sphere(H, W, CV_32FC3);
  std::vector<cv::Vec2d> expected(W * H);
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      // Anywhere in the circle away from its centre, including beyond the picture's top and
      // bottom edges (the circle is taller than the picture).
      const double rho = rng.uniform(50.0, kRadius * 0.999), phi = rng.uniform(-M_PI, M_PI);
      expected[i * W + j] = {kCx + rho * std::cos(phi), kCy + rho * std::sin(phi)};
      sphere.at<cv::Vec3f>(i, j) = toWorld(R, directionAt(expected[i * W + j][0], expected[i * W + j][1]));
    }
  cv::Mat map(H, W, CV_32FC2, cv::Scalar::all(0));
  Dewarp::getMap(map, sphere, float(kCx), float(kCy), float(kRadius), kType, kWidth, kHeight, W, H, R);
  int outside = 0;
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      const cv::Vec2d got = pixelOf(map.at<cv::Vec2f>(i, j));
      EXPECT_NEAR(got[0], expected[i * W + j][0], 0.02) << i << "," << j;
      EXPECT_NEAR(got[1], expected[i * W + j][1], 0.02) << i << "," << j;
      outside += got[1] < 0 || got[1] >= kHeight;
    }
  EXPECT_GT(outside, 0);  // positions outside the picture are written too
}

TEST(FisheyeMap, HalfTheFieldOfViewLandsOnTheCircle) {
  // Candidates around theta = 100 degrees, a few float steps apart in z, in the lens frame
  // (identity rotation). Those mapped must be exactly those at or inside the boundary, and
  // the outermost mapped one lies on the circle.
  constexpr int N = 201;
  cv::Mat sphere(1, N, CV_32FC3);
  const float z0 = float(std::cos(100 * M_PI / 180));
  std::vector<double> theta(N);
  for (int n = 0; n < N; ++n) {
    float z = z0;
    for (int s = 0; s < std::abs(n - N / 2); ++s) z = std::nextafter(z, n < N / 2 ? 1.f : -1.f);
    const float x = std::sqrt(1.f - z * z);
    sphere.at<cv::Vec3f>(0, n) = cv::Vec3f(x, 0, z);
    theta[n] = std::acos(double(z) / std::sqrt(double(x) * x + double(z) * z)) * 180 / M_PI;
  }
  const cv::Vec2f unset(-7, -7);
  cv::Mat map(1, N, CV_32FC2, cv::Scalar(unset[0], unset[1]));
  Dewarp::getMap(map, sphere, float(kCx), float(kCy), float(kRadius), kType, kWidth, kHeight, N, 1,
                 cv::Mat::eye(3, 3, CV_32F));
  int lastMapped = -1;
  for (int n = 0; n < N; ++n) {
    const bool mapped = map.at<cv::Vec2f>(0, n) != unset;
    if (mapped) {
      EXPECT_EQ(lastMapped, n - 1) << "mapped candidates must be contiguous from the inside";
      lastMapped = n;
      EXPECT_LT(theta[n], 100 + 1e-4);
    } else {
      EXPECT_GT(theta[n], 100 - 1e-4);
    }
  }
  ASSERT_GT(lastMapped, 0);
  ASSERT_LT(lastMapped, N - 1);
  const cv::Vec2d edge = pixelOf(map.at<cv::Vec2f>(0, lastMapped));
  EXPECT_NEAR(std::hypot(edge[0] - kCx, edge[1] - kCy), kRadius, 0.05);
}

TEST(FisheyeMap, OpticalAxisLandsOnTheCentre) {
  // r(0) is c0, not 0: the axis lands |k * c0| (about 0.45 pixels) from the centre.
  const cv::Mat R = lensRotation(0, -0.f, -0.f);
  cv::Mat sphere(1, 1, CV_32FC3, cv::Scalar(-1, 0, 0));  // lens 0 looks along -x
  cv::Mat map(1, 1, CV_32FC2, cv::Scalar::all(0));
  Dewarp::getMap(map, sphere, float(kCx), float(kCy), float(kRadius), kType, kWidth, kHeight, 1, 1, R);
  const cv::Vec2d got = pixelOf(map.at<cv::Vec2f>(0, 0));
  const double offset = kRadius / orv::Lens::fov2Radius(100, kType) * 1.0317e-3;
  EXPECT_NEAR(std::hypot(got[0] - kCx, got[1] - kCy), offset, 1e-3);
  EXPECT_LT(offset, 0.5);
}

TEST(FisheyeMap, BuiltInRigAxesFallOnTheirColumns) {
  orv::Offset offset;
  ASSERT_TRUE(offset.setOffset(orv_test::kSixLensRig));
  std::vector<float> roll, pitch, yaw, cx, cy, radius;
  offset.getEuler(roll, pitch, yaw);
  offset.getCircle(cx, cy, radius);
  constexpr int W = 720, H = 361;
  const cv::Mat sphere = sphereDirections(W, H);
  const int expectedColumn[6] = {W / 2, 2 * W / 3, 5 * W / 6, 0, W / 6, W / 3};
  cv::Mat stacked(6 * H, W, CV_32FC2, cv::Scalar::all(0));
  for (int lens = 0; lens < 6; ++lens) {
    SCOPED_TRACE(lens);
    cv::Mat rows = stacked.rowRange(lens * H, (lens + 1) * H);
    Dewarp::getMap(rows, sphere, cx[lens], cy[lens], radius[lens], kType, kWidth, kHeight, W, H,
                   lensRotation(yaw[lens], pitch[lens], roll[lens]));
    double best = 1e9;
    cv::Point at;
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) {
        const cv::Vec2d p = pixelOf(rows.at<cv::Vec2f>(i, j));
        const double d = std::hypot(p[0] - cx[lens], p[1] - cy[lens]);
        if (rows.at<cv::Vec2f>(i, j) != cv::Vec2f(0, 0) && d < best) best = d, at = cv::Point(j, i);
      }
    EXPECT_EQ(at.x, expectedColumn[lens]);
    EXPECT_EQ(at.y, H / 2);
    EXPECT_LT(best, 0.5);
  }
}

TEST(FisheyeMap, UndefinedDirectionsAndRowSplits) {
  const cv::Mat R = lensRotation(-60, -0.f, -0.f);
  const cv::Mat sphere = sphereDirections(23, 40);
  cv::Mat full(40, 23, CV_32FC2, cv::Scalar::all(0));
  Dewarp::getMap(full, sphere, float(kCx), float(kCy), float(kRadius), kType, kWidth, kHeight, 23, 40, R);
  // Fewer rows than workers, and a row count that is not a multiple of eight: the same rows.
  for (int rows : {1, 5, 10, 17}) {
    SCOPED_TRACE(rows);
    cv::Mat part(rows, 23, CV_32FC2, cv::Scalar::all(0));
    Dewarp::getMap(part, sphere, float(kCx), float(kCy), float(kRadius), kType, kWidth, kHeight, 23, rows, R);
    EXPECT_EQ(cv::norm(part, full.rowRange(0, rows), cv::NORM_INF), 0);
  }
  // Columns beyond mapWidth and rows beyond mapHeight are not touched.
  cv::Mat narrow(40, 23, CV_32FC2, cv::Scalar::all(3));
  Dewarp::getMap(narrow, sphere, float(kCx), float(kCy), float(kRadius), kType, kWidth, kHeight, 11, 30, R);
  EXPECT_EQ(cv::countNonZero(narrow.colRange(11, 23).reshape(1) != 3), 0);
  EXPECT_EQ(cv::countNonZero(narrow.rowRange(30, 40).reshape(1) != 3), 0);

  // A zero-length or not-a-number direction leaves its element as it was.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  cv::Mat odd(1, 3, CV_32FC3);
  odd.at<cv::Vec3f>(0, 0) = cv::Vec3f(0, 0, 0);
  odd.at<cv::Vec3f>(0, 1) = cv::Vec3f(nan, 0, 1);
  odd.at<cv::Vec3f>(0, 2) = cv::Vec3f(0, 0, 5);  // not unit length: normalised after rotation
  cv::Mat map(1, 3, CV_32FC2, cv::Scalar(9, 9));
  Dewarp::getMap(map, odd, float(kCx), float(kCy), float(kRadius), kType, kWidth, kHeight, 3, 1,
                 cv::Mat::eye(3, 3, CV_32F));
  EXPECT_EQ(map.at<cv::Vec2f>(0, 0), cv::Vec2f(9, 9));
  EXPECT_EQ(map.at<cv::Vec2f>(0, 1), cv::Vec2f(9, 9));
  EXPECT_NE(map.at<cv::Vec2f>(0, 2), cv::Vec2f(9, 9));
}

TEST(FisheyeMapDeathTest, CallerErrorsStopWithTheCondition) {
  const cv::Mat sphere = sphereDirections(8, 4);
  cv::Mat map(4, 8, CV_32FC2);
  EXPECT_DEATH(Dewarp::getMap(map, sphere, 1, 1, 1, 12, 10, 10, 8, 4, cv::Mat::eye(3, 4, CV_32F)),
               "R.rows == 3 && R.cols == 3");
  EXPECT_DEATH(Dewarp::getMap(map, sphere, 1, 1, 1, 12, 10, 10, 9, 4, cv::Mat::eye(3, 3, CV_32F)),
               "mapWidth <= map.cols");
  cv::Mat wrong(4, 8, CV_32FC3);
  EXPECT_DEATH(Dewarp::getMap(wrong, sphere, 1, 1, 1, 12, 10, 10, 8, 4, cv::Mat::eye(3, 3, CV_32F)),
               "map.type\\(\\) == CV_32FC2");
}

}  // namespace
