// CUDA top fixer: its maps, weight and cap rewrite against a host reading of the rules, and a
// whole frame against the same frame replayed on the host (host remap, the same dense inverse
// search, host rewrite).

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "Cuda/SeamlessBlender/TopFixer/CudaTopFixer.h"
#include "Cuda/SeamlessBlender/TopFixer/CudaTopFixerCu.h"
#include "TopFixer.h"
#include "OpticalFlow/dis_flow.h"
#include "SeamlessTestUtil.h"
#include "Transform/Transform.h"

namespace orv {
namespace {

using namespace seamless_cuda_test;

// Sphere map size shared by the kernel tests and the rig; by hostSphere2Top's mapping, columns
// span a full turn of azimuth and rows run from polar angle 0 at row 0 to pi at row mapH - 1.
constexpr int kFixerMapW = 96, kFixerMapH = 48;

// Builds the view-to-sphere map on the host: each view pixel becomes a direction on the plane z =
// 0.5, is normalised, and is turned into a sphere map position (column from azimuth, row from
// polar angle).
cv::Mat hostSphere2Top(int width, int height, int mapW, int mapH, float fov) {
  // With z fixed at 0.5, a pixel about width/2 from the centre lies fov/2 off the pole. For width
  // 50 and fov 30, f is about 186.6 and the last column gives 24.5 / 186.6 / 0.5, about 0.263,
  // close to tan 15°.
  const float f = width / std::tan(fov / 2.f * static_cast<float>(kPi) / 180.f);
  cv::Mat map(height, width, CV_32FC2);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      // The + 0.5 puts samples at pixel centres. Rows going down give negative x.
      cv::Vec3f v(-(r - height / 2 + 0.5f) / f, (c - width / 2 + 0.5f) / f, 0.5f);
      v /= static_cast<float>(cv::norm(v));
      float u = std::atan2(-v[1], v[0]) / (2.f * static_cast<float>(kPi));
      // Wraps the azimuth fraction from (-0.5, 0.5] into [0, 1) so columns run 0 to mapW.
      if (u < 0.f) u += 1.f;
      const float t = std::acos(v[2]) / static_cast<float>(kPi);
      // Column scales by mapW, so a full turn wraps to mapW. Row scales by mapH - 1, so polar
      // angle pi lands on the last row.
      map.at<cv::Vec2f>(r, c) = cv::Vec2f(mapW * u, (mapH - 1) * t);
    }
  return map;
}

// Inverse of hostSphere2Top: projects each sphere direction onto the plane z = 0.5 and keeps only
// positions inside the view. Every other pixel stays (-1, -1).
cv::Mat hostTop2Sphere(const cv::Mat& sphere, int width, int height, float fov) {
  const float scale = static_cast<float>(width / std::tan(fov / 2.0 * kPi / 180.0));
  cv::Mat map(sphere.size(), CV_32FC2, cv::Scalar::all(-1));
  for (int r = 0; r < sphere.rows; ++r)
    for (int c = 0; c < sphere.cols; ++c) {
      const cv::Vec4f s = sphere.at<cv::Vec4f>(r, c);
      const float g = 0.5f / s[2];
      // Directions with non-positive z give a non-positive or NaN g and keep the marker. An
      // infinite g fails the bounds test below, because comparisons with infinity or NaN fail
      // there.
      if (!(g > 0.f)) continue;
      const float column = s[1] * g * scale + width / 2, row = -(s[0] * g * scale) + height / 2;
      // Strict bounds: the first and last row and column of the view, and all beyond, count as
      // outside.
      if (column > 0 && column < width - 1 && row > 0 && row < height - 1)
        map.at<cv::Vec2f>(r, c) = cv::Vec2f(column - 0.5f, row - 0.5f);
    }
  return map;
}

// The cap rewrite with the host sampler of both axes clamped.
void hostFixTop(cv::Mat& map, const cv::Mat& top2Sphere, const cv::Mat& fisheye2Top, const cv::Mat& flow,
                const cv::Mat& alpha) {
  for (int r = 0; r < map.rows; ++r)
    for (int c = 0; c < map.cols; ++c) {
      const cv::Vec2f t = top2Sphere.at<cv::Vec2f>(r, c);
      // The negated test also skips NaN positions; skipped pixels keep their earlier map value.
      if (!(t[0] >= 0.f)) continue;
      cv::Vec2f d;
      cv::Vec<float, 1> a;
      Transform::slerp00(flow, t, d, 2);
      Transform::slerp00(alpha, t, a, 1);
      // Flow is scaled by 1 - alpha: with d = (4, -2) and a = 0.25, p = t + (3, -1.5). Where alpha
      // is 1 the position is unmoved.
      const cv::Vec2f p = t + d * (1.f - a[0]);
      cv::Vec2f out;
      // The rewritten entry is the lens position read from the view map at the moved view
      // position.
      Transform::slerp00(fisheye2Top, p, out, 2);
      map.at<cv::Vec2f>(r, c) = out;
    }
}

TEST(CudaTopFixerKernels, ViewMapsEqualTheHostReading) {
  for (float fov : {30.f, 50.f}) {
    gpu::GpuMat map(40, 50, CV_32FC2);
    cudaTopFixer::sphere2Top(map, kFixerMapW, kFixerMapH, fov);
    // The device map is 40 rows by 50 columns, so the host call takes width 50 and height 40.
    EXPECT_LE(cv::norm(hostSphere2Top(50, 40, kFixerMapW, kFixerMapH, fov), download(map), cv::NORM_INF), 1e-3) << fov;

    const cv::Mat sphere = sphereDirections(kFixerMapW, kFixerMapH);
    gpu::GpuMat gSphere(sphere), back(kFixerMapH, kFixerMapW, CV_32FC2);
    cudaTopFixer::top2Sphere(back, gSphere, 50, 40, fov);
    const cv::Mat expected = hostTop2Sphere(sphere, 50, 40, fov), got = download(back);
    EXPECT_LE(cv::norm(expected, got, cv::NORM_INF), 1e-3) << fov;
    // The southern hemisphere, and everything beyond the view, is outside.
    for (int r = kFixerMapH / 2; r < kFixerMapH; ++r)
      for (int c = 0; c < kFixerMapW; ++c) ASSERT_EQ(cv::Vec2f(-1, -1), got.at<cv::Vec2f>(r, c));
    // At least one sphere pixel must map into the view, so the checks above cannot pass on an
    // all-outside map.
    EXPECT_GT(cv::countNonZero(got.reshape(1).col(0) >= 0), 0);
  }
}

TEST(CudaTopFixerKernels, ViewAndSphereMapsAreInverse) {
  // A sphere pixel inside the view, looked up in the view, lands back on itself.
  const cv::Mat sphere = sphereDirections(kFixerMapW, kFixerMapH);
  gpu::GpuMat gSphere(sphere), back(kFixerMapH, kFixerMapW, CV_32FC2), forward(60, 60, CV_32FC2);
  cudaTopFixer::top2Sphere(back, gSphere, 60, 60, 30.f);
  cudaTopFixer::sphere2Top(forward, kFixerMapW, kFixerMapH, 30.f);
  const cv::Mat b = download(back), f = download(forward);
  int checked = 0;
  // Row 0 is polar angle 0 in the forward mapping, where every column is the same direction, so it
  // is not compared.
  for (int r = 1; r < kFixerMapH; ++r)
    for (int c = 0; c < kFixerMapW; ++c) {
      const cv::Vec2f t = b.at<cv::Vec2f>(r, c);
      if (t[0] < 0.f) continue;
      const cv::Vec2f s = sampleSpherePosition(f, t[0], t[1], static_cast<float>(c), kFixerMapW);
      EXPECT_NEAR(s[0], static_cast<float>(c), 0.2f) << r << "," << c;
      EXPECT_NEAR(s[1], static_cast<float>(r), 0.05f) << r << "," << c;
      ++checked;
    }
  // More than one sphere row's worth of pixels must be checked for the test to mean anything.
  EXPECT_GT(checked, kFixerMapW);
}

TEST(CudaTopFixerKernels, WithoutFlowTheCapIsTheLensMapAgain) {
  // A lens map that turns with the azimuth: any twist of the view maps shows as a jump.
  const cv::Mat sphere = sphereDirections(kFixerMapW, kFixerMapH);
  cv::Mat lens(kFixerMapH, kFixerMapW, CV_32FC2);
  for (int r = 0; r < kFixerMapH; ++r)
    for (int c = 0; c < kFixerMapW; ++c) {
      const cv::Vec4f s = sphere.at<cv::Vec4f>(r, c);
      // Lens positions stay within [0.05, 0.95], away from the map edges.
      lens.at<cv::Vec2f>(r, c) = cv::Vec2f(0.5f + 0.45f * s[0], 0.5f + 0.45f * s[1]);
    }
  CudaTopFixer fixer;
  fixer.width = fixer.height = 80;
  gpu::GpuMat gSphere(sphere), gLens(lens);
  std::vector<gpu::GpuMat> maps{gLens};
  fixer.setSphereMap(gSphere);
  fixer.setFisheye2SphereMap(maps);
  gpu::GpuMat zero(80, 80, CV_32FC2, cv::Scalar::all(0));
  // With zero flow p equals t, so each cap pixel reads the view map at its own view position. That
  // should give back the lens map value, up to interpolation.
  cudaTopFixer::fixTop(gLens, fixer.top2SphereMap, fixer.fisheye2TopMaps[0], zero, fixer.topAlpha);
  const cv::Mat got = download(gLens), top2Sphere = download(fixer.top2SphereMap);
  int inside = 0;
  for (int r = 0; r < kFixerMapH; ++r)
    for (int c = 0; c < kFixerMapW; ++c) {
      // Only cap pixels are compared; the rewrite leaves the others as they were.
      if (top2Sphere.at<cv::Vec2f>(r, c)[0] < 0.f) continue;
      ++inside;
      EXPECT_LT(cv::norm(lens.at<cv::Vec2f>(r, c) - got.at<cv::Vec2f>(r, c)), 2e-3) << r << "," << c;
    }
  EXPECT_GT(inside, kFixerMapW);
}

TEST(CudaTopFixerKernels, CapWeightRisesFromTheCentreToOneAtNinetyPixels) {
  CudaTopFixer fixer;
  gpu::GpuMat alpha(fixer.height, fixer.width, CV_32FC1);
  cudaTopFixer::calcTopAlpha(alpha);
  const cv::Mat a = download(alpha);
  // The weight is the distance from (150, 150) over 90, capped at 1. 45 pixels gives 0.5, 90 gives
  // 1, and the far corner is capped.
  EXPECT_EQ(0.f, a.at<float>(150, 150));
  EXPECT_FLOAT_EQ(0.5f, a.at<float>(150, 195));
  EXPECT_FLOAT_EQ(1.f, a.at<float>(150, 240));
  EXPECT_FLOAT_EQ(1.f, a.at<float>(0, 0));
  // (190, 180) is 40 rows and 30 columns from the centre: distance 50, weight 50 / 90.
  EXPECT_FLOAT_EQ(std::sqrt(30.f * 30.f + 40.f * 40.f) / 90.f, a.at<float>(190, 180));
}

TEST(CudaTopFixerKernels, CapRewriteEqualsTheHostReading) {
  cv::RNG rng(11);
  cv::Mat top2Sphere(kFixerMapH, kFixerMapW, CV_32FC2), fisheye2Top(30, 40, CV_32FC2), flow(30, 40, CV_32FC2);
  cv::Mat alpha(30, 40, CV_32FC1), before(kFixerMapH, kFixerMapW, CV_32FC2);
  // These positions include negatives, which must be skipped, and values past the 40 by 30 tables,
  // which exercise the clamped reads.
  rng.fill(top2Sphere, cv::RNG::UNIFORM, -3.f, 42.f);  // negative x: outside; others beyond the edges too
  rng.fill(fisheye2Top, cv::RNG::UNIFORM, 0.f, 1.f);
  rng.fill(flow, cv::RNG::UNIFORM, -6.f, 6.f);
  rng.fill(alpha, cv::RNG::UNIFORM, 0.f, 1.f);
  // Untouched entries lie in [2, 3), apart from rewritten ones read from the [0, 1) view map, so a
  // wrong skip shows.
  rng.fill(before, cv::RNG::UNIFORM, 2.f, 3.f);
  cv::Mat expected = before.clone();
  hostFixTop(expected, top2Sphere, fisheye2Top, flow, alpha);
  gpu::GpuMat out(before), gTop(top2Sphere), gFish(fisheye2Top);
  cudaTopFixer::fixTop(out, gTop, gFish, gpu::GpuMat(flow), gpu::GpuMat(alpha));
  EXPECT_LE(cv::norm(expected, download(out), cv::NORM_INF), 1e-6);
}

// ---- The whole fixer ------------------------------------------------------------------------

// A small rig of n lenses looking up, each turned about z: lens i's normalised fisheye
// coordinate of direction d is 0.5 + 0.45 * (R_i d).xy; the images are one blurred texture
// shifted a little per lens, so the views of the lenses disagree.
struct Rig {
  cv::Mat sphere;
  // stacked holds every lens map one above another; lensMaps are row ranges sharing its memory, so
  // the fixer's in-place writes show in stacked.
  gpu::GpuMat gSphere, stacked;
  std::vector<gpu::GpuMat> lensMaps, images;
  std::vector<cv::Mat> hostImages;
};

Rig makeRig(int n) {
  Rig rig;
  rig.sphere = sphereDirections(kFixerMapW, kFixerMapH);
  rig.gSphere.upload(rig.sphere);
  cv::Mat stacked(n * kFixerMapH, kFixerMapW, CV_32FC2);
  for (int i = 0; i < n; ++i) {
    // Each lens turns by an even share of a full turn plus 10 degrees.
    const cv::Mat R = yaw(i * 360.f / n + 10.f);
    for (int r = 0; r < kFixerMapH; ++r)
      for (int c = 0; c < kFixerMapW; ++c) {
        const cv::Vec4f s = rig.sphere.at<cv::Vec4f>(r, c);
        const cv::Vec3f u = turn(R, cv::Vec3f(s[0], s[1], s[2]));
        stacked.at<cv::Vec2f>(i * kFixerMapH + r, c) = cv::Vec2f(0.5f + 0.45f * u[0], 0.5f + 0.45f * u[1]);
      }
  }
  rig.stacked.upload(stacked);
  for (int i = 0; i < n; ++i) rig.lensMaps.push_back(rig.stacked.rowRange(i * kFixerMapH, (i + 1) * kFixerMapH));
  cv::Mat noise(200, 200, CV_8UC1);
  cv::RNG(21).fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 3.0);
  cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
  for (int i = 0; i < n; ++i) {
    // Each lens sees a 160 by 160 crop shifted by 2i columns and i rows, so the views disagree
    // slightly.
    cv::Mat image = noise(cv::Rect(10 + 2 * i, 10 + i, 160, 160)).clone();
    rig.hostImages.push_back(image);
    rig.images.emplace_back(image);
  }
  return rig;
}

