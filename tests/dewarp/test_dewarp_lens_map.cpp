#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "Dewarp/Dewarp.h"
#include "DewarpTestSupport.h"
#include "Lens.h"
#include "Transform/Transform.h"
#include "angles.h"

namespace {

using orv::Dewarp;
using orv::DewarpInspector;
using orv_test::Buffer;
using orv_test::takeFloats;

using orv::kPi;

// R = Ry(pitch + 90) * Rz(yaw) * Rx(roll) * Rz(extra yaw).
std::vector<float> lensRotation(const orv::_Euler& e, float extraYaw = 0) {
  std::vector<float> R{1, 0, 0, 0, 1, 0, 0, 0, 1};
  orv::Transform::rotPitch(e.pitch + 90, R.data());
  orv::Transform::rotYaw(e.yaw, R.data());
  orv::Transform::rotRoll(e.roll, R.data());
  orv::Transform::rotYaw(extraYaw, R.data());
  return R;
}

// Directions of the dewarp object's output grid, for the fisheye-to-sphere builder.
cv::Mat gridDirections(int W, int H, orv::MAPTYPE type) {
  const double wd = type == orv::NORMALIZED ? W - 1 : W;
  const double hd = type == orv::NORMALIZED ? H - 1 : H;
  cv::Mat dirs(H, W, CV_32FC3);
  for (int r = 0; r < H; ++r) {
    for (int c = 0; c < W; ++c) {
      const float theta = static_cast<float>(r * kPi / hd);
      const float phi = static_cast<float>(2 * kPi - c * 2 * kPi / wd);
      dirs.at<cv::Vec3f>(r, c) = cv::Vec3f(std::cos(phi) * std::sin(theta),
                                           std::sin(phi) * std::sin(theta), std::cos(theta));
    }
  }
  return dirs;
}

struct ParsedRig {
  Dewarp d;
  explicit ParsedRig(const std::string& offset) { EXPECT_TRUE(d.setOffset(offset)); }
  const orv::_LenParam& param(int i) const { return DewarpInspector(d).lenParams()[i]; }
  const orv::_Euler& euler(int i) const { return DewarpInspector(d).eulers()[i]; }
};

TEST(DewarpLensMap, AgreesWithTheFisheyeToSphereBuilder) {
  // The sphere builder writes x / width and y / height wherever the direction is in view; the
  // lens map keeps those inside the picture, in pixels or in fractions of size - 1.
  const ParsedRig rig(orv_test::kSixLensRig);
  const int W = 96, H = 48, inW = 2560, inH = 1440;
  for (orv::MAPTYPE type : {orv::PIXEL, orv::NORMALIZED}) {
    const cv::Mat dirs = gridDirections(W, H, type);
    for (int lens = 0; lens < 6; ++lens) {
      SCOPED_TRACE(testing::Message() << "lens " << lens << ", map type " << type);
      const orv::_LenParam& p = rig.param(lens);
      const float extraYaw = 17;
      std::vector<float> R = lensRotation(rig.euler(lens), extraYaw);
      cv::Mat Rm(3, 3, CV_32F, R.data());
      cv::Mat sphere = cv::Mat::zeros(H, W, CV_32FC2);
      Dewarp::getMap(sphere, dirs, p.cx, p.cy, p.radius, p.type, inW, inH,
                     W, H, Rm);
      const Buffer<float> mine = takeFloats(Dewarp::getMap(
          p, rig.euler(lens), inW, inH, W, H, 0, 0, 0, 0, extraYaw, 0, type));
      const float sx = type == orv::PIXEL ? 1.f : 1.f / (inW - 1);
      const float sy = type == orv::PIXEL ? 1.f : 1.f / (inH - 1);
      int accepted = 0;
      for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
          const cv::Vec2f s = sphere.at<cv::Vec2f>(r, c);
          const float* m = mine.get() + 2 * (r * W + c);
          const float x = s[0] * inW, y = s[1] * inH;
          // Clearly inside the picture (a NORMALIZED position also keeps its neighbour at
          // size * x / (size - 1) inside, which ends near size - 2): the lens map must keep it.
          const bool inside = x >= 0.5f && x < inW - 2.5f && y >= 0.5f && y < inH - 2.5f &&
                              !(s[0] == 0 && s[1] == 0);
          if (m[0] == 0 && m[1] == 0) {
            EXPECT_FALSE(inside) << "row " << r << " col " << c;
            continue;
          }
          ++accepted;
          EXPECT_NEAR(m[0], x * sx, 0.01f * sx) << "row " << r << " col " << c;
          EXPECT_NEAR(m[1], y * sy, 0.01f * sy) << "row " << r << " col " << c;
        }
      }
      EXPECT_GT(accepted, W * H / 5);
    }
  }
}

