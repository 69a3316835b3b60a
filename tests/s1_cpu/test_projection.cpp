#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "PlaneEquation.h"
#include "Transform/Transform.h"

namespace {

using namespace orv::Transform;
using orv::NORMALIZED;
using orv::PIXEL;

// Samples a width by height map of pairs at (x, y), x wrapping, y clamped.
cv::Vec2f sampleMap(const float* map, int width, int height, float x, float y) {
  float out[2];
  slerpFloat(map, x, y, out, width, height, 2);
  return {out[0], out[1]};
}

TEST(CubeMap, FaceCentres) {
  constexpr int inW = 1024, inH = 512, outW = 768, outH = 512, F = 256;
  std::unique_ptr<float[]> norm(sphere2Cube(inW, inH, outW, outH, nullptr, NORMALIZED));
  std::unique_ptr<float[]> pix(sphere2Cube(inW, inH, outW, outH, nullptr, PIXEL));
  const auto at = [&](const float* m, int faceCol, int faceRow) {
    const size_t i = size_t(faceRow * F + F / 2) * outW + faceCol * F + F / 2;
    return cv::Vec2f(m[2 * i], m[2 * i + 1]);
  };
  EXPECT_NEAR(at(norm.get(), 2, 0)[1], 0, 0.01);       // top right: +z, the pole
  EXPECT_NEAR(at(norm.get(), 0, 1)[1], 1, 0.01);       // bottom left: -z
  const float lonPlusX = at(norm.get(), 2, 1)[0];        // bottom right: +x, lon 0 (or just below 1)
  EXPECT_LT(std::min(lonPlusX, 1 - lonPlusX), 0.01);
  EXPECT_NEAR(at(norm.get(), 1, 1)[0], 0.5, 0.01);     // bottom middle: -x, the panorama middle
  EXPECT_NEAR(at(norm.get(), 1, 1)[1], 0.5, 0.01);
  EXPECT_NEAR(at(norm.get(), 0, 0)[0], 0.75, 0.01);    // top left: +y
  EXPECT_NEAR(at(norm.get(), 1, 0)[0], 0.25, 0.01);    // top middle: -y
  EXPECT_FLOAT_EQ(at(pix.get(), 1, 1)[0], at(norm.get(), 1, 1)[0] * inW);
  EXPECT_FLOAT_EQ(at(pix.get(), 1, 1)[1], at(norm.get(), 1, 1)[1] * inH);
}

TEST(CubeMap, RoundTripInFaceInteriors) {
  constexpr int sphereW = 1024, sphereH = 512, cubeW = 384, cubeH = 256, F = 128;
  float R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  rotYaw(17, R);
  rotPitch(-8, R);
  std::unique_ptr<float[]> toSphere(sphere2Cube(sphereW, sphereH, cubeW, cubeH, R, PIXEL));
  // The inverse rotation for the other direction.
  float Rt[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) Rt[3 * r + c] = R[3 * c + r];
  std::unique_ptr<float[]> toCube(cube2Sphere(cubeW, cubeH, sphereW, sphereH, Rt, PIXEL));
  double worst = 0;
  for (int r = 0; r < cubeH; ++r)
    for (int c = 0; c < cubeW; ++c) {
      const int fr = r % F, fc = c % F;
      if (fr < 4 || fr >= F - 4 || fc < 4 || fc >= F - 4) continue;
      const size_t i = size_t(r) * cubeW + c;
      const float sx = toSphere[2 * i], sy = toSphere[2 * i + 1];
      if (sy < 3 || sy > sphereH - 4) continue;  // the sampled map is not smooth at the poles
      const cv::Vec2f back = sampleMap(toCube.get(), sphereW, sphereH, sx, sy);
      worst = std::max(worst, double(std::hypot(back[0] - c, back[1] - r)));
    }
  EXPECT_LT(worst, 0.1);
}

TEST(CubeMapDeathTest, LayoutIsChecked) {
  EXPECT_DEATH(delete[] sphere2Cube(1024, 512, 700, 500, nullptr, PIXEL), "outWidth \\* 2 == outHeight \\* 3");
  EXPECT_DEATH(delete[] cube2Sphere(770, 512, 64, 32, nullptr, PIXEL), "0 == inWidth % 3");
  EXPECT_DEATH(delete[] cube2Sphere(768, 511, 64, 32, nullptr, PIXEL), "0 == inHeight % 2");
  EXPECT_DEATH(delete[] cube2Sphere(768, 510, 64, 32, nullptr, PIXEL), "cubeWidth == cubeHeight");
}

TEST(CubeMap, InverseStaysInsideTheFaces) {
  constexpr int cubeW = 192, cubeH = 128, F = 64;
  std::unique_ptr<float[]> m(cube2Sphere(cubeW, cubeH, 200, 100, nullptr, PIXEL));
  for (int i = 0; i < 200 * 100; ++i) {
    const float x = m[2 * i], y = m[2 * i + 1];
    const float fx = x + 0.5f - F * std::floor((x + 0.5f) / F), fy = y + 0.5f - F * std::floor((y + 0.5f) / F);
    ASSERT_GT(fx, 0.3f) << i;  // about one percent of the face from each border
    ASSERT_LT(fx, F - 0.3f) << i;
    ASSERT_GT(fy, 0.3f) << i;
    ASSERT_LT(fy, F - 0.3f) << i;
  }
  std::unique_ptr<float[]> n(cube2Sphere(cubeW, cubeH, 200, 100, nullptr, NORMALIZED));
  for (int i = 0; i < 200 * 100; ++i) {
    EXPECT_FLOAT_EQ(n[2 * i], m[2 * i] / cubeW);
    EXPECT_FLOAT_EQ(n[2 * i + 1], m[2 * i + 1] / cubeH);
  }
}

TEST(PyramidMap, ApexAndRoundTripInFaceInteriors) {
  constexpr int P = 128, sphereW = 2048, sphereH = 1024;
  std::unique_ptr<float[]> toSphere(sphere2Pyramid(sphereW, sphereH, P, P, nullptr, NORMALIZED));
  EXPECT_NEAR(std::fmod(toSphere[0], 1.f), 0, 1e-6);  // the top-left pixel looks along +x
  EXPECT_NEAR(toSphere[1], 0.5, 1e-6);
  std::unique_ptr<float[]> toPyramid(pyramid2Sphere(P, P, sphereW, sphereH, nullptr, PIXEL));
  double worst = 0;
  int checked = 0;
  for (int r = 0; r < P; ++r)
    for (int c = 0; c < P; ++c) {
      // Stay clear of the triangle edges (the diagonals of each quadrant) and the layout border.
      const int h = P / 2, dr = r < h ? r : P - 1 - r, dc = c < h ? c : P - 1 - c;
      if (std::abs(dr + dc - h) < 4 || dr < 3 || dc < 3) continue;
      const size_t i = size_t(r) * P + c;
      const cv::Vec2f back = sampleMap(toPyramid.get(), sphereW, sphereH, toSphere[2 * i] * sphereW,
                                       toSphere[2 * i + 1] * sphereH);
      worst = std::max(worst, double(std::hypot(back[0] - c, back[1] - r)));
      ++checked;
    }
  EXPECT_GT(checked, P * P / 2);
  EXPECT_LT(worst, 0.2);
}

TEST(PyramidMap, NonSquareAllocationHoldsTheWholeFill) {
  std::unique_ptr<float[]> square(sphere2Pyramid(256, 128, 32, 32, nullptr, PIXEL));
  std::unique_ptr<float[]> flat(sphere2Pyramid(256, 128, 32, 8, nullptr, PIXEL));  // writes 32 rows
  for (int i = 0; i < 32 * 8 * 2; ++i) EXPECT_EQ(flat[i], square[i]);
}

TEST(PyramidMapDeathTest, PyramidImageMustBeSquare) {
  EXPECT_DEATH(delete[] pyramid2Sphere(64, 32, 64, 32, nullptr, PIXEL), "inWidth == inHeight");
}

TEST(PlaneEquation, PlaneThroughThreePoints) {
  const orv::PlaneEquation plane;
  const float p1[3] = {1, 2, 3}, p2[3] = {-2, 0.5f, 4}, p3[3] = {0, -1, -1};
  float e[4];
  plane.getEquation(p1, p2, p3, e);
  for (const float* p : {p1, p2, p3}) EXPECT_NEAR(plane.getValue(p[0], p[1], p[2], e), 0, 1e-5);
  float x = 0, y = 0, z = 0;
  plane.getX(x, p2[1], p2[2], e);
  plane.getY(p3[0], y, p3[2], e);
  plane.getZ(p1[0], p1[1], z, e);
  EXPECT_NEAR(x, p2[0], 1e-5);
  EXPECT_NEAR(y, p3[1], 1e-5);
  EXPECT_NEAR(z, p1[2], 1e-5);
  // A point off the plane has a sign; scaling a ray puts its point on the plane.
  EXPECT_NE(plane.getValue(5, 5, 5, e), 0);
  float vx = 0.3f, vy = -0.2f, vz = 1;
  plane.getXYZFromVector(vx, vy, vz, e);
  EXPECT_NEAR(plane.getValue(vx, vy, vz, e), 0, 1e-5);
  // A ray parallel to the plane divides by zero: not finite, as documented.
  const float flat[4] = {0, 0, 1, -1};
  float px = 1, py = 1, pz = 0;
  plane.getXYZFromVector(px, py, pz, flat);
  EXPECT_FALSE(std::isfinite(px));
}

}  // namespace