// The same frame on the host: views by the host remap, the same flow, the host rewrite.
std::vector<cv::Mat> hostFrame(const CudaTopFixer& fixer, const Rig& rig) {
  const int n = static_cast<int>(rig.images.size());
  std::vector<cv::Mat> views(n), maps(n);
  for (int i = 0; i < n; ++i) {
    views[i].create(fixer.height, fixer.width, CV_8UC1);
    Transform::getImageNorm(rig.hostImages[i], views[i], download(fixer.fisheye2TopMaps[i]), 2);
  }
  const cv::Mat top2Sphere = download(fixer.top2SphereMap), alpha = download(fixer.topAlpha);
  for (int i = 0; i < n; ++i) {
    // For lens i, the flows from every other lens's view into view i are summed. Each pair's flow
    // starts from zero.
    cv::Mat sum(fixer.height, fixer.width, CV_32FC2, cv::Scalar::all(0)), flow(sum.size(), CV_32FC2);
    auto dis = cv::orvOptflow::createOptFlow_DIS(2);
    for (int k = 0; k < n; ++k) {
      if (k == i) continue;
      flow.setTo(cv::Scalar::all(0));
      for (int pass = 0; pass < 3; ++pass) dis->calc(views[k], views[i], flow);
      sum += flow;
    }
    sum /= 6.0;  // six, whatever the lens count
    // The replay starts from the fixer's saved maps, the same starting point as the device
    // rewrite.
    maps[i] = download(fixer.savedMaps[i]);
    hostFixTop(maps[i], top2Sphere, download(fixer.fisheye2TopMaps[i]), sum, alpha);
  }
  return maps;
}

