// CUDA seamless kernels against a host reading of the zone, strip and rewrite rules, known
// answers of the zone ramp, and the invariants of neighbouring zones and strips.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessBlenderImplCu.h"
#include "SeamlessTestUtil.h"
#include "Transform/Transform.h"

namespace orv {
namespace {

using namespace seamless_cuda_test;
namespace cs = cuda_orv_seamless;

// The CUDA seamless kernels are checked against host code written alongside them: the left and
// right zone ramps of each lens, the middle zone between them, the sphere-to-strip and
// strip-to-sphere maps, the merge of a strip map into a lens block, and the rewrite of zone pixels
// through a flow field. The host functions derive each lens rotation from sector and yaw, just as
// the tests do. Besides equality, tests check what neighbouring lenses must share: the same zone
// pixels with alphas adding up to one, and strips that meet. The constants give a 160 by 80 map, a
// 24 by 57 strip spanning polar angles -5 to 185 degrees, and a 20-degree blend.
constexpr int kMapW = 160, kMapH = 80;
constexpr int kStripW = 24, kStripH = 57;
constexpr float kPolarMin = -5.f, kPolarMax = 185.f;
constexpr float kBlendAngle = 20.f;

// ---- Host reading ---------------------------------------------------------------------------

bool hostInZone(const cv::Mat& R, const cv::Vec4f& s, float seam, float half, int n) {
  // A direction is in the zone when, after turning by R, two things hold. Its azimuth A lies in
  // the band [seam - 180/n, seam + 180/n), and its angle w from the -x axis lies strictly within
  // half of 90. For n = 6 the right zone (seam 90) takes A in [60, 120) and w in (80, 100).
  const cv::Vec3f u = turn(R, cv::Vec3f(s[0], s[1], s[2]));
  const float A = static_cast<float>(std::fmod(static_cast<double>(std::atan2(u[1], u[0]) * 180.f) / kPi + 360.0, 360.0));
  const float w = static_cast<float>(static_cast<double>(std::acos(-u[0]) * 180.f) / kPi);
  // Only the lower azimuth bound has a tolerance of 0.00001 degrees.
  return A + 0.00001 >= seam - 180.f / n && A < seam + 180.f / n && 90.f - half < w &&
         w < 90.f + half;
}

// The zone ramp of one side of lens i, rows 0 and H - 1 repeating rows 1 and H - 2.
cv::Mat hostZoneAlpha(const cv::Mat& sphere, int i, int n, int pano, float blendAngle, bool right) {
  float centre, gap;
  sector(i, n, pano, centre, gap);
  const cv::Mat R = yaw(right ? centre - gap : centre + gap);
  const int H = sphere.rows, W = sphere.cols;
  cv::Mat alpha = cv::Mat::zeros(H, W, CV_32F);
  for (int r = 0; r < H; ++r) {
    std::vector<bool> in(W);
    // In each row, b and e are the first and last in-zone columns, c and d the first and last
    // columns outside, and cnt the count inside.
    int cnt = 0, b = -1, e = -1, c = -1, d = -1;
    for (int k = 0; k < W; ++k) {
      in[k] = hostInZone(R, sphere.at<cv::Vec4f>(r, k), right ? 90.f : 270.f, blendAngle / 2.f, n);
      if (in[k]) {
        ++cnt;
        if (b < 0) b = k;
        e = k;
      } else {
        if (c < 0) c = k;
        d = k;
      }
    }
    // The right side stores 1 - v, so its ramp falls where the left one rises.
    auto put = [&](int k, float v) { alpha.at<float>(r, k) = right ? 1.f - v : v; };
    // If the run does not touch both ends, it is ramped from b to e, gaps included, in steps of
    // 1/(cnt + 1): "XX.X...." has cnt 3 and gives .25, .5, .75, 1. Otherwise the ramp wraps, from
    // d + 1 to c + W - 1 taken mod W: "X......X" has d 6, c 1 and cnt 2, so column 7 gets 1/3 and
    // column 0 gets 2/3. A row with no zone pixel has c 0 and d W - 1, so nothing is written.
    if (b > 0 || (e >= 0 && e < W - 1))
      for (int k = b; k <= e; ++k) put(k, static_cast<float>(k - b + 1) / static_cast<float>(cnt + 1));
    else
      for (int k = d + 1; k <= c + W - 1; ++k) put(k % W, static_cast<float>(k - d) / static_cast<float>(cnt + 1));
  }
  // The pole rows take their neighbours' values instead of their own.
  alpha.row(1).copyTo(alpha.row(0));
  alpha.row(H - 2).copyTo(alpha.row(H - 1));
  return alpha;
}

cv::Mat hostSphere2Line(int i, int n, int pano, bool right) {
  float centre, gap;
  sector(i, n, pano, centre, gap);
  // The strip is built with the negated zone angle, while hostLine2Sphere uses the zone angle
  // itself.
  const cv::Mat R = yaw(right ? -(centre - gap) : -(centre + gap));
  // Degrees per strip row: 190 degrees over 56 row steps, about 3.39.
  const float rowDeg = (kPolarMax - kPolarMin) / (kStripH - 1);
  // f is strip rows per radian: 360 / rowDeg rows per full turn, divided by 2π. It also serves as
  // pixels per radian across the strip, so a strip pixel spans the same angle both ways.
  const float f = (360.f / rowDeg) / 6.2831855f;
  cv::Mat map(kStripH, kStripW, CV_32FC2);
  for (int r = 0; r < kStripH; ++r)
    for (int c = 0; c < kStripW; ++c) {
      const float p = static_cast<float>((r * rowDeg + kPolarMin) * kPi / 180.0);
      const float centreCol = (kStripW - 1) / 2.f;
      // The column offset from the centre column 11.5, in radians, is mirrored for the left strip.
      const float e = (right ? c - centreCol : centreCol - c) / f;
      cv::Vec3f u = turn(R, cv::Vec3f(e, right ? std::sin(p) : -std::sin(p), std::cos(p)));
      u /= static_cast<float>(cv::norm(u));
      const float az = std::atan2(u[1], u[0]), pol = std::acos(u[2]);
      // Map x grows as the azimuth falls, and adding 3·2π keeps the fmod argument positive for az
      // in [-π, π]. Polar 0 to π maps onto rows 0 to 79.
      map.at<cv::Vec2f>(r, c) = cv::Vec2f(std::fmod(3 * 6.2831855f - az, 6.2831855f) * kMapW / 6.2831855f,
                                          (kMapH - 1) * pol / static_cast<float>(kPi));
    }
  return map;
}

// Strip position of every sphere pixel with 0 < alpha < 1; others keep `fill`.
cv::Mat hostLine2Sphere(const cv::Mat& sphere, const cv::Mat& alpha, int i, int n, int pano, bool right,
                        cv::Vec2f fill) {
  float centre, gap;
  sector(i, n, pano, centre, gap);
  const cv::Mat R = yaw(right ? centre - gap : centre + gap);
  const float rowDeg = (kPolarMax - kPolarMin) / (kStripH - 1);
  const float f = (360.f / rowDeg) / 6.2831855f;
  cv::Mat map(sphere.size(), CV_32FC2, cv::Scalar(fill[0], fill[1]));
  for (int r = 0; r < sphere.rows; ++r)
    for (int c = 0; c < sphere.cols; ++c) {
      const float a = alpha.at<float>(r, c);
      // The negated test also skips a NaN weight.
      if (!(a > 0.f && a < 1.f)) continue;
      const cv::Vec4f s = sphere.at<cv::Vec4f>(r, c);
      cv::Vec3f u = turn(R, cv::Vec3f(s[0], s[1], s[2]));
      u /= static_cast<float>(cv::norm(u));
      // l is the length in the y-z plane. m, the angle in that plane from +z toward +y (or -y on
      // the left), gives the row; u[0]/l scaled by f gives the column offset.
      const float l = std::sqrt(u[1] * u[1] + u[2] * u[2]);
      const float m = right ? std::atan2(u[1], u[2]) : std::atan2(-u[1], u[2]);
      // o is m in degrees, in [0, 360). A direction on +z has o 0 and lands on row 5 / rowDeg ≈
      // 1.47, since the strip starts at -5 degrees.
      const float o = std::fmod(m / 0.017453292f + 360.f, 360.f);
      const float across = u[0] * (1.f / l) * f;
      map.at<cv::Vec2f>(r, c) = cv::Vec2f((kStripW - 1) / 2.f + (right ? across : -across), (o - kPolarMin) / rowDeg);
    }
  return map;
}

double maxAbsDiff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

gpu::GpuMat zoneOnGpu(const gpu::GpuMat& sphere, int i, int n, int pano, bool right) {
  // Alpha starts at zero, so any pixel the kernel leaves unwritten reads as outside the zone.
  gpu::GpuMat alpha(sphere.size(), CV_32FC1, cv::Scalar(0));
  if (right)
    cs::cuda_getRightSphereAlpha(alpha, i, sphere, static_cast<PANOTYPE>(pano), kBlendAngle, n, 6);
  else
    cs::cuda_getLeftSphereAlpha(alpha, i, sphere, static_cast<PANOTYPE>(pano), kBlendAngle, n, 6);
  return alpha;
}

// ---- Zone ramps -----------------------------------------------------------------------------

TEST(CudaSeamlessKernels, ZoneRampsEqualTheHostReadingForEveryLensAndPanoType) {
  const cv::Mat sphere = sphereDirections(kMapW, kMapH);
  const gpu::GpuMat gSphere(sphere);
  for (int n : {6, 4})
    for (int pano : {0, 1, 2})
      for (int i = 0; i < n; ++i)
        for (bool right : {false, true}) {
          const cv::Mat expected = hostZoneAlpha(sphere, i, n, pano, kBlendAngle, right);
          // A ramp with no written pixel would pass trivially, so each expected ramp must hold
          // some.
          ASSERT_GT(cv::countNonZero(expected), 0);
          EXPECT_LE(maxAbsDiff(expected, download(zoneOnGpu(gSphere, i, n, pano, right))), 1e-6)
              << "n " << n << " pano " << pano << " lens " << i << (right ? " right" : " left");
        }
}

TEST(CudaSeamlessKernels, NeighbouringZonesCoverTheSamePixelsAndTheirAlphasAddUpToOne) {
  const cv::Mat sphere = sphereDirections(kMapW, kMapH);
  const gpu::GpuMat gSphere(sphere);
  const int n = 6;
  for (int i = 0; i < n; ++i) {
    const cv::Mat right = download(zoneOnGpu(gSphere, i, n, 0, true));
    const cv::Mat left = download(zoneOnGpu(gSphere, (i + 1) % n, n, 0, false));
    int zone = 0;
    for (int r = 0; r < kMapH; ++r)
      for (int c = 0; c < kMapW; ++c) {
        const float a = right.at<float>(r, c), b = left.at<float>(r, c);
        // The right zone of lens i and the left zone of lens i + 1 must cover the same pixels,
        // with lens 5 paired with lens 0.
        ASSERT_EQ(a > 0.f, b > 0.f) << "pair " << i << " at " << r << "," << c;
        if (a <= 0.f) continue;
        ++zone;
        EXPECT_GT(a, 0.f);
        EXPECT_LT(a, 1.f);
        // Strictly 0 < a < 1 together with a + b = 1 makes the two ramps complementary.
        EXPECT_NEAR(1.f, a + b, 1e-6f);
      }
    // The pair must cover more than 320 pixels, four per map row on average.
    EXPECT_GT(zone, kMapH * 4) << "pair " << i;
    // Rows 0 and H - 1 must repeat rows 1 and H - 2 exactly.
    EXPECT_EQ(0, cv::norm(right.row(0), right.row(1), cv::NORM_INF));
    EXPECT_EQ(0, cv::norm(right.row(kMapH - 1), right.row(kMapH - 2), cv::NORM_INF));
  }
}

// Directions that lens 0 of 6 sees inside (or outside) its left or right zone: the rotation of
// the zone turns them to azimuth 270 (or 90) on the equator, or leaves them at the pole.
cv::Vec4f zoneDirection(bool right) {
  float centre, gap;
  sector(0, 6, 0, centre, gap);
  const cv::Mat R = yaw(right ? centre - gap : centre + gap);
  // Turning by the transpose R.t() is what lets a later turn by R bring the result back onto ±y.
  const cv::Vec3f d = turn(R.t(), cv::Vec3f(0.f, right ? 1.f : -1.f, 0.f));
  return cv::Vec4f(d[0], d[1], d[2], 0.f);
}

TEST(CudaSeamlessKernels, ZoneRampOfMarkedRowsHasTheKnownValues) {
  struct Row {
    const char* marks;
    std::vector<float> left;  // the left ramp; the right one is 1 minus it where marked
  };
  const float t = 1.f / 3.f;
  const Row rows[] = {
      {"..XXX...", {0, 0, .25f, .5f, .75f, 0, 0, 0}},
      {"X......X", {2 * t, 0, 0, 0, 0, 0, 0, t}},  // crosses column 0
      {"XX....XX", {.6f, .8f, 0, 0, 0, 0, .2f, .4f}},
      {"........", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"...X....", {0, 0, 0, .5f, 0, 0, 0, 0}},
      {"X.......", {.5f, 0, 0, 0, 0, 0, 0, 0}},
      {".......X", {0, 0, 0, 0, 0, 0, 0, .5f}},
      {"XX.X....", {.25f, .5f, .75f, 1.f, 0, 0, 0, 0}},  // the gap inside the zone is written too
  };
  // Two pole rows are added around the eight marked rows.
  const int W = 8, H = static_cast<int>(std::size(rows)) + 2;
  for (bool right : {false, true}) {
    const cv::Vec4f in = zoneDirection(right), out(0.f, 0.f, 1.f, 0.f);
    cv::Mat sphere(H, W, CV_32FC4, cv::Scalar(out[0], out[1], out[2], 0));
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        // The pole rows get marks of their own, which the result must not show, since the kernel
        // copies rows 1 and H - 2 over them.
        const char* m = r == 0 || r == H - 1 ? "XXX....." : rows[r - 1].marks;
        if (m[c] == 'X') sphere.at<cv::Vec4f>(r, c) = in;
      }
    const cv::Mat got = download(zoneOnGpu(gpu::GpuMat(sphere), 0, 6, 0, right));
    for (int r = 0; r < H; ++r) {
      // Row 0 expects the first marked row and row H - 1 the last, following that copy.
      const Row& row = rows[r == 0 ? 0 : r == H - 1 ? H - 3 : r - 1];
      for (int c = 0; c < W; ++c) {
        const float l = row.left[c];
        // Whether a pixel is written is decided by the left value. So the right ramp expects 0 at
        // a marked column whose left value is 1, as in the last row.
        const bool written = l > 0.f;
        EXPECT_NEAR(written ? (right ? 1.f - l : l) : 0.f, got.at<float>(r, c), 1e-6f)
            << (right ? "right" : "left") << " row " << r << " (" << row.marks << ") column " << c;
      }
    }
  }
}

// ---- Strip maps -----------------------------------------------------------------------------

TEST(CudaSeamlessKernels, SphereToLineMapsEqualTheHostReadingAndNeighbouringStripsMeet) {
  const int n = 6;
  for (int pano : {0, 2}) {
    std::vector<cv::Mat> left(n), right(n);
    // Each strip is a row range of one buffer filled with -9, so the kernels must write through a
    // view at an offset.
    gpu::GpuMat stacked(n * kStripH, kStripW, CV_32FC2, cv::Scalar::all(-9));
    for (int i = 0; i < n; ++i) {
      gpu::GpuMat strip = stacked.rowRange(i * kStripH, (i + 1) * kStripH);
      cs::cuda_getLeftSphere2LineMap(strip, kMapW, kMapH, kStripW, kStripH, kPolarMin, kPolarMax, i, n,
                                     static_cast<PANOTYPE>(pano));
      left[i] = download(strip);
      // The right map overwrites the same view after the left one has been downloaded.
      cs::cuda_getRightSphere2LineMap(strip, kMapW, kMapH, kStripW, kStripH, kPolarMin, kPolarMax, i, n,
                                      static_cast<PANOTYPE>(pano));
      right[i] = download(strip);
      EXPECT_LE(maxAbsDiff(hostSphere2Line(i, n, pano, false), left[i]), 1e-3) << "left " << i;
      EXPECT_LE(maxAbsDiff(hostSphere2Line(i, n, pano, true), right[i]), 1e-3) << "right " << i;
    }
    // Right strip of lens i and left strip of lens i + 1 look at the same sphere positions.
    for (int i = 0; i < n; ++i) {
      const cv::Mat& a = right[i];
      const cv::Mat& b = left[(i + 1) % n];
      for (int r = 0; r < kStripH; ++r)
        for (int c = 0; c < kStripW; ++c) {
          const cv::Vec2f p = a.at<cv::Vec2f>(r, c), q = b.at<cv::Vec2f>(r, c);
          const float dx = std::fabs(p[0] - q[0]);
          // Map x wraps at 160 columns, so the distance is taken the short way round. The 0.02
          // pixels allow for float error.
          EXPECT_LT(std::min(dx, kMapW - dx), 2e-2f) << "pair " << i << " at " << r << "," << c;
          EXPECT_NEAR(p[1], q[1], 2e-2f);
        }
    }
  }
}

TEST(CudaSeamlessKernels, LineToSphereMapsEqualTheHostReadingOnlyInsideTheZonesAndInvertTheStrips) {
  const cv::Mat sphere = sphereDirections(kMapW, kMapH);
  const gpu::GpuMat gSphere(sphere);
  const int n = 6;
  const cv::Vec2f fill(-7.f, -7.f);
  for (int i : {0, 3, 5})
    for (bool right : {false, true}) {
      cv::Mat alpha = download(zoneOnGpu(gSphere, i, n, 0, right));
      // Zone pixels of weight exactly 1 are left alone like those outside.
      int ones = 0;
      // Rows 2, 9, 16 and so on each get their first positive weight set to exactly 1, five at
      // most.
      for (int r = 2; r < kMapH - 2 && ones < 5; r += 7)
        for (int c = 0; c < kMapW; ++c)
          if (alpha.at<float>(r, c) > 0.f) {
            alpha.at<float>(r, c) = 1.f;
            ++ones;
            break;
          }
      gpu::GpuMat gAlpha(alpha);
      gpu::GpuMat map(kMapH, kMapW, CV_32FC2, cv::Scalar(fill[0], fill[1]));
      if (right)
        cs::cuda_getRightLine2SphereMap(map, gAlpha, gSphere, kStripW, kStripH, kMapW, kMapH, kPolarMin, kPolarMax,
                                        i, n, MONO);
      else
        cs::cuda_getLeftLine2SphereMap(map, gAlpha, gSphere, kStripW, kStripH, kMapW, kMapH, kPolarMin, kPolarMax,
                                       i, n, MONO);
      const cv::Mat got = download(map);
      // The host reading gets the altered alpha as well, so it also leaves the weight-1 pixels at
      // fill.
      EXPECT_LE(maxAbsDiff(hostLine2Sphere(sphere, alpha, i, n, 0, right, fill), got), 1e-3);

      // Through the strip and back: the sphere-to-line map at the strip position of a zone pixel
      // is the pixel itself.
      cv::Mat strip = hostSphere2Line(i, n, 0, right);
      int checked = 0;
      for (int r = 0; r < kMapH; ++r) {
        const double polar = r * 180.0 / (kMapH - 1);
        for (int c = 0; c < kMapW; ++c) {
          const float a = alpha.at<float>(r, c);
          if (!(a > 0.f && a < 1.f)) {
            // Every pixel without 0 < a < 1 must keep the fill value exactly.
            EXPECT_EQ(fill, got.at<cv::Vec2f>(r, c));
            continue;
          }
          // Only pixels between 20 and 160 degrees of polar angle are traced back. Row r has polar
          // r·180/79.
          if (polar < 20.0 || polar > 160.0) continue;
          const cv::Vec2f s = got.at<cv::Vec2f>(r, c);
          // The strip position must lie within the 24 by 57 strip before it is sampled.
          ASSERT_TRUE(s[0] >= 0.f && s[0] <= kStripW - 1 && s[1] >= 0.f && s[1] <= kStripH - 1) << r << "," << c;
          const cv::Vec2f back = sampleSpherePosition(strip, s[0], s[1], static_cast<float>(c), kMapW);
          EXPECT_NEAR(back[0], static_cast<float>(c), 0.05f) << r << "," << c;
          EXPECT_NEAR(back[1], static_cast<float>(r), 0.05f) << r << "," << c;
          ++checked;
        }
      }
      EXPECT_GT(checked, 100);
    }
}

// ---- Map composition and zone rewrite -------------------------------------------------------

cv::Mat randomMap(int rows, int cols, float lo, float hi, uint64 seed) {
  cv::Mat m(rows, cols, CV_32FC2);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, lo, hi);
  return m;
}

