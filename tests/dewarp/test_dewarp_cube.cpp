#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "Dewarp/Dewarp.h"
#include "DewarpTestSupport.h"
#include "Transform/Transform.h"
#include "angles.h"

namespace {

using orv::Dewarp;
using orv::DewarpInspector;
using orv_test::Buffer;
using orv_test::takeFloats;

using orv::kPi;

struct FaceCentre {
  orv::CUBETYPE face;
  float x, y;  // in a 1024 by 512 sphere image
};

TEST(DewarpCube, FaceCentresLandWhereTheFacesLook) {
  const FaceCentre cases[] = {
      {orv::NEG_X, 512, 256},  // straight ahead: the middle of the sphere image
      {orv::POS_Y, 768, 256},  // to its right
      {orv::NEG_Y, 256, 256},
      {orv::POS_X, 0, 256},    // behind: the seam of the image
      {orv::POS_Z, 0, 0},      // the zenith row
      {orv::NEG_Z, 512, 512},  // the nadir, below the last row (not wrapped to the zenith)
  };
  for (const FaceCentre& c : cases) {
    SCOPED_TRACE(c.face);
    const Buffer<float> map =
        takeFloats(Dewarp::getMapCube(1024, 512, 256, c.face, orv::PIXEL, nullptr));
    const float* centre = map.get() + 2 * (128 * 256 + 128);
    EXPECT_NEAR(centre[0], c.x, 1e-3);
    EXPECT_NEAR(centre[1], c.y, 1e-3);
    for (int i = 0; i < 256 * 256; ++i) {
      ASSERT_GE(map[2 * i], 0);
      ASSERT_LT(map[2 * i], 1024);
      ASSERT_GE(map[2 * i + 1], 0);
      ASSERT_LE(map[2 * i + 1], 512);
    }
  }
}

// Direction of a position in a W by H equirectangular image (column 0 at azimuth 2*pi, row 0
// at the zenith).
cv::Vec3d sphereDirection(float x, float y, int W, int H) {
  const double phi = 2 * kPi - x * 2 * kPi / W, theta = y * kPi / H;
  return {std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta)};
}

TEST(DewarpCube, FacesAreSeenUprightFromInside) {
  // Up is +z for the side faces, +x for the top and -x for the bottom; right is forward x up.
  struct Orientation {
    orv::CUBETYPE face;
    cv::Vec3d forward, up;
  };
  const Orientation faces[] = {
      {orv::POS_Y, {0, 1, 0}, {0, 0, 1}},  {orv::NEG_Y, {0, -1, 0}, {0, 0, 1}},
      {orv::POS_Z, {0, 0, 1}, {1, 0, 0}},  {orv::NEG_Z, {0, 0, -1}, {-1, 0, 0}},
      {orv::NEG_X, {-1, 0, 0}, {0, 0, 1}}, {orv::POS_X, {1, 0, 0}, {0, 0, 1}},
  };
  const int W = 1024, H = 512, c = 64;
  for (const Orientation& o : faces) {
    SCOPED_TRACE(o.face);
    const Buffer<float> map = takeFloats(Dewarp::getMapCube(W, H, c, o.face, orv::PIXEL, nullptr));
    const auto dir = [&](int i, int j) {
      const float* p = map.get() + 2 * (i * c + j);
      return sphereDirection(p[0], p[1], W, H);
    };
    const cv::Vec3d right = o.forward.cross(o.up);
    // Centre row, last column: 45 degrees to the right; top row, centre column: 45 up.
    const cv::Vec3d rightEdge = dir(c / 2, c - 1), topEdge = dir(0, c / 2);
    EXPECT_NEAR(rightEdge.dot(right), std::sin(std::atan(62.0 / 64)), 1e-3);
    EXPECT_NEAR(rightEdge.dot(o.up), 0, 1e-3);
    EXPECT_NEAR(topEdge.dot(o.up), std::sqrt(0.5), 1e-3);
    EXPECT_NEAR(topEdge.dot(right), 0, 1e-3);
  }
}

