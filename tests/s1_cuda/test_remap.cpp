// GPU remaps against the CPU remap: mapImageNorm against Transform::getImageNorm, the texture
// remaps against the source itself and against each other, and the pixel remap.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "llog_capture.h"
#include "Cuda/Dewarp/CudaDewarp.h"
#include "Cuda/Dewarp/CudaTexture.h"
#include "CudaTestUtil.h"
#include "Transform/Transform.h"
#include "kernels.h"

namespace orv {
namespace {

using s1_cuda_test::download;

cv::Mat cpuRemapNorm(const cv::Mat& src, const cv::Mat& map, cv::Size outSize) {
  cv::Mat out(outSize, src.type(), cv::Scalar::all(0));
  Transform::getImageNorm(src, out, map, 2);
  return out;
}

cv::Mat gpuRemapNorm(const cv::Mat& src, const cv::Mat& map, cv::Size outSize) {
  gpu::GpuMat out(outSize, src.type(), cv::Scalar::all(0));
  cuda_orv::mapImageNorm(gpu::GpuMat(src), out, gpu::GpuMat(map), gpu::Stream::Null());
  return download(out);
}

// Normalised map that reads pixel (j, i) of a w by h source at output pixel (j, i).
cv::Mat identityNorm(int w, int h) {
  cv::Mat map(h, w, CV_32FC2);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j)
      map.at<cv::Vec2f>(i, j) = cv::Vec2f(static_cast<float>(j) / w, static_cast<float>(i) / h);
  return map;
}

TEST(CudaRemap, MapImageNormEqualsTheCpuRemap) {
  for (int type : {CV_8UC1, CV_8UC2}) {
    const cv::Mat src = s1_cuda_test::randomImage(45, 67, type, 1);
    // The identity (which truncation keeps within one level of the source), and positions
    // across and beyond the image (clamped at its edges).
    const cv::Mat identity = identityNorm(67, 45);
    const cv::Mat got = gpuRemapNorm(src, identity, src.size());
    EXPECT_TRUE(s1_cuda_test::equal(cpuRemapNorm(src, identity, src.size()), got)) << type;
    EXPECT_LE(s1_cuda_test::maxAbsDiff(src, got), 1) << type;
    const cv::Mat map = s1_cuda_test::randomMap(29, 51, -0.2f, 1.2f, 2);
    EXPECT_TRUE(s1_cuda_test::equal(cpuRemapNorm(src, map, map.size()), gpuRemapNorm(src, map, map.size())))
        << type;
  }
}

TEST(CudaRemap, MapImageNormStretchesASmallerMapWithinOneLevel) {
  // A smooth map at a quarter of the output's size, stretched over it.
  cv::Mat map(12, 20, CV_32FC2);
  for (int i = 0; i < map.rows; ++i)
    for (int j = 0; j < map.cols; ++j)
      map.at<cv::Vec2f>(i, j) = cv::Vec2f(0.05f + 0.045f * j + 0.003f * i, 0.9f - 0.07f * i + 0.002f * j);
  for (int type : {CV_8UC1, CV_8UC2}) {
    const cv::Mat src = s1_cuda_test::randomImage(60, 90, type, 3);
    const cv::Size out(80, 48);
    const cv::Mat expected = cpuRemapNorm(src, map, out), got = gpuRemapNorm(src, map, out);
    EXPECT_LE(s1_cuda_test::maxAbsDiff(expected, got), 1) << type;
    // Nearly every pixel is exact: the two differ only in how the map position is rounded.
    cv::Mat diff;
    cv::absdiff(expected.reshape(1), got.reshape(1), diff);
    EXPECT_LT(cv::countNonZero(diff), static_cast<int>(diff.total() / 50)) << type;
  }
}

TEST(CudaRemap, MapImageNormReadsCornersAndClampsOutsidePositions) {
  // (u, v) is pixel (16u, 8v): pixel centres at integers, (1, 1) half a pixel beyond the last.
  const cv::Mat src = s1_cuda_test::randomImage(8, 16, CV_8UC1, 4);
  const cv::Mat map = (cv::Mat_<cv::Vec2f>(1, 6) << cv::Vec2f(1.f, 1.f), cv::Vec2f(0.f, 0.f),
                       cv::Vec2f(-3.f, 0.5f), cv::Vec2f(7.f, -1.f), cv::Vec2f(0.9375f, 0.875f),
                       cv::Vec2f(0.3125f, 0.125f));
  const cv::Mat got = gpuRemapNorm(src, map, map.size());
  EXPECT_EQ(src.at<uchar>(7, 15), got.at<uchar>(0, 0));
  EXPECT_EQ(src.at<uchar>(0, 0), got.at<uchar>(0, 1));
  EXPECT_EQ(src.at<uchar>(4, 0), got.at<uchar>(0, 2));
  EXPECT_EQ(src.at<uchar>(0, 15), got.at<uchar>(0, 3));
  EXPECT_EQ(src.at<uchar>(7, 15), got.at<uchar>(0, 4));
  EXPECT_EQ(src.at<uchar>(1, 5), got.at<uchar>(0, 5));
}

TEST(CudaRemap, UnlaunchedNormKernelsFollowTheSameRule) {
  const cv::Mat map = s1_cuda_test::randomMap(23, 31, -0.1f, 1.1f, 5);
  for (int type : {CV_8UC3, CV_16UC1}) {
    const cv::Mat src = s1_cuda_test::randomImage(40, 50, type, 6);
    gpu::GpuMat out(map.size(), type, cv::Scalar::all(0));
    s1_cuda_test::mapImageNormDirect(gpu::GpuMat(src), out, gpu::GpuMat(map));
    EXPECT_TRUE(s1_cuda_test::equal(cpuRemapNorm(src, map, map.size()), download(out))) << type;
  }
}

TEST(CudaRemap, MapImageNormRefusesOtherTypes) {
  for (int type : {CV_8UC3, CV_16UC1, CV_32FC1}) {
    gpu::GpuMat out(4, 4, type, cv::Scalar::all(7));
    const gpu::GpuMat src(4, 4, type, cv::Scalar::all(1));
    testing::internal::CaptureStdout();
    cuda_orv::mapImageNorm(src, out, gpu::GpuMat(identityNorm(4, 4)), gpu::Stream::Null());
    EXPECT_EQ("not supported mapImageNorm type\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, cv::countNonZero(download(out).reshape(1) != 7)) << type;
  }
}

// A source texture as the seamless blender makes it: clamp, linear, normalised float reads,
// normalised coordinates. Destroyed with the object.
struct SourceTexture {
  gpu::GpuMat image;
  cudaTextureObject_t tex = 0;
  explicit SourceTexture(const cv::Mat& host) : image(host) {
    cudaTextureAddressMode modes[3] = {cudaAddressModeClamp, cudaAddressModeClamp, cudaAddressModeClamp};
    const cudaResourceDesc res = cudaTexture::createResDescFromGpuMat(image);
    const cudaTextureDesc desc =
        cudaTexture::createTextureDesc(modes, cudaFilterModeLinear, cudaReadModeNormalizedFloat, 1);
    EXPECT_EQ(cudaSuccess, cudaCreateTextureObject(&tex, &res, &desc, nullptr));
  }
  ~SourceTexture() { cudaDestroyTextureObject(tex); }
};

// Texture map reading pixel (j, i) of a w by h source at output pixel (j, i): x / w, y / h.
cv::Mat identityTextureMap(int w, int h) {
  cv::Mat map(h, w, CV_32FC2);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j)
      map.at<cv::Vec2f>(i, j) = cv::Vec2f(static_cast<float>(j) / w, static_cast<float>(i) / h);
  return map;
}

cv::Mat textureRemap(const SourceTexture& src, const cv::Mat& map, int outType, bool tex = false) {
  gpu::GpuMat out(map.size(), outType, cv::Scalar::all(0));
  const int w = src.image.cols, h = src.image.rows;
  if (tex)
    cuda_orv::mapImageTex(src.tex, out, gpu::GpuMat(map), w, h, gpu::Stream::Null());
  else
    cuda_orv::mapImageTexture(src.tex, out, gpu::GpuMat(map), w, h, gpu::Stream::Null());
  return download(out);
}

TEST(CudaRemap, TextureRemapOfTheIdentityReproducesTheSource) {
  for (int type : {CV_8UC1, CV_8UC2, CV_8UC4, CV_16UC1}) {
    const cv::Mat host = s1_cuda_test::randomImage(37, 53, type, 7);
    const SourceTexture src(host);
    EXPECT_TRUE(s1_cuda_test::equal(host, textureRemap(src, identityTextureMap(53, 37), type))) << type;
  }
  // Three bytes out of a four-byte texture.
  const cv::Mat host = s1_cuda_test::randomImage(37, 53, CV_8UC4, 8);
  const SourceTexture src(host);
  cv::Mat expected;
  cv::cvtColor(host, expected, cv::COLOR_BGRA2BGR);
  EXPECT_TRUE(s1_cuda_test::equal(expected, textureRemap(src, identityTextureMap(53, 37), CV_8UC3)));
}

TEST(CudaRemap, SixteenBitFullScaleStaysFullScale) {
  const cv::Mat host(16, 24, CV_16UC1, cv::Scalar(65535));
  const SourceTexture src(host);
  const cv::Mat map = s1_cuda_test::randomMap(20, 30, -0.3f, 1.3f, 9);
  EXPECT_EQ(0, cv::countNonZero(textureRemap(src, map, CV_16UC1) != 65535));
  EXPECT_EQ(0, cv::countNonZero(textureRemap(src, map, CV_16UC1, true) != 65535));
}

TEST(CudaRemap, TextureRemapRoundsOnceAndAgreesWithTheCpuRemap) {
  // Two texels 10 and 11: at a quarter of the way the filter gives 10.25, rounded to 10 (a
  // second rounding would give 11); at three quarters 10.75, rounded to 11.
  const cv::Mat two = (cv::Mat_<uchar>(2, 2) << 10, 11, 10, 11);
  const SourceTexture pair(two);
  const cv::Mat at = (cv::Mat_<cv::Vec2f>(1, 2) << cv::Vec2f(0.125f, 0.f), cv::Vec2f(0.375f, 0.f));
  const cv::Mat rounded = textureRemap(pair, at, CV_8UC1);
  EXPECT_EQ(10, rounded.at<uchar>(0, 0));
  EXPECT_EQ(11, rounded.at<uchar>(0, 1));

  // Against the CPU remap on a smooth image, through the same map (both read x / w at pixel x):
  // the texture's 1/256 weights and its rounding (the CPU truncates) keep the two within two
  // levels.
  cv::Mat host(48, 64, CV_8UC1);
  for (int i = 0; i < host.rows; ++i)
    for (int j = 0; j < host.cols; ++j) host.at<uchar>(i, j) = static_cast<uchar>((j * 3 + i * 2) % 256);
  const SourceTexture src(host);
  const cv::Mat pixels = s1_cuda_test::randomMap(30, 40, 0.f, 46.f, 10);
  cv::Mat map(pixels.size(), CV_32FC2);
  for (int i = 0; i < pixels.rows; ++i)
    for (int j = 0; j < pixels.cols; ++j) {
      const cv::Vec2f p = pixels.at<cv::Vec2f>(i, j);
      map.at<cv::Vec2f>(i, j) = cv::Vec2f(p[0] / 64, p[1] / 48);
    }
  EXPECT_LE(s1_cuda_test::maxAbsDiff(cpuRemapNorm(host, map, pixels.size()), textureRemap(src, map, CV_8UC1)), 2);
}

TEST(CudaRemap, MapTextureOfTheOutputSizeEqualsTheDirectMap) {
  const cv::Mat map = s1_cuda_test::randomMap(27, 35, -0.1f, 1.1f, 11);
  for (int type : {CV_8UC1, CV_8UC2, CV_16UC1}) {
    const cv::Mat host = s1_cuda_test::randomImage(40, 50, type, 12);
    const SourceTexture src(host);
    EXPECT_TRUE(s1_cuda_test::equal(textureRemap(src, map, type), textureRemap(src, map, type, true))) << type;
  }
}

TEST(CudaRemap, MapTextureIsStretchedOverTheOutput) {
  // An affine map at half the output's size, read through its texture: the same positions as
  // the full-size map, up to the filter's 1/256 weights.
  const cv::Mat host = s1_cuda_test::randomImage(40, 50, CV_8UC1, 13);
  const SourceTexture src(host);
  const int outW = 48, outH = 32;
  const auto affine = [](float x, float y) { return cv::Vec2f(0.1f + 0.012f * x, 0.05f + 0.02f * y); };
  cv::Mat half(outH / 2, outW / 2, CV_32FC2), full(outH, outW, CV_32FC2);
  for (int i = 0; i < half.rows; ++i)
    for (int j = 0; j < half.cols; ++j) half.at<cv::Vec2f>(i, j) = affine(2.f * j, 2.f * i);
  for (int i = 0; i < outH; ++i)
    for (int j = 0; j < outW; ++j) full.at<cv::Vec2f>(i, j) = affine(static_cast<float>(j), static_cast<float>(i));
  gpu::GpuMat out(outH, outW, CV_8UC1, cv::Scalar::all(0));
  cuda_orv::mapImageTex(src.tex, out, gpu::GpuMat(half), 50, 40, gpu::Stream::Null());
  const cv::Mat stretched = download(out);
  const cv::Mat direct = textureRemap(src, full, CV_8UC1);
  // Compare away from the last column and row, where the map texture clamps.
  const cv::Rect inner(0, 0, outW - 1, outH - 1);
  EXPECT_LE(s1_cuda_test::maxAbsDiff(direct(inner), stretched(inner)), 1);
}

TEST(CudaRemap, TextureRemapsLeaveOtherTypesAsTheyWere) {
  const SourceTexture src(s1_cuda_test::randomImage(8, 8, CV_8UC1, 14));
  for (int type : {CV_32FC1, CV_16SC1}) {
    gpu::GpuMat out(8, 8, type, cv::Scalar::all(3));
    cuda_orv::mapImageTexture(src.tex, out, gpu::GpuMat(identityTextureMap(8, 8)), 8, 8, gpu::Stream::Null());
    EXPECT_EQ(0, cv::countNonZero(download(out).reshape(1) != 3)) << type;
  }
  for (int type : {CV_8UC3, CV_8UC4, CV_32FC1}) {
    gpu::GpuMat out(8, 8, type, cv::Scalar::all(3));
    cuda_orv::mapImageTex(src.tex, out, gpu::GpuMat(identityTextureMap(8, 8)), 8, 8, gpu::Stream::Null());
    EXPECT_EQ(0, cv::countNonZero(download(out).reshape(1) != 3)) << type;
  }
}

TEST(CudaRemap, MapTextureThatCannotBeMadeIsLoggedAndNothingIsWritten) {
  orv_test::LogCapture log("mapImageTex");
  const SourceTexture src(s1_cuda_test::randomImage(8, 8, CV_8UC1, 15));
  gpu::GpuMat out(6, 6, CV_8UC1, cv::Scalar::all(5));
  testing::internal::CaptureStdout();
  cuda_orv::mapImageTex(src.tex, out, gpu::GpuMat(6, 6, CV_8UC3, cv::Scalar::all(0)), 8, 8, gpu::Stream::Null());
  EXPECT_EQ(0u, testing::internal::GetCapturedStdout().find("unsported cuda texutre!\n"));
  EXPECT_EQ(0, cv::countNonZero(download(out) != 5));
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("[ERROR ")) << text;
  EXPECT_NE(std::string::npos, text.find("mapImageTex map texture fail")) << text;
}