TEST(CudaSeamlessKernels, MapMergeEqualsTheHostMergeInALensBlock) {
  // Positions beyond both edges: x wraps, y clamps.
  cv::Mat a = randomMap(kStripH, kStripW, -30.f, kMapW + 30.f, 1);
  const cv::Mat b = randomMap(kMapH, kMapW, 0.f, 1.f, 2);
  const gpu::GpuMat gA(a), stackedB(randomMap(3 * kMapH, kMapW, 0.f, 1.f, 3));
  // The middle of three random lens blocks is zeroed and then takes b, so the kernel reads through
  // an offset view with other data on either side.
  stackedB.rowRange(kMapH, 2 * kMapH).setTo(cv::Scalar::all(0));
  gpu::GpuMat lensB = stackedB.rowRange(kMapH, 2 * kMapH);
  gpu::GpuMat(b).copyTo(lensB);
  gpu::GpuMat stackedOut(2 * kStripH, kStripW, CV_32FC2, cv::Scalar::all(-1));
  // The output is the second half of a buffer filled with -1, and the first half must still be -1
  // afterwards.
  gpu::GpuMat out = stackedOut.rowRange(kStripH, 2 * kStripH);
  cs::cuda_mapMerge(gA, lensB, out, kStripW, kStripH, kMapW, kMapH);
  cv::Mat bCopy = b.clone(), expected(kStripH, kStripW, CV_32FC2);
  Transform::mapMerge(a.ptr<float>(), bCopy.ptr<float>(), expected.ptr<float>(), kStripW, kStripH, kMapW, kMapH);
  const cv::Mat got = download(stackedOut);
  // Exact equality: the kernel must match Transform::mapMerge bit for bit.
  EXPECT_EQ(0, maxAbsDiff(expected, got.rowRange(kStripH, 2 * kStripH)));
  EXPECT_EQ(0, maxAbsDiff(cv::Mat(kStripH, kStripW, CV_32FC2, cv::Scalar::all(-1)), got.rowRange(0, kStripH)));
}