TEST(DewarpCube, RotationTurnsTheFace) {
  float R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  orv::Transform::rotYaw(90, R);  // -x turns to -y
  const Buffer<float> turned =
      takeFloats(Dewarp::getMapCube(1024, 512, 64, orv::NEG_X, orv::PIXEL, R));
  const Buffer<float> negY =
      takeFloats(Dewarp::getMapCube(1024, 512, 64, orv::NEG_Y, orv::PIXEL, nullptr));
  for (int i = 0; i < 64 * 64 * 2; ++i) ASSERT_NEAR(turned[i], negY[i], 2e-3) << i;
  // An unknown face leaves the caller's map as it was.
  std::vector<float> map(16 * 16 * 2, -3.f);
  Dewarp::getMapCube(map.data(), 1024, 512, 16, static_cast<orv::CUBETYPE>(6), orv::PIXEL,
                     nullptr);
  for (float v : map) ASSERT_EQ(v, -3.f);
}

TEST(DewarpCube, FrontFaceGridReachesTheEdgesOnlyWhenNormalized) {
  const float I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const Buffer<float> norm = takeFloats(Dewarp::getMapCube(1024, 512, 256, I, orv::NORMALIZED));
  const Buffer<float> pixel = takeFloats(Dewarp::getMapCube(1024, 512, 256, I, orv::PIXEL));
  // Column 0 looks along (-1, -1, b): azimuth 225 degrees, sphere x 384; the last NORMALIZED
  // column along (-1, 1, b): x 640. The last PIXEL column stops at a = 254 / 256.
  const float lastPixelX = static_cast<float>(
      std::fmod((1 - std::atan2(0.9921875, -1.0) / (2 * kPi)) * 1024 + 1024, 1024));
  for (int row : {0, 100, 255}) {
    SCOPED_TRACE(row);
    EXPECT_NEAR(norm[2 * (row * 256)], 384, 1e-3);
    EXPECT_NEAR(norm[2 * (row * 256 + 255)], 640, 1e-3);
    EXPECT_NEAR(pixel[2 * (row * 256)], 384, 1e-3);
    EXPECT_NEAR(pixel[2 * (row * 256 + 255)], lastPixelX, 1e-3);
  }
  // The top NORMALIZED row looks along (-1, a, 1): 45 degrees from the zenith at its middle.
  EXPECT_NEAR(norm[2 * 127 + 1], 128, 0.5);
  // Unrotated, the PIXEL front face equals the chosen-face form of NEG_X.
  const Buffer<float> chosen =
      takeFloats(Dewarp::getMapCube(1024, 512, 256, orv::NEG_X, orv::PIXEL, nullptr));
  for (int i = 0; i < 256 * 256 * 2; ++i) ASSERT_NEAR(pixel[i], chosen[i], 2e-3) << i;
}

// A lens of the built-in rig.
struct Lens {
  Dewarp d;
  orv::_LenParam param;
  orv::_Euler euler;
  explicit Lens(int index) {
    EXPECT_TRUE(d.setOffset(orv_test::kSixLensRig));
    param = DewarpInspector(d).lenParams()[index];
    euler = DewarpInspector(d).eulers()[index];
  }
};

TEST(DewarpCube, LensFacesAgreeWithTheSphereLensMapSampledAtTheFace) {
  // Face -> sphere position -> lens picture through the equirectangular lens map must give what
  // the face -> lens picture map gives directly.
  const int W = 1024, H = 512, side = 64;
  for (int index : {0, 1, 3}) {
    const Lens lens(index);
    const Buffer<float> sphereMap = takeFloats(Dewarp::getMap(
        lens.param, lens.euler, 2560, 1440, W, H, 0, 0, 0, 0, 0, 0, orv::PIXEL));
    for (int f = 0; f < 6; ++f) {
      const auto face = static_cast<orv::CUBETYPE>(f);
      SCOPED_TRACE(testing::Message() << "lens " << index << ", face " << f);
      const Buffer<float> toSphere =
          takeFloats(Dewarp::getMapCube(W, H, side, face, orv::PIXEL, nullptr));
      const Buffer<float> toLens = takeFloats(
          Dewarp::getCubeMap(lens.param, lens.euler, 2560, 1440, side, face, nullptr, orv::PIXEL));
      int compared = 0;
      for (int i = 0; i < side * side; ++i) {
        const float sx = toSphere[2 * i], sy = toSphere[2 * i + 1];
        if (sy < 8 || sy > H - 9) continue;  // the poles squeeze the sphere map's columns
        // Only where the sphere map's four neighbours are all inside the picture.
        const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
        bool full = true;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            const float* q = sphereMap.get() + 2 * ((y0 + dy) * W + (x0 + dx) % W);
            if (q[0] == 0 && q[1] == 0) full = false;
          }
        }
        if (!full || (toLens[2 * i] == 0 && toLens[2 * i + 1] == 0)) continue;
        float pos[2];
        orv::Transform::slerpFloat(sphereMap.get(), sx, sy, pos, W, H, 2);
        EXPECT_NEAR(toLens[2 * i], pos[0], 0.5) << i;
        EXPECT_NEAR(toLens[2 * i + 1], pos[1], 0.5) << i;
        ++compared;
      }
      if (f == orv::NEG_X && index == 0) {
        EXPECT_EQ(compared, side * side);
      }
    }
  }
}