// The caller owns the returned fixer; the tests wrap it in unique_ptr. The view size is set before
// the maps are handed over.
CudaTopFixer* makeFixer(Rig& rig) {
  CudaTopFixer* fixer = new CudaTopFixer;
  fixer->width = fixer->height = 64;
  fixer->setSphereMap(rig.gSphere);
  fixer->setFisheye2SphereMap(rig.lensMaps);
  return fixer;
}

TEST(CudaTopFixer, FrameEqualsTheHostReplayAndTouchesOnlyTheCap) {
  Rig rig = makeRig(3);
  const cv::Mat original = download(rig.stacked);
  std::unique_ptr<CudaTopFixer> fixer(makeFixer(rig));
  ASSERT_EQ(3u, fixer->savedMaps.size());
  ASSERT_EQ(3u, fixer->fisheye2TopMaps.size());
  // Runs one frame; the rewritten lens maps land in rig.stacked through the shared row ranges.
  fixer->setImage(rig.images);
  const std::vector<cv::Mat> expected = hostFrame(*fixer, rig);
  const cv::Mat got = download(rig.stacked), top2Sphere = download(fixer->top2SphereMap);
  bool moved = false;
  for (int i = 0; i < 3; ++i) {
    const cv::Mat lens = got.rowRange(i * kFixerMapH, (i + 1) * kFixerMapH);
    const cv::Mat init = original.rowRange(i * kFixerMapH, (i + 1) * kFixerMapH);
    EXPECT_LE(cv::norm(expected[i], lens, cv::NORM_INF), 1e-5) << "lens " << i;
    // At least one lens must change, so matching the host replay is not trivial.
    moved = moved || cv::norm(init, lens, cv::NORM_INF) > 1e-3;
    for (int r = 0; r < kFixerMapH; ++r)
      for (int c = 0; c < kFixerMapW; ++c)
        if (top2Sphere.at<cv::Vec2f>(r, c)[0] < 0.f) {
          // Outside the cap the maps must be bit-for-bit unchanged.
          ASSERT_EQ(init.at<cv::Vec2f>(r, c), lens.at<cv::Vec2f>(r, c)) << "outside the cap, lens " << i;
        }
  }
  EXPECT_TRUE(moved) << "the flows between the views moved no cap";
}