TEST(CudaSeamlessKernels, ZoneRewriteEqualsTheHostReadingAndLeavesWeightsZeroAndOneAlone) {
  const cv::Mat line2fish = randomMap(kStripH, kStripW, 0.f, 1.f, 4);
  const cv::Mat flow = randomMap(kStripH, kStripW, -8.f, 8.f, 5);
  // Strip positions inside and well beyond the strip, so that q must be clamped.
  const cv::Mat line2sphere = randomMap(kMapH, kMapW, -6.f, kStripH + 6.f, 6);
  cv::Mat alpha(kMapH, kMapW, CV_32F);
  cv::RNG rng(7);
  // Weights from -0.3 to 1.3 put pixels on both sides of the open range (0, 1).
  rng.fill(alpha, cv::RNG::UNIFORM, -0.3f, 1.3f);
  // Forty random pixels are then set to exactly 1 (odd k) or 0 (even k), the boundary weights that
  // must be left alone.
  for (int k = 0; k < 40; ++k) alpha.at<float>(rng.uniform(0, kMapH), rng.uniform(0, kMapW)) = k % 2 ? 1.f : 0.f;
  // Values of 5 to 6 set untouched pixels apart from rewritten ones, which are sampled from a map
  // of values 0 to 1.
  const cv::Mat before = randomMap(kMapH, kMapW, 5.f, 6.f, 8);

  cv::Mat expected = before.clone();
  cv::Mat fishCopy = line2fish.clone(), flowCopy = flow.clone();
  for (int r = 0; r < kMapH; ++r)
    for (int c = 0; c < kMapW; ++c) {
      const float a = alpha.at<float>(r, c);
      if (a <= 0.f || a >= 1.f) continue;
      const cv::Vec2f s = line2sphere.at<cv::Vec2f>(r, c);
      float f[2];
      Transform::slerpFloat(flowCopy.ptr<float>(), s[0], s[1], f, kStripW, kStripH, 2);
      // The flow at s is scaled by 1 - a, added, and clamped to the strip. With a = 0.25 and a
      // flow of 4, x moves 3 pixels.
      const float qx = std::min(std::max(s[0] + f[0] * (1.f - a), 0.f), kStripW - 1.f);
      const float qy = std::min(std::max(s[1] + f[1] * (1.f - a), 0.f), kStripH - 1.f);
      // The sample goes straight into expected at pixel (r, c), as floats 2c and 2c + 1 of row r.
      Transform::slerpFloat(fishCopy.ptr<float>(), qx, qy, expected.ptr<float>(r) + 2 * c, kStripW, kStripH, 2);
    }
  // The kernel runs once on the null stream and once on its own stream, and the wait is made in
  // both passes.
  for (bool ownStream : {false, true}) {
    gpu::GpuMat out(before);
    gpu::Stream stream;
    cs::gpu_getLineSphereMap(gpu::GpuMat(line2fish), gpu::GpuMat(flow), gpu::GpuMat(alpha), gpu::GpuMat(line2sphere),
                             out, kStripW, kStripH, kMapW, kMapH, ownStream ? stream : gpu::Stream::Null());
    stream.waitForCompletion();
    EXPECT_LE(maxAbsDiff(expected, download(out)), 1e-6) << (ownStream ? "own stream" : "null stream");
  }
}