TEST(DewarpCube, NormalizedFormsDivideByTheirOwnRule) {
  // getCubeMap divides by the picture size, getMapRect and the two-lens front face by size - 1.
  const Lens lens(1);
  const int side = 48, inW = 1280, inH = 720;
  const Buffer<float> cubePx = takeFloats(Dewarp::getCubeMap(lens.param, lens.euler, inW, inH,
                                                             side, orv::NEG_X, nullptr,
                                                             orv::PIXEL));
  const Buffer<float> cubeN = takeFloats(Dewarp::getCubeMap(lens.param, lens.euler, inW, inH,
                                                            side, orv::NEG_X, nullptr,
                                                            orv::NORMALIZED));
  // At 90 degrees the flat view's PIXEL grid is the face's.
  const Buffer<float> rectPx = takeFloats(Dewarp::getMapRect(
      lens.param, lens.euler, inW, inH, side, side, 90, nullptr, 0, orv::PIXEL));
  int inside = 0;
  for (int i = 0; i < side * side * 2; ++i) {
    ASSERT_NEAR(rectPx[i], cubePx[i], 2e-3) << i;
    const float size = i % 2 == 0 ? inW : inH;
    ASSERT_NEAR(cubeN[i] * size, cubePx[i], 1e-3) << i;
    if (cubePx[i] != 0) ++inside;
  }
  EXPECT_GT(inside, side * side / 2);

  const Buffer<float> rectN = takeFloats(Dewarp::getMapRect(
      lens.param, lens.euler, inW, inH, side + 1, side + 1, 90, nullptr, 0, orv::NORMALIZED));
  for (int i = 0; i < (side + 1) * (side + 1) * 2; ++i) {
    const float size = i % 2 == 0 ? inW - 1 : inH - 1;
    ASSERT_LT(rectN[i] * (size + 1), size) << i;
  }
}

TEST(DewarpCube, NormalizedFlatViewMatchesTheTwoLensFrontFace) {
  // With a NORMALIZED grid both put the outermost pixel centres on the edges of the 90-degree
  // view: corners along (-1, +-1, +-1).
  orv::_LenParam p;
  p.cx = 640;
  p.cy = 640;
  p.radius = 600;
  p.width = 2560;
  p.height = 1280;
  p.type = 10;
  p.fov = 200.3f;
  p.lensesPerImage = 2;
  const orv::_Euler e;
  const int side = 33;
  float R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  orv::Transform::rotYaw(20, R);
  for (orv::MAPTYPE type : {orv::PIXEL, orv::NORMALIZED}) {
    SCOPED_TRACE(type);
    const Buffer<float> rect =
        takeFloats(Dewarp::getMapRect(p, e, 2560, 1280, side, side, 90, R, 10, type));
    const Buffer<float> face =
        takeFloats(Dewarp::getMapCube(p, e, 2560, 1280, side, R, 10, type));
    int inside = 0;
    for (int i = 0; i < side * side * 2; ++i) {
      ASSERT_NEAR(rect[i], face[i], type == orv::PIXEL ? 1e-3 : 1e-6) << i;
      if (face[i] != 0) ++inside;
    }
    EXPECT_GT(inside, side * side / 2);
  }
}