TEST(DewarpLensMap, DoublePrecisionFormAgreesWithTheRecordForm) {
  const ParsedRig rig(orv_test::kSixLensRig);
  const int W = 128, H = 64, inW = 1280, inH = 720;  // half the calibration picture
  for (orv::MAPTYPE type : {orv::PIXEL, orv::NORMALIZED}) {
    for (int lens = 0; lens < 6; ++lens) {
      SCOPED_TRACE(testing::Message() << "lens " << lens << ", map type " << type);
      const orv::_LenParam& p = rig.param(lens);
      std::vector<float> R = lensRotation(rig.euler(lens));
      const Buffer<float> exact = takeFloats(Dewarp::getMap(
          p.cx, p.cy, p.radius, p.width, p.height, inW, inH, W, H, p.type, R.data(), 0, 0, 0, 0,
          0.f, 0.f, type));
      const Buffer<float> fast = takeFloats(
          Dewarp::getMap(p, rig.euler(lens), inW, inH, W, H, 0, 0, 0, 0, 0, 0, type));
      const float pixelsX = type == orv::PIXEL ? 1.f : 1.f / (inW - 1);
      const float pixelsY = type == orv::PIXEL ? 1.f : 1.f / (inH - 1);
      // On the optical axis the polynomial's r(0) (not 0 for this lens type) points along an
      // azimuth that rounding alone decides: there the two forms may differ by twice r(0).
      const float k = p.radius / orv::fov2Radius<float>(p.fov / 2, p.type);
      const float axisSlack = 2 * std::fabs(k * orv::fov2Radius<float>(0, p.type)) * inW / p.width;
      const float axisX = p.cx * inW / p.width, axisY = p.cy * inH / p.height;
      int disagree = 0;
      for (int i = 0; i < W * H; ++i) {
        const bool a = exact[2 * i] != 0 || exact[2 * i + 1] != 0;
        const bool b = fast[2 * i] != 0 || fast[2 * i + 1] != 0;
        if (a != b) {
          ++disagree;  // only where rounding tips a point across the picture's border
          continue;
        }
        const bool nearAxis = std::hypot(exact[2 * i] / pixelsX - axisX,
                                         exact[2 * i + 1] / pixelsY - axisY) < 1;
        const float tol = nearAxis ? axisSlack + 0.02f : 0.02f;
        EXPECT_NEAR(exact[2 * i], fast[2 * i], tol * pixelsX) << i;
        EXPECT_NEAR(exact[2 * i + 1], fast[2 * i + 1], tol * pixelsY) << i;
      }
      EXPECT_LE(disagree, 2);
    }
  }
}

TEST(DewarpLensMap, OpticalAxisLandsOnTheCentreAndTheViewEndsAtHalfTheFieldOfView) {
  // A lens looking straight ahead (the panorama's middle column) with a small circle.
  orv::_LenParam p;
  p.cx = 1280;
  p.cy = 720;
  p.radius = 600;
  p.width = 2560;
  p.height = 1440;
  p.type = 12;
  p.lensesPerImage = 1;
  const orv::_Euler e;
  const int W = 720, H = 360;  // half a degree per point
  const Buffer<float> map =
      takeFloats(Dewarp::getMap(p, e, 2560, 1440, W, H, 0, 0, 0, 0, 0, 0, orv::PIXEL));
  const float fov = static_cast<float>(orv::Lens::getFov(12));
  const float k = p.radius / orv::fov2Radius<float>(fov / 2, 12);
  const float* axis = map.get() + 2 * (H / 2 * W + W / 2);
  // The polynomial's r(0) is not exactly 0 for this lens type.
  EXPECT_NEAR(std::hypot(axis[0] - p.cx, axis[1] - p.cy), std::fabs(k * orv::fov2Radius<float>(0, 12)), 1e-3);
  // Along the equator, column W/2 - 2 * angle is `angle` degrees off the axis.
  for (float angle : {30.f, 60.f, 99.5f}) {
    const int c = W / 2 - static_cast<int>(2 * angle);
    const float* pt = map.get() + 2 * (H / 2 * W + c);
    SCOPED_TRACE(angle);
    EXPECT_NEAR(std::hypot(pt[0] - p.cx, pt[1] - p.cy), k * orv::fov2Radius<float>(angle, 12), 0.05);
  }
  const float* beyond = map.get() + 2 * (H / 2 * W + W / 2 - 201);  // 100.5 degrees
  EXPECT_EQ(beyond[0], 0);
  EXPECT_EQ(beyond[1], 0);
}