TEST(CudaRemapDeathTest, TextureRemapNeedsAMapOfTheOutputSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SourceTexture src(s1_cuda_test::randomImage(8, 8, CV_8UC1, 16));
  gpu::GpuMat out(8, 8, CV_8UC1);
  const gpu::GpuMat map(identityTextureMap(8, 7));
  EXPECT_DEATH(cuda_orv::mapImageTexture(src.tex, out, map, 8, 8, gpu::Stream::Null()),
               "out\\.size\\(\\) == map\\.size\\(\\)");
  EXPECT_DEATH(cuda_orv::mapImage(src.image, out, map, gpu::Stream::Null()), "out\\.size\\(\\) == map\\.size\\(\\)");
}

// The pixel remap's rule: the position clamped to [0, size - 1] per axis, taps x0 = (int)x and
// x0 + 1, the second wrapping to 0 past the last column (likewise rows),
// (1 - fx)(1 - fy) p00 + fx (1 - fy) p10 + (1 - fx) fy p01 + fx fy p11 truncated.
template <typename V>
V pixelRule(const cv::Mat& src, float x, float y) {
  x = std::min(x > 0.f ? x : 0.f, static_cast<float>(src.cols - 1));  // not a number: 0
  y = std::min(y > 0.f ? y : 0.f, static_cast<float>(src.rows - 1));
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const int x1 = (x0 + 1) % src.cols, y1 = (y0 + 1) % src.rows;
  const float fx = x - x0, fy = y - y0;
  V out;
  for (int c = 0; c < V::channels; ++c)
    out[c] = static_cast<uchar>((1.f - fx) * (1.f - fy) * src.at<V>(y0, x0)[c] + fx * (1.f - fy) * src.at<V>(y0, x1)[c] +
                                (1.f - fx) * fy * src.at<V>(y1, x0)[c] + fx * fy * src.at<V>(y1, x1)[c]);
  return out;
}