TEST(DewarpCube, FlatViewAngleWidensTheViewLinearly) {
  // The half width of the view plane is angle / 90: at 45 degrees column j of a 65-wide view
  // sees what column 16 + j / 2 of the 90-degree view sees (same plane, half the extent).
  Lens lens(0);
  lens.param.lensesPerImage = 1;
  const Buffer<float> wide = takeFloats(Dewarp::getMapRect(lens.param, lens.euler, 2560, 1440,
                                                           65, 65, 90, nullptr, 0,
                                                           orv::NORMALIZED));
  const Buffer<float> narrow = takeFloats(Dewarp::getMapRect(lens.param, lens.euler, 2560, 1440,
                                                             65, 65, 45, nullptr, 0,
                                                             orv::NORMALIZED));
  for (int i = 0; i <= 64; i += 2) {
    for (int j = 0; j <= 64; j += 2) {
      const float* a = narrow.get() + 2 * (i * 65 + j);
      const float* b = wide.get() + 2 * ((16 + i / 2) * 65 + 16 + j / 2);
      ASSERT_NEAR(a[0], b[0], 1e-5) << i << "," << j;
      ASSERT_NEAR(a[1], b[1], 1e-5) << i << "," << j;
    }
  }
  lens.param.lensesPerImage = 3;  // no picture rule: nothing is kept
  const Buffer<float> none = takeFloats(Dewarp::getMapRect(lens.param, lens.euler, 2560, 1440,
                                                           16, 16, 90, nullptr, 0, orv::PIXEL));
  for (int i = 0; i < 16 * 16 * 2; ++i) ASSERT_EQ(none[i], 0);
}

TEST(DewarpCube, MemberFacesUseTheLensRecordAndTheDerivedYaw) {
  Dewarp d;
  ASSERT_TRUE(d.setOffset(orv_test::kSixLensRig));
  const int side = 32;
  d.init(std::vector<int>(6, 1280), std::vector<int>(6, 720), side, 24, 0);
  const DewarpInspector in(d);
  for (int index : {0, 4}) {
    const float* flagged = d.getCubeMap(index, orv::POS_Y, orv::NORMALIZED, 1);
    const Buffer<float> want = takeFloats(Dewarp::getCubeMap(
        in.lenParams()[index], in.eulers()[index], 1280, 720, side, orv::POS_Y,
        -360.0f * index / 6, orv::NORMALIZED));
    EXPECT_EQ(0, std::memcmp(flagged, want.get(), side * side * 2 * sizeof(float)));
    float R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    orv::Transform::rotRoll(30, R);
    const float* turned = d.getCubeMap(index, orv::NEG_Z, R, orv::PIXEL);
    const Buffer<float> wantTurned = takeFloats(Dewarp::getCubeMap(
        in.lenParams()[index], in.eulers()[index], 1280, 720, side, orv::NEG_Z, R, orv::PIXEL));
    EXPECT_EQ(0, std::memcmp(turned, wantTurned.get(), side * side * 2 * sizeof(float)));
  }
}

TEST(DewarpCubeAlpha, FrontFaceWindowOfTheFrontLens) {
  Dewarp d;
  ASSERT_TRUE(d.setOffset(orv_test::kSixLensRig));
  const int side = 200;
  d.init(std::vector<int>(6, 2560), std::vector<int>(6, 1440), side, 100, 0);
  const float* alpha = d.getCubeAlpha(0, orv::NEG_X, 0, orv::PIXEL);
  // Longitude atan2(a, -1): 180 at the middle, 135 and 225 at the edges.
  EXPECT_EQ(alpha[100 * side + 100], 1.f);
  EXPECT_EQ(alpha[100 * side + 0], 0.f);
  EXPECT_EQ(alpha[(side - 1) * side + side - 1], 0.f);
  // L = 150 lies at a = tan(30 degrees), half way up the ramp.
  const double a = std::tan(30 * kPi / 180);
  const double j = (a + 1) * side / 2;
  const int j0 = static_cast<int>(j);
  // The longitude falls as j grows, and the alpha with it.
  const float before = alpha[50 * side + j0], after = alpha[50 * side + j0 + 1];
  EXPECT_GE(before, 0.5f - 1e-6);
  EXPECT_LE(after, 0.5f + 1e-6);
  EXPECT_LT(before, 0.6f);
  EXPECT_GT(after, 0.4f);
  // Alphas depend on the longitude only: every row of the front face is the same.
  for (int i = 1; i < side; ++i) {
    ASSERT_EQ(0, std::memcmp(alpha + i * side, alpha, side * sizeof(float))) << i;
  }
}