TEST(DewarpLensMap, RegionIsTheMatchingBlockOfTheWholeMap) {
  const ParsedRig rig(orv_test::kSixLensRig);
  const int W = 64, H = 32, x0 = 5, y0 = 3, rw = 20, rh = 11;
  const orv::_LenParam& p = rig.param(1);
  std::vector<float> R = lensRotation(rig.euler(1));
  const Buffer<float> whole =
      takeFloats(Dewarp::getMap(p, rig.euler(1), 2560, 1440, W, H, 0, 0, 0, 0, 0, 0, orv::PIXEL));
  const Buffer<float> wholeExact = takeFloats(Dewarp::getMap(
      p.cx, p.cy, p.radius, p.width, p.height, 2560, 1440, W, H, p.type, R.data(), 0, 0, W, 0,
      0.f, 0.f, orv::PIXEL));  // a height of 0 means the whole grid too
  std::vector<float> region(rw * rh * 2, -1.f), regionExact(rw * rh * 2, -1.f);
  Dewarp::getMap(region.data(), p, rig.euler(1), 2560, 1440, W, H, x0, y0, rw, rh, 0, 0,
                 orv::PIXEL);
  Dewarp::getMap(regionExact.data(), p.cx, p.cy, p.radius, p.width, p.height, 2560, 1440, W, H,
                 p.type, R.data(), x0, y0, rw, rh, 0.f, 0.f, orv::PIXEL);
  for (int r = 0; r < rh; ++r) {
    for (int c = 0; c < rw; ++c) {
      for (int k = 0; k < 2; ++k) {
        const size_t in = 2 * ((r + y0) * W + c + x0) + k, out = 2 * (r * rw + c) + k;
        ASSERT_EQ(region[out], whole[in]) << r << "," << c;
        ASSERT_EQ(regionExact[out], wholeExact[in]) << r << "," << c;
      }
    }
  }
}

TEST(DewarpLensMap, EveryRowIsWrittenOnceWhateverTheNumberOfRows) {
  // Eight workers share the rows; with fewer rows than workers the last one takes them all.
  const ParsedRig rig(orv_test::kSixLensRig);
  const orv::_LenParam& p = rig.param(0);
  const int W = 24;
  for (int H = 1; H <= 19; ++H) {
    SCOPED_TRACE(H);
    std::vector<float> all(W * H * 2, -1.f);
    Dewarp::getMap(all.data(), p, rig.euler(0), 2560, 1440, W, 40, 0, 10, W, H, 0, 0, orv::PIXEL);
    for (int r = 0; r < H; ++r) {
      std::vector<float> row(W * 2, -1.f);
      Dewarp::getMap(row.data(), p, rig.euler(0), 2560, 1440, W, 40, 0, 10 + r, W, 1, 0, 0,
                     orv::PIXEL);
      ASSERT_EQ(0, std::memcmp(row.data(), all.data() + r * W * 2, W * 2 * sizeof(float)));
    }
  }
}

