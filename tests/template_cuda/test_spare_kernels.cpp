// Kernels of the template module that the blender does not launch: the blend from per-lens
// tables at the output's size (against the CPU template blend), the texture read into an image
// (against the texture unit's rules) and the cylinder alpha (its printed sector centre).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "BlendFixture.h"
#include "TemplateBlender/BlenderBase/TemplateBlenderImpl.h"
#include "sampler_ladder.h"

namespace orv {
namespace {

namespace tpl = cuda_orv_template;
using namespace template_cuda_test;

// ---- alphaBlend ---------------------------------------------------------------------------------

// The lens rows of a lens-stacked table as n GPU headers.
std::vector<gpu::GpuMat> lensViews(const gpu::GpuMat& stacked, int n) {
  const int H = stacked.rows / n;
  std::vector<gpu::GpuMat> views;
  for (int k = 0; k < n; ++k) views.push_back(stacked(cv::Rect(0, k * H, stacked.cols, H)));
  return views;
}

// At the map's own size the CPU template blend samples every table on its pixels, so it is the
// same blend: equal to a level (the CPU truncates each lens sample before weighting it), except
// that the first and last rows repeat their neighbours.
TEST(CudaTemplateAlphaBlend, FollowsTheCpuTemplateBlendAndRepeatsThePoleRows) {
  const int W = 800, H = 400, n = 6;
  TemplateBlenderImpl cpu;
  cpu.setMapSize(W, H);
  cpu.init(orv_test::kSixLensRig);
  std::vector<cv::Mat> images;
  for (int k = 0; k < n; ++k) images.push_back(smoothImage(480, 640, CV_8UC3, 40 + k));
  cv::Mat expected(H, W, CV_8UC3, cv::Scalar::all(77));
  cpu.blend(images, expected, 0);

  const gpu::GpuMat maps(cpu.getFisheye2SphereMap()), alphas(cpu.getSphereAlpha());
  gpu::GpuMat out(H, W, CV_8UC3, cv::Scalar::all(77));
  EXPECT_EQ(0, tpl::alphaBlend(upload(images), out, lensViews(maps, n), lensViews(alphas, n), W, H));
  const cv::Mat got = download(out);

  const cv::Range inner(1, H - 1);
  EXPECT_LE(maxAbsDiff(expected.rowRange(inner), got.rowRange(inner)), 1);
  cv::Mat diff;
  cv::absdiff(expected.rowRange(inner).reshape(1), got.rowRange(inner).reshape(1), diff);
  EXPECT_LT(cv::mean(diff)[0], 0.5);
  EXPECT_EQ(0, maxAbsDiff(got.row(0), got.row(1)));
  EXPECT_EQ(0, maxAbsDiff(got.row(H - 1), got.row(H - 2)));
  EXPECT_LE(maxAbsDiff(expected.row(1), got.row(0)), 1);
}

// Two flat lenses: lens 0 weighs 1 on the left half, lens 1 weighs 3 on the right three
// quarters, both from row 1 down; pixels no lens weighs come out 0; the first and last rows
// repeat their neighbours.
TEST(CudaTemplateAlphaBlend, KnownAnswersOfTwoFlatLenses) {
  const int W = 16, H = 6;
  const std::vector<cv::Mat> images = {cv::Mat(9, 7, CV_8UC3, cv::Scalar(10, 20, 30)),
                                       cv::Mat(5, 11, CV_8UC3, cv::Scalar(200, 100, 50))};
  cv::Mat map(H, W, CV_32FC2);
  cv::RNG(3).fill(map, cv::RNG::UNIFORM, -0.2f, 1.2f);  // beyond the lens images too: clamped
  cv::Mat a0 = cv::Mat::zeros(H, W, CV_32F), a1 = a0.clone();
  a0(cv::Rect(0, 1, W / 2, H - 1)).setTo(1.f);
  a1(cv::Rect(W / 4, 1, W - W / 4, H - 1)).setTo(3.f);
  a1(cv::Rect(W / 4, H - 2, W / 4, 1)).setTo(-1.f);  // a negative weight counts as none

  gpu::GpuMat out(H, W, CV_8UC3, cv::Scalar::all(77));
  const std::vector<gpu::GpuMat> maps = {gpu::GpuMat(map), gpu::GpuMat(map)};
  const std::vector<gpu::GpuMat> alphas = {gpu::GpuMat(a0), gpu::GpuMat(a1)};
  EXPECT_EQ(0, tpl::alphaBlend(upload(images), out, maps, alphas, W, H));
  const cv::Mat got = download(out);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const int row = r == 0 ? 1 : (r == H - 1 ? H - 2 : r);  // copies of rows 1 and H - 2
      const bool first = c < W / 2, second = c >= W / 4 && !(row == H - 2 && c < W / 2);
      cv::Vec3b want(0, 0, 0);
      if (first && second) want = cv::Vec3b(153, 80, 45);  // (1 * lens 0 + 3 * lens 1) / 4, rounded
      else if (first) want = cv::Vec3b(10, 20, 30);
      else if (second) want = cv::Vec3b(200, 100, 50);
      EXPECT_EQ(want, got.at<cv::Vec3b>(r, c)) << "row " << r << " column " << c;
    }
}

TEST(CudaTemplateAlphaBlend, OneRowIsBlendedWithoutCopies) {
  const std::vector<cv::Mat> images = {cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3))};
  const std::vector<gpu::GpuMat> maps = {gpu::GpuMat(1, 5, CV_32FC2, cv::Scalar::all(0.5))};
  const std::vector<gpu::GpuMat> alphas = {gpu::GpuMat(1, 5, CV_32FC1, cv::Scalar::all(1))};
  gpu::GpuMat out(1, 5, CV_8UC3, cv::Scalar::all(77));
  EXPECT_EQ(0, tpl::alphaBlend(upload(images), out, maps, alphas, 5, 1));
  EXPECT_EQ(0, maxAbsDiff(download(out), cv::Mat(1, 5, CV_8UC3, cv::Scalar(1, 2, 3))));
}