TEST(DewarpCubeAlpha, SixLensesShareEveryFace) {
  Dewarp d;
  ASSERT_TRUE(d.setOffset(orv_test::kSixLensRig));
  const int side = 40;
  d.init(std::vector<int>(6, 2560), std::vector<int>(6, 1440), side, 10, 0);  // face side 40
  for (int f = 0; f < 6; ++f) {
    const auto face = static_cast<orv::CUBETYPE>(f);
    std::vector<double> sum(side * side, 0.0);
    for (int lens = 0; lens < 6; ++lens) {
      const float* alpha = d.getCubeAlpha(lens, face, 0, orv::PIXEL);
      for (int i = 0; i < side * side; ++i) sum[i] += alpha[i];
    }
    for (int i = 0; i < side * side; ++i) ASSERT_NEAR(sum[i], 1.0, 1e-5) << "face " << f << " " << i;
  }
  // Type 1: the even lenses alone share the turn; odd lenses get nothing.
  std::vector<double> sum(side * side, 0.0);
  for (int lens = 0; lens < 6; ++lens) {
    const float* alpha = d.getCubeAlpha(lens, orv::NEG_X, 1, orv::PIXEL);
    for (int i = 0; i < side * side; ++i) {
      if (lens % 2 == 1) {
        ASSERT_EQ(alpha[i], 0.f);
      }
      sum[i] += alpha[i];
    }
  }
  for (int i = 0; i < side * side; ++i) ASSERT_NEAR(sum[i], 1.0, 1e-5) << i;
}

TEST(DewarpCubeAlpha, LeftAndRightZonesAreMirrored) {
  Dewarp d;
  ASSERT_TRUE(d.setOffset(orv_test::kSixLensRig));
  const int side = 64;
  d.init(std::vector<int>(6, 2560), std::vector<int>(6, 1440), side, side, 0);
  // On the back face (+x) longitudes run from 45 (left edge, a = -1 -> y = 1) to -45; lens 3
  // adds 180, so its zones centred at 210 and 150 mirror each other across the face.
  const float* left = d.getCubeAlphaLeft(3, orv::POS_X, orv::PIXEL);
  const float* right = d.getCubeAlphaRight(3, orv::POS_X, orv::PIXEL);
  for (int j = 1; j < side; ++j) {  // column j sees a = (2j - side) / side, column side - j -a
    ASSERT_NEAR(left[side + j], right[side + side - j], 1e-5) << j;
  }
  EXPECT_EQ(left[side + 0], 1.f);
  EXPECT_EQ(right[side + side - 1], 1.f);
}

TEST(DewarpCubeAlphaDeathTest, TypeAndIndexAreChecked) {
  Dewarp d;
  ASSERT_TRUE(d.setOffset(orv_test::kSixLensRig));
  d.init(std::vector<int>(6, 2560), std::vector<int>(6, 1440), 32, 48, 7);  // rig mode 7
  // The left zone does not look at the rig mode; the right zone does.
  const float* left = d.getCubeAlphaLeft(0, orv::NEG_X, orv::PIXEL);
  EXPECT_GE(left[32 * 32 - 1], 0.f);  // a full 32 by 32 face, although outHeight is 48
  EXPECT_DEATH(d.getCubeAlphaRight(0, orv::NEG_X, orv::PIXEL), "0 == type \\|\\| 1 == type");
  EXPECT_DEATH(d.getCubeAlpha(0, orv::NEG_X, 2, orv::PIXEL), "0 == type \\|\\| 1 == type");
  EXPECT_DEATH(d.getCubeAlpha(6, orv::NEG_X, 0, orv::PIXEL), "index < size");
  EXPECT_DEATH(d.getCubeAlphaLeft(-1, orv::NEG_X, orv::PIXEL), "0 <= index");
  EXPECT_DEATH(d.getCubeMap(6, orv::NEG_X, orv::PIXEL, 0),
               "index < \\(int\\)lenParamVect\\.size\\(\\)");
}

}  // namespace