TEST(CudaTopFixer, RepairsDoNotAccumulateAndResetRestoresTheMaps) {
  Rig rig = makeRig(3);
  const cv::Mat original = download(rig.stacked);
  std::unique_ptr<CudaTopFixer> fixer(makeFixer(rig));
  fixer->setImage(rig.images);
  const cv::Mat first = download(rig.stacked);
  fixer->setImage(rig.images);
  // A second frame on the same images gives the same maps, so each rewrite starts from the saved
  // maps, not the previous output.
  EXPECT_EQ(0, cv::norm(first, download(rig.stacked), cv::NORM_INF));
  fixer->reset();
  // reset puts back the exact original maps.
  EXPECT_EQ(0, cv::norm(original, download(rig.stacked), cv::NORM_INF));
}

TEST(CudaTopFixer, LensesWithoutAnImageAndImagesWithoutALensAreLeftAlone) {
  Rig rig = makeRig(3);
  const cv::Mat original = download(rig.stacked);
  std::unique_ptr<CudaTopFixer> fixer(makeFixer(rig));
  std::vector<gpu::GpuMat> two(rig.images.begin(), rig.images.begin() + 2);
  fixer->setImage(two);
  const cv::Mat got = download(rig.stacked);
  // The third lens has no image and stays untouched, while the first two are rewritten.
  EXPECT_EQ(0, cv::norm(original.rowRange(2 * kFixerMapH, 3 * kFixerMapH), got.rowRange(2 * kFixerMapH, 3 * kFixerMapH),
                        cv::NORM_INF));
  EXPECT_GT(cv::norm(original.rowRange(0, 2 * kFixerMapH), got.rowRange(0, 2 * kFixerMapH), cv::NORM_INF), 0);

  // One image more than lens maps: the extra image is not used.
  fixer->reset();
  std::vector<gpu::GpuMat> four = rig.images;
  four.push_back(rig.images[0]);
  fixer->setImage(four);
  const cv::Mat withExtra = download(rig.stacked);
  fixer->reset();
  fixer->setImage(rig.images);
  // Four images for three lenses give the same maps as three images, so the fourth is ignored.
  EXPECT_EQ(0, cv::norm(withExtra, download(rig.stacked), cv::NORM_INF));
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

using namespace seamless_cuda_test;

cv::Mat threeChannels(const cv::Mat& sphere4) {
  cv::Mat sphere3;
  // Drops the fourth channel of the sphere directions; the CPU fixer is given three-channel
  // directions.
  cv::cvtColor(sphere4, sphere3, cv::COLOR_BGRA2BGR);
  return sphere3;
}

// The CPU top fixer builds the same tables and rewrites the cap the same way.
TEST(CudaTopFixer, TablesAndRewriteEqualThoseOfTheCpuTopFixer) {
  const int mapW = 96, mapH = 48;
  const cv::Mat sphere = sphereDirections(mapW, mapH);
  cv::Mat lens(mapH, mapW, CV_32FC2);
  cv::RNG(31).fill(lens, cv::RNG::UNIFORM, 0.f, 1.f);
  TopFixer cpu;
  CudaTopFixer cuda;
  cpu.width = cpu.height = cuda.width = cuda.height = 64;
  // Cloned, so the CPU fixer's copy is separate from the data uploaded to the device.
  std::vector<cv::Mat> hostMaps{lens.clone()};
  cpu.setSphereMap(threeChannels(sphere));
  cpu.setFisheye2SphereMap(hostMaps);
  gpu::GpuMat gSphere(sphere), gLens(lens);
  std::vector<gpu::GpuMat> maps{gLens};
  cuda.setSphereMap(gSphere);
  cuda.setFisheye2SphereMap(maps);

  EXPECT_LE(cv::norm(cpu.top2SphereMap, download(cuda.top2SphereMap), cv::NORM_INF), 1e-3);
  EXPECT_LE(cv::norm(cpu.topAlpha, download(cuda.topAlpha), cv::NORM_INF), 1e-6);
  ASSERT_EQ(1u, cpu.fisheye2TopMaps.size());
  ASSERT_EQ(1u, cuda.fisheye2TopMaps.size());
  EXPECT_LE(cv::norm(cpu.sphere2TopMap, download(cuda.sphere2TopMap), cv::NORM_INF), 1e-3);
  // The lens map is noise, so the view maps show any difference in where the views look.
  EXPECT_LE(cv::norm(cpu.fisheye2TopMaps[0], download(cuda.fisheye2TopMaps[0]), cv::NORM_INF), 1e-3);

  // The rewrite itself, on the same inputs.
  cv::RNG rng(32);
  cv::Mat flow(64, 64, CV_32FC2), before(mapH, mapW, CV_32FC2);
  rng.fill(flow, cv::RNG::UNIFORM, -5.f, 5.f);
  rng.fill(before, cv::RNG::UNIFORM, 0.f, 1.f);
  const cv::Mat top2Sphere = download(cuda.top2SphereMap), fisheye2Top = download(cuda.fisheye2TopMaps[0]);
  cv::Mat want = before.clone();
  // Both rewrites get the CUDA tables and the same flow, so only the rewrite step is compared.
  cpu.fixTop(want, top2Sphere, fisheye2Top, flow, download(cuda.topAlpha));
  gpu::GpuMat got(before);
  cudaTopFixer::fixTop(got, cuda.top2SphereMap, cuda.fisheye2TopMaps[0], gpu::GpuMat(flow), cuda.topAlpha);
  EXPECT_LE(cv::norm(want, download(got), cv::NORM_INF), 1e-6);
}

}  // namespace
}  // namespace orv