// ---- textureImage -------------------------------------------------------------------------------

// One axis of a texture fetch at normalised coordinate u over n texels, by the texture unit's
// rules: wrapped into [0, 1) or not, scaled, the texel centres at i + 0.5, the fraction in 1/256.
struct Axis {
  int i0, i1, w1;  // w1 / 256 is the weight of i1
};

Axis axis(float u, int n, bool wrap) {
  if (wrap) u -= std::floor(u);
  const float c = u * static_cast<float>(n) - 0.5f;
  const float f = std::floor(c);
  Axis a{static_cast<int>(f), static_cast<int>(f) + 1, static_cast<int>((c - f) * 256.f + 0.5f)};
  auto fit = [&](int i) { return wrap ? ((i % n) + n) % n : std::min(std::max(i, 0), n - 1); };
  a.i0 = fit(a.i0), a.i1 = fit(a.i1);
  return a;
}

// The image textureImage should read from a four-channel texture over `texels` (CV_32FC4, or
// CV_8UC4 read as normalised floats), x wrapped or clamped, y clamped.
cv::Mat textureRead(const cv::Mat& texels, cv::Size size, bool wrapX) {
  cv::Mat out(size, CV_32FC4);
  const double scale = texels.depth() == CV_8U ? 255.0 : 1.0;
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const Axis ax = axis((static_cast<float>(x) + 0.5f) / static_cast<float>(size.width), texels.cols, wrapX);
      const Axis ay = axis((static_cast<float>(y) + 0.5f) / static_cast<float>(size.height), texels.rows, false);
      const double w[4] = {static_cast<double>((256 - ax.w1) * (256 - ay.w1)), static_cast<double>(ax.w1 * (256 - ay.w1)),
                           static_cast<double>((256 - ax.w1) * ay.w1), static_cast<double>(ax.w1 * ay.w1)};
      const int xs[4] = {ax.i0, ax.i1, ax.i0, ax.i1}, ys[4] = {ay.i0, ay.i0, ay.i1, ay.i1};
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (int t = 0; t < 4; ++t) {
          const double v = texels.depth() == CV_8U ? texels.at<cv::Vec4b>(ys[t], xs[t])[c]
                                                   : texels.at<cv::Vec4f>(ys[t], xs[t])[c];
          sum += w[t] * v;
        }
        out.at<cv::Vec4f>(y, x)[c] = static_cast<float>(sum / (65536.0 * scale));
      }
    }
  return out;
}

cv::Mat readTexture(const cv::Mat& texels, cv::Size size, bool wrapX) {
  const gpu::GpuMat g(texels);
  const cudaTextureObject_t tex =
      texture(g, wrapX ? cudaAddressModeWrap : cudaAddressModeClamp, cudaAddressModeClamp, cudaFilterModeLinear,
              texels.depth() == CV_8U ? cudaReadModeNormalizedFloat : cudaReadModeElementType, 1);
  gpu::GpuMat image(size, CV_32FC4, cv::Scalar::all(-7));
  tpl::textureImage(tex, image);
  cudaDestroyTextureObject(tex);
  return download(image);
}

