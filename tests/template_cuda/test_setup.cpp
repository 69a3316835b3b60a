// The set-up kernels of the CUDA template blender against a host computation of the same
// tables: sphere map, map flip, core weights and blend ramps.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateBlenderImplCu.h"
#include "TemplateReference.h"
#include "mat_checks.h"

namespace orv {
namespace {

namespace ref = template_cuda_test;
namespace tpl = cuda_orv_template;

using orv_test::download;
using orv_test::equal;

// First three channels of a CV_32FC4 image.
cv::Mat xyz(const cv::Mat& m4) {
  cv::Mat m3;
  cv::cvtColor(m4, m3, cv::COLOR_BGRA2BGR);
  return m3;
}

PANOTYPE pano(int t) { return static_cast<PANOTYPE>(t); }

gpu::GpuMat gpuSphere(int width, int height) {
  gpu::GpuMat sphere(height, width, CV_32FC4, cv::Scalar::all(0));
  tpl::cuda_getSphereMap(sphere, gpu::Stream::Null());
  return sphere;
}

TEST(CudaTemplateSetup, SphereMapEqualsTheHostMap) {
  for (const cv::Size size : {cv::Size(96, 48), cv::Size(37, 23)}) {
    const cv::Mat gpu = download(gpuSphere(size.width, size.height));
    EXPECT_TRUE(equal(ref::sphereMap(size.width, size.height), xyz(gpu))) << size;
    // The poles; column 0 looks along +x at the equator.
    for (int c = 0; c < size.width; ++c) {
      EXPECT_NEAR(1.f, gpu.at<cv::Vec4f>(0, c)[2], 1e-6f);
      EXPECT_NEAR(-1.f, gpu.at<cv::Vec4f>(size.height - 1, c)[2], 1e-6f);
      EXPECT_NEAR(0.f, cv::norm(cv::Vec2f(gpu.at<cv::Vec4f>(0, c)[0], gpu.at<cv::Vec4f>(0, c)[1])), 1e-6);
    }
  }
}

TEST(CudaTemplateSetup, SphereMapOnAStreamAndIntoARegion) {
  gpu::Stream stream;
  gpu::GpuMat big(30, 64, CV_32FC4, cv::Scalar::all(7));
  gpu::GpuMat region = big(cv::Rect(0, 5, 64, 20));
  tpl::cuda_getSphereMap(region, stream);
  stream.waitForCompletion();
  const cv::Mat host = download(big);
  EXPECT_TRUE(equal(ref::sphereMap(64, 20), xyz(host(cv::Rect(0, 5, 64, 20)))));
  // Rows outside the region and the fourth channel are not written.
  EXPECT_EQ(cv::Scalar::all(7), cv::Scalar(cv::mean(host.rowRange(0, 5))));
  EXPECT_EQ(cv::Scalar::all(7), cv::Scalar(cv::mean(host.rowRange(25, 30))));
  std::vector<cv::Mat> ch;
  cv::split(host, ch);
  EXPECT_EQ(0, cv::countNonZero(ch[3] != 7));
}

TEST(CudaTemplateSetup, FlipTurnsEveryVIncludingUnmappedPixels) {
  const int W = 40, H = 20, n = 3;
  cv::Mat host(n * H, W, CV_32FC2);
  cv::RNG(5).fill(host, cv::RNG::UNIFORM, 0.f, 1.f);
  host(cv::Rect(3, H + 4, 9, 5)).setTo(cv::Scalar::all(0));  // outside the field of view
  gpu::GpuMat stacked(host);
  gpu::GpuMat lens1 = stacked(cv::Rect(0, H, W, H));
  tpl::cuda_flipMapTopBottom(lens1, 8);  // a picture 8 rows high: v becomes 7 / 8 - v
  cudaDeviceSynchronize();
  const cv::Mat out = download(stacked);
  for (int r = 0; r < n * H; ++r)
    for (int c = 0; c < W; ++c) {
      const cv::Vec2f a = host.at<cv::Vec2f>(r, c), b = out.at<cv::Vec2f>(r, c);
      const bool flipped = r >= H && r < 2 * H;
      ASSERT_EQ(a[0], b[0]);
      ASSERT_EQ(flipped ? 0.875f - a[1] : a[1], b[1]) << r << "," << c;
    }
  EXPECT_EQ(cv::Vec2f(0.f, 0.875f), out.at<cv::Vec2f>(H + 5, 4));
}

struct Rig {
  int n;
  int panoType;
  float blendAngle;
  cv::Size map;
};

const Rig kRigs[] = {
    {6, 0, 20.f, {96, 49}},  {6, 1, 20.f, {96, 49}}, {6, 2, 20.f, {96, 49}},
    {4, 0, 30.f, {80, 41}},  {2, 0, 10.f, {64, 33}}, {6, 0, 20.f, {61, 30}},
};

TEST(CudaTemplateSetup, CoreWeightsEqualTheHostComputation) {
  for (const Rig& rig : kRigs) {
    const int W = rig.map.width, H = rig.map.height;
    const gpu::GpuMat sphere = gpuSphere(W, H);
    const cv::Mat hostSphere = ref::sphereMap(W, H);
    gpu::GpuMat stacked(rig.n * H, W, CV_32FC1, cv::Scalar::all(0));
    for (int i = 0; i < rig.n; ++i) {
      gpu::GpuMat lens = stacked(cv::Rect(0, i * H, W, H));
      tpl::cuda_getMidSphereAlpha(lens, i, sphere, pano(rig.panoType), rig.blendAngle, rig.n, gpu::Stream::Null());
    }
    const cv::Mat out = download(stacked);
    for (int i = 0; i < rig.n; ++i)
      EXPECT_TRUE(equal(ref::midAlpha(hostSphere, i, rig.n, rig.panoType, rig.blendAngle),
                        out.rowRange(i * H, (i + 1) * H)))
          << "lens " << i << " of " << rig.n << ", pano " << rig.panoType << ", " << rig.map;
  }
}

cv::Mat gpuRamp(bool left, const gpu::GpuMat& sphere, int i, const Rig& rig, int threads) {
  const int W = rig.map.width, H = rig.map.height;
  gpu::GpuMat stacked(rig.n * H, W, CV_32FC1, cv::Scalar::all(0));
  gpu::GpuMat lens = stacked(cv::Rect(0, i * H, W, H));
  if (left)
    tpl::cuda_getLeftSphereAlpha(lens, i, sphere, pano(rig.panoType), rig.blendAngle, rig.n, threads);
  else
    tpl::cuda_getRightSphereAlpha(lens, i, sphere, pano(rig.panoType), rig.blendAngle, rig.n, threads);
  const cv::Mat out = download(stacked);
  // Nothing outside the lens's own rows.
  EXPECT_EQ(0, cv::countNonZero(out.rowRange(0, i * H))) << "lens " << i;
  EXPECT_EQ(0, cv::countNonZero(out.rowRange((i + 1) * H, rig.n * H))) << "lens " << i;
  return out.rowRange(i * H, (i + 1) * H).clone();
}

TEST(CudaTemplateSetup, RampsEqualTheHostComputation) {
  for (const Rig& rig : kRigs) {
    const int W = rig.map.width, H = rig.map.height;
    const gpu::GpuMat sphere = gpuSphere(W, H);
    const cv::Mat hostSphere = ref::sphereMap(W, H);
    for (int i = 0; i < rig.n; ++i)
      for (bool left : {true, false}) {
        const cv::Mat expected = ref::ramp(left, hostSphere, i, rig.n, rig.panoType, rig.blendAngle);
        EXPECT_TRUE(equal(expected, gpuRamp(left, sphere, i, rig, 6)))
            << (left ? "left" : "right") << " ramp of lens " << i << " of " << rig.n << ", pano " << rig.panoType
            << ", " << rig.map;
      }
  }
}

TEST(CudaTemplateSetup, RampsDoNotDependOnTheBandCount) {
  const Rig rig{6, 0, 20.f, {48, 25}};
  const gpu::GpuMat sphere = gpuSphere(48, 25);
  const cv::Mat one = gpuRamp(true, sphere, 3, rig, 1);
  for (int threads : {2, 6, 24, 40}) EXPECT_TRUE(equal(one, gpuRamp(true, sphere, 3, rig, threads))) << threads;
}

// The full weights of a six-lens rig, as the blender sums them: core + left + right.
std::vector<cv::Mat> lensWeights(const Rig& rig, const gpu::GpuMat& sphere, std::vector<cv::Mat>* lefts,
                                 std::vector<cv::Mat>* rights) {
  std::vector<cv::Mat> weights;
  for (int i = 0; i < rig.n; ++i) {
    const int W = rig.map.width, H = rig.map.height;
    gpu::GpuMat mid(H, W, CV_32FC1, cv::Scalar::all(0));
    tpl::cuda_getMidSphereAlpha(mid, i, sphere, pano(rig.panoType), rig.blendAngle, rig.n, gpu::Stream::Null());
    const cv::Mat left = gpuRamp(true, sphere, i, rig, 6), right = gpuRamp(false, sphere, i, rig, 6);
    if (lefts) lefts->push_back(left);
    if (rights) rights->push_back(right);
    weights.push_back(download(mid) + left + right);
  }
  return weights;
}

TEST(CudaTemplateSetup, SixLensEquatorAndNearPole) {
  // One column per degree of azimuth (column c at phi 360 - c), one row per degree of polar angle.
  const Rig rig{6, 0, 20.f, {360, 181}};
  const gpu::GpuMat sphere = gpuSphere(360, 181);
  std::vector<cv::Mat> lefts, rights;
  lensWeights(rig, sphere, &lefts, &rights);
  gpu::GpuMat mid0(181, 360, CV_32FC1, cv::Scalar::all(0)), mid1 = mid0.clone();
  tpl::cuda_getMidSphereAlpha(mid0, 0, sphere, pano(0), 20.f, 6, gpu::Stream::Null());
  tpl::cuda_getMidSphereAlpha(mid1, 1, sphere, pano(0), 20.f, 6, gpu::Stream::Null());
  const cv::Mat core0 = download(mid0), core1 = download(mid1);

  // Equator: lens 0's core covers phi 160..200, its right zone 140..160 (columns 200..220) and
  // its left zone 200..220; lens 1's core covers 100..140 and its left zone is lens 0's right zone.
  const int eq = 90;
  auto phiCol = [](int phi) { return 360 - phi; };
  for (int phi = 161; phi < 200; ++phi) EXPECT_EQ(1.f, core0.at<float>(eq, phiCol(phi))) << phi;
  EXPECT_EQ(0.f, core0.at<float>(eq, phiCol(158)));
  EXPECT_EQ(0.f, core0.at<float>(eq, phiCol(202)));
  for (int phi = 101; phi < 140; ++phi) EXPECT_EQ(1.f, core1.at<float>(eq, phiCol(phi))) << phi;
  for (int phi = 141; phi < 160; ++phi) {
    EXPECT_GT(rights[0].at<float>(eq, phiCol(phi)), 0.f) << phi;
    EXPECT_GT(lefts[1].at<float>(eq, phiCol(phi)), 0.f) << phi;
  }
  for (int phi = 201; phi < 220; ++phi) EXPECT_GT(lefts[0].at<float>(eq, phiCol(phi)), 0.f) << phi;
  EXPECT_EQ(0.f, lefts[0].at<float>(eq, phiCol(222)));
  EXPECT_EQ(0.f, rights[0].at<float>(eq, phiCol(138)));

  // Polar angle 10: no core, zones of 60 degrees.
  EXPECT_EQ(0, cv::countNonZero(core0.row(10)));
  EXPECT_NEAR(60, cv::countNonZero(lefts[0].row(10)), 1);
  EXPECT_NEAR(60, cv::countNonZero(rights[0].row(10)), 1);

  // Rows 0 and H-1 of every ramp repeat rows 1 and H-2.
  for (int i = 0; i < 6; ++i)
    for (const cv::Mat* m : {&lefts[i], &rights[i]}) {
      EXPECT_TRUE(equal(m->row(0), m->row(1)));
      EXPECT_TRUE(equal(m->row(180), m->row(179)));
    }
}

TEST(CudaTemplateSetup, NeighbourRampsMeetAndAllWeightsSumToOne) {
  // A grid whose columns do not fall on the zone edges, so that both ramps see the same runs.
  const int W = 350, H = 173;
  const Rig rig{6, 0, 20.f, {W, H}};
  const gpu::GpuMat sphere = gpuSphere(W, H);
  std::vector<cv::Mat> lefts, rights;
  const std::vector<cv::Mat> w = lensWeights(rig, sphere, &lefts, &rights);
  // Right ramp of lens i and left ramp of lens i + 1 cover the same columns and sum to 1.
  for (int i = 0; i < 6; ++i) {
    const cv::Mat& r = rights[i];
    const cv::Mat& l = lefts[(i + 1) % 6];
    int disagree = 0, off = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const float a = r.at<float>(y, x), b = l.at<float>(y, x);
        if ((a > 0) != (b > 0)) ++disagree;
        if (a > 0 && b > 0 && std::abs(a + b - 1.f) > 1e-5f) ++off;
      }
    EXPECT_LE(disagree, 2) << "pair " << i;
    EXPECT_LE(off, 2 * W / 20) << "pair " << i;
  }
  // Every weight lies in [0, 1] and all lenses together weigh 1 everywhere.
  cv::Mat total(H, W, CV_32FC1, cv::Scalar(0));
  for (const cv::Mat& m : w) {
    double lo, hi;
    cv::minMaxLoc(m, &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0 + 1e-6);
    total += m;
  }
  EXPECT_GE(cv::countNonZero(cv::abs(total - 1.f) < 1e-5f), H * W - 2 * H) << "of " << H * W;
}

TEST(CudaTemplateSetup, EyesTurnTheSectorsByHalfASector) {
  // 96 columns: 30 degrees are 8 columns; EYE1 moves every sector 8 columns right, EYE2 left.
  const int W = 96, H = 49;
  const gpu::GpuMat sphere = gpuSphere(W, H);
  for (int i : {0, 2, 5}) {
    gpu::GpuMat mono(H, W, CV_32FC1, cv::Scalar::all(0)), eye1 = mono.clone(), eye2 = mono.clone();
    tpl::cuda_getMidSphereAlpha(mono, i, sphere, pano(0), 20.f, 6, gpu::Stream::Null());
    tpl::cuda_getMidSphereAlpha(eye1, i, sphere, pano(1), 20.f, 6, gpu::Stream::Null());
    tpl::cuda_getMidSphereAlpha(eye2, i, sphere, pano(2), 20.f, 6, gpu::Stream::Null());
    const cv::Mat m = download(mono);
    cv::Mat right, left;
    cv::hconcat(m.colRange(W - 8, W), m.colRange(0, W - 8), right);
    cv::hconcat(m.colRange(8, W), m.colRange(0, 8), left);
    const cv::Mat e1 = download(eye1), e2 = download(eye2);
    EXPECT_LE(cv::countNonZero(e1 != right), H / 4) << i;  // boundary pixels may round either way
    EXPECT_LE(cv::countNonZero(e2 != left), H / 4) << i;
    EXPECT_GT(cv::countNonZero(e1), 0);
  }
}

TEST(CudaTemplateSetup, ZoneKernelsMarkOnlyTheZone) {
  const gpu::GpuMat sphere = gpuSphere(72, 37);
  gpu::GpuMat left(37, 72, CV_32FC1, cv::Scalar::all(0)), right = left.clone();
  tpl::cuda_getLeftSphereAlpha0(left, 1, sphere, pano(0), 20.f, 6);
  tpl::cuda_getRightSphereAlpha0(right, 1, sphere, pano(0), 20.f, 6);
  const cv::Mat hostSphere = ref::sphereMap(72, 37);
  // The marks cover exactly the ramp's pixels (rows 1 .. H-2, which the ramp does not copy).
  const cv::Mat l = download(left), r = download(right);
  const cv::Mat lr = ref::ramp(true, hostSphere, 1, 6, 0, 20.f), rr = ref::ramp(false, hostSphere, 1, 6, 0, 20.f);
  EXPECT_TRUE(equal(l.rowRange(1, 36) > 0, lr.rowRange(1, 36) > 0));
  EXPECT_TRUE(equal(r.rowRange(1, 36) > 0, rr.rowRange(1, 36) > 0));
}

}  // namespace
}  // namespace orv