TEST(DewarpLensMap, TwoLensesOfOnePictureKeepToTheirHalf) {
  const ParsedRig rig(orv_test::kTwoLens);
  const int W = 128, H = 64, inW = 2560, inH = 1280;
  for (int lens = 0; lens < 2; ++lens) {
    const Buffer<float> map = takeFloats(Dewarp::getMap(rig.param(lens), rig.euler(lens), inW,
                                                        inH, W, H, 0, 0, 0, 0, 0, 0, orv::PIXEL));
    int accepted = 0;
    for (int i = 0; i < W * H; ++i) {
      const float x = map[2 * i];
      if (x == 0 && map[2 * i + 1] == 0) continue;
      ++accepted;
      if (lens == 0) {
        ASSERT_LT(x, inW / 2);
      } else {
        ASSERT_GE(x, inW / 2);
        ASSERT_LT(x, inW - 1);
      }
    }
    EXPECT_GT(accepted, W * H / 4);
  }
}

TEST(DewarpLensMap, UnknownPictureSharingLeavesPointsInViewUnwritten) {
  orv::_LenParam p;
  p.cx = 640;
  p.cy = 360;
  p.radius = 600;
  p.width = 1280;
  p.height = 720;
  p.type = 12;
  p.lensesPerImage = 3;
  const int W = 32, H = 16;
  std::vector<float> map(W * H * 2, -7.f);
  Dewarp::getMap(map.data(), p, orv::_Euler(), 1280, 720, W, H, 0, 0, 0, 0, 0, 0, orv::PIXEL);
  int untouched = 0, outOfView = 0;
  for (int i = 0; i < W * H; ++i) {
    if (map[2 * i] == -7.f && map[2 * i + 1] == -7.f) ++untouched;
    else if (map[2 * i] == 0 && map[2 * i + 1] == 0) ++outOfView;
  }
  EXPECT_EQ(untouched + outOfView, W * H);
  EXPECT_GT(untouched, 0);
  EXPECT_GT(outOfView, 0);
}

TEST(DewarpLensMap, NormalizedPositionsKeepTheirBilinearNeighbourInside) {
  // A lens type whose polynomial starts at 0 puts the optical axis exactly on the circle
  // centre; with the centre at x = 2558 the position is kept as 2558 / 2559, at 2558.5 (still
  // inside the picture) it is refused, since 2560 * 2558.5 / 2559 is not below 2559.
  for (float cx : {2558.f, 2558.5f}) {
    SCOPED_TRACE(cx);
    orv::_LenParam p;
    p.cx = cx;
    p.cy = 700;
    p.radius = 600;
    p.width = 2560;
    p.height = 1440;
    p.type = 10;
    p.lensesPerImage = 1;
    std::vector<float> R = lensRotation(orv::_Euler());
    for (bool exact : {false, true}) {
      SCOPED_TRACE(exact ? "double form" : "record form");
      // Grid sizes whose middle point looks along -x: 64 by 32 for PIXEL, 65 by 33 for
      // NORMALIZED.
      const auto build = [&](orv::MAPTYPE type, int W, int H) {
        return takeFloats(exact ? Dewarp::getMap(cx, 700.f, 600.f, 2560, 1440, 2560, 1440, W, H,
                                                 10, R.data(), 0, 0, 0, 0, 0.f, 0.f, type)
                                : Dewarp::getMap(p, orv::_Euler(), 2560, 1440, W, H, 0, 0, 0,
                                                 0, 0, 0, type));
      };
      const Buffer<float> pixel = build(orv::PIXEL, 64, 32);
      const float* pixelAxis = pixel.get() + 2 * (16 * 64 + 32);
      EXPECT_NEAR(pixelAxis[0], cx, 1e-3);
      EXPECT_NEAR(pixelAxis[1], 700, 1e-3);

      const int W = 65, H = 33;
      const Buffer<float> norm = build(orv::NORMALIZED, W, H);
      const float* normAxis = norm.get() + 2 * (16 * W + 32);
      if (cx == 2558.f) {
        EXPECT_NEAR(normAxis[0], 2558.f / 2559.f, 1e-6);
        EXPECT_NEAR(normAxis[1], 700.f / 1439.f, 1e-6);
      } else {
        EXPECT_EQ(normAxis[0], 0);
        EXPECT_EQ(normAxis[1], 0);
      }
      for (int i = 0; i < W * H; ++i) {
        ASSERT_LT(2560 * norm[2 * i], 2559);
        ASSERT_LT(1440 * norm[2 * i + 1], 1439);
      }
    }
  }
}

}  // namespace