TEST(CudaTemplateTextureImage, AnImageOfTheTexturesSizeReceivesItsTexels) {
  const gpu::GpuMat sphere = gpuSphereMap(37, 19);
  EXPECT_EQ(0, cv::norm(download(sphere), readTexture(download(sphere), sphere.size(), true), cv::NORM_INF));
}

TEST(CudaTemplateTextureImage, FollowsTheTextureUnitAtOtherSizes) {
  cv::Mat floats(19, 37, CV_32FC4), bytes(8, 30, CV_8UC4);
  cv::RNG(4).fill(floats, cv::RNG::UNIFORM, -1.f, 1.f);
  cv::RNG(5).fill(bytes, cv::RNG::UNIFORM, 0, 256);
  for (const cv::Mat* texels : {&floats, &bytes})
    for (bool wrap : {true, false})
      for (const cv::Size size : {cv::Size(2 * texels->cols + 3, texels->rows + 5), cv::Size(11, 4)})
        EXPECT_EQ(0, cv::norm(textureRead(*texels, size, wrap), readTexture(*texels, size, wrap), cv::NORM_INF))
            << cv::typeToString(texels->type()) << (wrap ? " wrapped " : " clamped ") << size;
}

TEST(CudaTemplateTextureImage, WrapsOrClampsAtTheSides) {
  // Twice as wide as the 4-texel ladder: the first pixel falls a quarter texel left of texel
  // 0's centre, the last a quarter right of texel 3's.
  const cv::Mat ladder = orv_test::ladder(CV_32FC4);
  struct Case {
    bool wrap;
    float first, last;  // channel 0 of row 0
  } const cases[] = {{true, 7.5f, 22.5f}, {false, 0.f, 30.f}};
  for (const Case& c : cases) {
    const cv::Mat got = readTexture(ladder, cv::Size(8, 3), c.wrap);
    EXPECT_FLOAT_EQ(c.first, got.at<cv::Vec4f>(0, 0)[0]) << c.wrap;
    EXPECT_FLOAT_EQ(c.last, got.at<cv::Vec4f>(0, 7)[0]) << c.wrap;
    EXPECT_FLOAT_EQ(c.first + 203.f, got.at<cv::Vec4f>(2, 0)[3]) << c.wrap;  // row 2, channel 3
  }
}

TEST(CudaTemplateTextureImage, NoTextureReadsNothing) {
  gpu::GpuMat image(3, 4, CV_32FC4, cv::Scalar::all(-7));
  tpl::textureImage(0, image);
  EXPECT_EQ(0, cv::norm(download(image), cv::Mat(3, 4, CV_32FC4, cv::Scalar::all(-7)), cv::NORM_INF));
}

// ---- cuda_getCylinderAlpha ----------------------------------------------------------------------

TEST(CudaTemplateCylinderAlpha, PrintsTheSectorCentreForEveryPixelAndWritesNoWeight) {
  struct Case {
    int i, n;
    PANOTYPE pano;
  } const cases[] = {{0, 6, MONO}, {2, 6, MONO}, {1, 4, EYE1}, {5, 6, EYE2}, {3, 8, EYE1}};
  const gpu::GpuMat sphere = gpuSphereMap(5, 3);
  for (const Case& c : cases) {
    // 180 - i * 360 / n, turned by half a sector: + for EYE1, - for EYE2.
    float centre = 180.f - static_cast<float>(c.i) * (360.f / static_cast<float>(c.n));
    if (c.pano != MONO) centre += (c.pano == EYE1 ? 1.f : -1.f) * (180.f / static_cast<float>(c.n));
    char line[64];
    std::snprintf(line, sizeof line, "%f", centre);

    gpu::GpuMat alpha(3, 5, CV_32FC1, cv::Scalar::all(0.25));
    testing::internal::CaptureStdout();
    tpl::cuda_getCylinderAlpha(alpha, c.i, sphere, c.pano, 20.f, c.n, gpu::Stream::Null());
    std::istringstream printed(testing::internal::GetCapturedStdout());
    int lines = 0;
    for (std::string s; std::getline(printed, s); ++lines) EXPECT_EQ(line, s) << "lens " << c.i << " of " << c.n;
    EXPECT_EQ(15, lines);
    EXPECT_EQ(0, cv::norm(download(alpha), cv::Mat(3, 5, CV_32FC1, cv::Scalar::all(0.25)), cv::NORM_INF));
  }
}

}  // namespace
}  // namespace orv