// ---- Middle zone ----------------------------------------------------------------------------

TEST(CudaSeamlessKernels, MiddleZoneEqualsTheHostReadingAndLiesBetweenTheTwoZones) {
  const cv::Mat sphere = sphereDirections(kMapW, kMapH);
  const gpu::GpuMat gSphere(sphere);
  const int n = 6;
  for (int i : {0, 2}) {
    float centre, gap;
    sector(i, n, 0, centre, gap);
    const cv::Mat R1 = yaw(centre + gap), R2 = yaw(centre - gap);
    // This is 80 degrees, the lower bound 90 - half of the zone band, so w ≤ 80 here and w > 80 in
    // a zone cannot both hold.
    const float limit = 90.f - kBlendAngle / 2.f;
    cv::Mat expected = cv::Mat::zeros(kMapH, kMapW, CV_32F);
    for (int r = 0; r < kMapH; ++r)
      for (int c = 0; c < kMapW; ++c) {
        const cv::Vec4f s = sphere.at<cv::Vec4f>(r, c);
        const cv::Vec3f d(s[0], s[1], s[2]);
        // The longitude is shifted by the lens centre. From 180 to 360 the left-zone rotation R1
        // is tested, and below 180 the right-zone rotation R2.
        const float lon = static_cast<float>(
            std::fmod(static_cast<double>(std::atan2(d[1], d[0]) * 180.f) / kPi + 360.0 + centre, 360.0));
        auto angle = [&](const cv::Mat& R) {
          return static_cast<float>(static_cast<double>(std::acos(-turn(R, d)[0]) * 180.f) / kPi);
        };
        if ((lon >= 180.f && angle(R1) <= limit) || (lon < 180.f && angle(R2) <= limit)) expected.at<float>(r, c) = 1.f;
      }
    gpu::GpuMat mid(kMapH, kMapW, CV_32FC1, cv::Scalar(0));
    cs::cuda_getMidSphereAlpha(mid, i, gSphere, MONO, kBlendAngle, n, gpu::Stream::Null());
    const cv::Mat got = download(mid);
    EXPECT_EQ(0, maxAbsDiff(expected, got)) << "lens " << i;
    // At least a twentieth of the map, 640 pixels, must be middle zone.
    EXPECT_GT(cv::countNonZero(got), kMapW * kMapH / 20);
    // The middle never overlaps the lens's own ramps (except at the repeated pole rows).
    const cv::Mat left = download(zoneOnGpu(gSphere, i, n, 0, false)), right = download(zoneOnGpu(gSphere, i, n, 0, true));
    for (int r = 1; r < kMapH - 1; ++r)
      for (int c = 0; c < kMapW; ++c)
        if (got.at<float>(r, c) > 0.f) {
          EXPECT_TRUE(left.at<float>(r, c) == 0.f && right.at<float>(r, c) == 0.f) << r << "," << c;
        }
  }
}

TEST(CudaSeamlessKernels, OutputsOfTheWrongTypeAreRefused) {
  const gpu::GpuMat sphere(sphereDirections(16, 8));
  gpu::GpuMat alpha2(8, 16, CV_32FC2, cv::Scalar::all(0));
  // A two-channel alpha must be refused with cv::Exception.
  EXPECT_THROW(cs::cuda_getLeftSphereAlpha(alpha2, 0, sphere, MONO, kBlendAngle, 6, 2), cv::Exception);
  gpu::GpuMat map1(8, 16, CV_32FC1);
  // So must a one-channel sphere-to-line map.
  EXPECT_THROW(cs::cuda_getLeftSphere2LineMap(map1, 16, 8, 16, 8, kPolarMin, kPolarMax, 0, 6, MONO), cv::Exception);
}

}  // namespace
}  // namespace orv