template <typename V>
cv::Mat pixelRemap(const cv::Mat& src, const cv::Mat& map) {
  gpu::GpuMat out(map.size(), src.type(), cv::Scalar::all(0));
  testing::internal::CaptureStdout();
  cuda_orv::mapImage(gpu::GpuMat(src), out, gpu::GpuMat(map), gpu::Stream::Null());
  EXPECT_EQ("cn:" + std::to_string(src.channels()) + "\n", testing::internal::GetCapturedStdout());
  return download(out);
}

template <typename V>
void expectPixelRule(const cv::Mat& src, const cv::Mat& map) {
  const cv::Mat got = pixelRemap<V>(src, map);
  for (int i = 0; i < map.rows; ++i)
    for (int j = 0; j < map.cols; ++j) {
      const cv::Vec2f p = map.at<cv::Vec2f>(i, j);
      EXPECT_EQ(pixelRule<V>(src, p[0], p[1]), got.at<V>(i, j)) << i << ", " << j << " at " << p;
    }
}

TEST(CudaRemap, PixelRemapFollowsItsRule) {
  cv::Mat map = s1_cuda_test::randomMap(19, 27, 0.f, 20.f, 18);
  map.at<cv::Vec2f>(0, 0) = cv::Vec2f(33.f, 20.f);  // the last pixel
  map.at<cv::Vec2f>(0, 1) = cv::Vec2f(0.f, 0.f);
  map.at<cv::Vec2f>(0, 2) = cv::Vec2f(32.5f, 19.25f);
  expectPixelRule<cv::Vec<uchar, 1>>(s1_cuda_test::randomImage(21, 34, CV_8UC1, 17), map);
  expectPixelRule<cv::Vec3b>(s1_cuda_test::randomImage(21, 34, CV_8UC3, 17), map);
}

TEST(CudaRemap, PixelRemapClampsPositionsOutsideThePicture) {
  // Below zero, past the last column or row, far outside and not a number: the taps stay inside
  // the picture (the sanitizer build checks the reads) and read its border pixels.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const cv::Mat map = (cv::Mat_<cv::Vec2f>(2, 4) << cv::Vec2f(-40.f, -3.f), cv::Vec2f(nan, nan), cv::Vec2f(3.f, 1e6f),
                       cv::Vec2f(1e9f, 2.f), cv::Vec2f(8.5f, 5.5f), cv::Vec2f(-1e30f, 4.f), cv::Vec2f(2.f, 5.9f),
                       cv::Vec2f(8.9f, -0.5f));
  for (int type : {CV_8UC1, CV_8UC3}) {
    const cv::Mat src = s1_cuda_test::randomImage(6, 9, type, 19);
    if (type == CV_8UC1) {
      const cv::Mat got = pixelRemap<cv::Vec<uchar, 1>>(src, map);
      const uchar expected[8] = {src.at<uchar>(0, 0), src.at<uchar>(0, 0), src.at<uchar>(5, 3), src.at<uchar>(2, 8),
                                 src.at<uchar>(5, 8), src.at<uchar>(4, 0), src.at<uchar>(5, 2), src.at<uchar>(0, 8)};
      for (int k = 0; k < 8; ++k) EXPECT_EQ(expected[k], got.at<uchar>(k / 4, k % 4)) << k;
    } else {
      expectPixelRule<cv::Vec3b>(src, map);
    }
  }
}

}  // namespace
}  // namespace orv
