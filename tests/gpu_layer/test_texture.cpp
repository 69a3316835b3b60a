// Texture objects: known answers of tex2D (texel centres, point and linear filtering with
// 1/256 weights, clamp and wrap, pixel and normalised coordinates, 8-bit and 16-bit
// normalisation), refusals, and textures that view live memory.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "kernels.h"

namespace orv {
namespace {

using gpu_layer_test::fetchTexture;
using gpu_layer_test::resourceOf;
using gpu_layer_test::textureDesc;

// Short names for the two address modes the cases use.
constexpr cudaTextureAddressMode kClamp = cudaAddressModeClamp;
constexpr cudaTextureAddressMode kWrap = cudaAddressModeWrap;

// Fetches one value at each point through a kernel; outType CV_32FC1/2/4 or CV_8UC1.
cv::Mat fetchAt(cudaTextureObject_t tex, const std::vector<cv::Point2f>& points, int outType) {
  // One point per column of a one-row, two-channel float matrix, as x and y.
  cv::Mat coords(1, static_cast<int>(points.size()), CV_32FC2);
  for (size_t i = 0; i < points.size(); ++i) coords.at<cv::Vec2f>(0, static_cast<int>(i)) = cv::Vec2f(points[i].x, points[i].y);
  // The output starts at −7 (saturated to 0 for 8-bit types), so an element the fetch never writes
  // stands out.
  gpu::GpuMat dCoords(coords), dOut(1, coords.cols, outType, cv::Scalar::all(-7));
  fetchTexture(tex, dCoords, dOut);
  cv::Mat out;
  dOut.download(out);
  return out;
}

// A failed creation is recorded as a test failure, but the handle is still returned. The caller
// destroys it.
cudaTextureObject_t makeTexture(const gpu::GpuMat& m, cudaChannelFormatDesc format, const cudaTextureDesc& desc) {
  const cudaResourceDesc res = resourceOf(m, format);
  cudaTextureObject_t tex = 0;
  EXPECT_EQ(cudaSuccess, cudaCreateTextureObject(&tex, &res, &desc, nullptr));
  return tex;
}

// 4 by 2 bytes.
gpu::GpuMat smallImage() {
  // Row 0 holds 0, 64, 128, 255 and row 1 holds 10, 20, 30, 40. Texel centres sit at x + 0.5 and y
  // + 0.5.
  const cv::Mat h = (cv::Mat_<uchar>(2, 4) << 0, 64, 128, 255, 10, 20, 30, 40);
  return gpu::GpuMat(h);
}

// Value of the hardware's linear filter between a and b at fraction f (weights in 1/256).
float lerp256(float a, float b, float f) {
  // The weight w is f * 256 rounded to the nearest integer. For example, f = 1/3 gives
  // floor(85.83) = 85, so the result is (171 * 64 + 85 * 128) / 256 = 85.25.
  const float w = std::floor(f * 256.0f + 0.5f);
  return static_cast<float>(((256.0 - w) * a + w * b) / 256.0);
}

TEST(Texture, KnownAnswersOfEightBitTextures) {
  struct Case {
    const char* what;
    cudaTextureAddressMode mode;
    cudaTextureFilterMode filter;
    bool normalizedCoords;
    cv::Point2f at;
    float expected;  // normalised-float read
  };
  // 8-bit normalised reads divide by 255, so texel value v reads as v * t.
  const float t = 1.0f / 255.0f;
  // The point filter takes the floor of the coordinate: (2.999, 1.0) is texel (2, 1) = 30. Linear
  // at x = 2.0 lies halfway between the centres 1.5 and 2.5, giving (64 + 128) / 2 = 96. 0.999 *
  // 256 rounds to a weight of 256, giving 128. Normalised x = 1.125 wraps to texel 0, and −0.125
  // wraps to texel 3 (255). Normalised linear at x = 0 lies halfway between texel −1 and texel 0:
  // wrap makes texel −1 into texel 3, while clamp makes it texel 0.
  const Case cases[] = {
      {"point, texel centre", kClamp, cudaFilterModePoint, false, {1.5f, 0.5f}, 64 * t},
      {"point, floor of the coordinate", kClamp, cudaFilterModePoint, false, {2.999f, 1.0f}, 30 * t},
      {"point, 255 is 1.0", kClamp, cudaFilterModePoint, false, {3.5f, 0.5f}, 1.0f},
      {"point, clamp left", kClamp, cudaFilterModePoint, false, {-4.0f, 0.5f}, 0.0f},
      {"point, clamp bottom right", kClamp, cudaFilterModePoint, false, {9.0f, 7.0f}, 40 * t},
      {"point, wrap acts as clamp with texel coordinates", kWrap, cudaFilterModePoint, false, {-0.5f, 0.5f}, 0.0f},
      {"linear, texel centre", kClamp, cudaFilterModeLinear, false, {1.5f, 0.5f}, 64 * t},
      {"linear, between two centres", kClamp, cudaFilterModeLinear, false, {2.0f, 0.5f}, 96 * t},
      {"linear, a third of the way", kClamp, cudaFilterModeLinear, false, {1.5f + 1.0f / 3.0f, 0.5f},
       lerp256(64, 128, 1.0f / 3.0f) * t},
      {"linear, a weight that rounds to 1", kClamp, cudaFilterModeLinear, false, {1.5f + 0.999f, 0.5f}, 128 * t},
      {"linear, both axes", kClamp, cudaFilterModeLinear, false, {1.0f, 1.0f}, (0 + 64 + 10 + 20) / 4.0f * t},
      {"linear, clamp at the left edge", kClamp, cudaFilterModeLinear, false, {0.2f, 0.5f}, 0.0f},
      {"linear, clamp at the right edge", kClamp, cudaFilterModeLinear, false, {3.9f, 0.5f}, 1.0f},
      {"normalised, texel centre", kClamp, cudaFilterModePoint, true, {2.5f / 4, 1.5f / 2}, 30 * t},
      {"normalised, wrap", kWrap, cudaFilterModePoint, true, {1.0f + 0.5f / 4, 0.25f}, 0.0f},
      {"normalised, negative wrap", kWrap, cudaFilterModePoint, true, {-0.5f / 4, 0.25f}, 1.0f},
      {"normalised linear, wrap mixes the last and first texel", kWrap, cudaFilterModeLinear, true, {0.0f, 0.25f},
       lerp256(255, 0, 0.5f) * t},
      {"normalised linear, clamp keeps the first texel", kClamp, cudaFilterModeLinear, true, {0.0f, 0.25f}, 0.0f},
  };
  const gpu::GpuMat img = smallImage();
  // Each case gets its own texture, built from the same image and destroyed after a single fetch.
  for (const Case& c : cases) {
    const cudaTextureObject_t tex = makeTexture(
        img, cudaCreateChannelDesc<uchar>(),
        textureDesc(c.mode, c.mode, c.filter, cudaReadModeNormalizedFloat, c.normalizedCoords));
    const cv::Mat got = fetchAt(tex, {c.at}, CV_32FC1);
    EXPECT_FLOAT_EQ(c.expected, got.at<float>(0, 0)) << c.what;
    cudaDestroyTextureObject(tex);
  }
}

// Element-type reads return the raw byte with no filtering. (3.2, 0.9) falls in texel (3, 0) =
// 255, (1.7, 1.1) in (1, 1) = 20, and (−1, 5) clamps to (0, 1) = 10.
TEST(Texture, ElementTypeReadsReturnTheTexel) {
  const gpu::GpuMat img = smallImage();
  const cudaTextureObject_t tex = makeTexture(
      img, cudaCreateChannelDesc<uchar>(), textureDesc(kClamp, kClamp, cudaFilterModePoint, cudaReadModeElementType, false));
  const cv::Mat got = fetchAt(tex, {{0.5f, 0.5f}, {3.2f, 0.9f}, {1.7f, 1.1f}, {-1.0f, 5.0f}}, CV_8UC1);
  EXPECT_EQ(0, got.at<uchar>(0, 0));
  EXPECT_EQ(255, got.at<uchar>(0, 1));
  EXPECT_EQ(20, got.at<uchar>(0, 2));
  EXPECT_EQ(10, got.at<uchar>(0, 3));
  cudaDestroyTextureObject(tex);
}

// 65535 reads as exactly 1.0. At x = 1.0, halfway between the centres of 0 and 65535, the result
// is exactly 0.5.
TEST(Texture, SixteenBitReadsNormaliseBy65535) {
  // Two rows and columns at least: single rows are not pitched, and texture pitches must be.
  const cv::Mat h = (cv::Mat_<ushort>(2, 2) << 0, 65535, 0, 65535);
  const gpu::GpuMat img(h);
  const cudaTextureObject_t tex =
      makeTexture(img, cudaCreateChannelDesc<ushort>(),
                  textureDesc(kClamp, kClamp, cudaFilterModeLinear, cudaReadModeNormalizedFloat, false));
  const cv::Mat got = fetchAt(tex, {{1.5f, 0.5f}, {1.0f, 0.5f}, {0.5f, 0.5f}}, CV_32FC1);
  EXPECT_EQ(1.0f, got.at<float>(0, 0));
  EXPECT_EQ(0.5f, got.at<float>(0, 1));
  EXPECT_EQ(0.0f, got.at<float>(0, 2));
  cudaDestroyTextureObject(tex);
}

// Linear filtering is allowed in element mode for float texels. Normalised x = 0.5 is texel
// coordinate 1.0, halfway between the columns, so the result is (1 + 3) / 2 and (2 + 6) / 2. x =
// 0.25 and x = 0.75 hit the two centres.
TEST(Texture, FloatTexturesFilterInElementMode) {
  const cv::Mat h = (cv::Mat_<cv::Vec2f>(2, 2) << cv::Vec2f(1.0f, 2.0f), cv::Vec2f(3.0f, 6.0f),
                     cv::Vec2f(1.0f, 2.0f), cv::Vec2f(3.0f, 6.0f));
  const gpu::GpuMat img(h);
  const cudaTextureObject_t tex = makeTexture(
      img, cudaCreateChannelDesc<float2>(), textureDesc(kClamp, kClamp, cudaFilterModeLinear, cudaReadModeElementType, true));
  const cv::Mat got = fetchAt(tex, {{0.5f, 0.5f}, {0.25f, 0.5f}, {0.75f, 0.5f}}, CV_32FC2);
  EXPECT_EQ(cv::Vec2f(2.0f, 4.0f), got.at<cv::Vec2f>(0, 0));
  EXPECT_EQ(cv::Vec2f(1.0f, 2.0f), got.at<cv::Vec2f>(0, 1));
  EXPECT_EQ(cv::Vec2f(3.0f, 6.0f), got.at<cv::Vec2f>(0, 2));
  cudaDestroyTextureObject(tex);
}

// Every texel is the same, so any filtered position returns each channel / 255: 51 gives 0.2 and
// 102 gives 0.4. The exact compare also checks that the channel order is kept.
TEST(Texture, FourChannelTexturesReadEveryChannel) {
  const cv::Mat h(2, 2, CV_8UC4, cv::Scalar(0, 51, 255, 102));
  const gpu::GpuMat img(h);
  const cudaTextureObject_t tex = makeTexture(
      img, cudaCreateChannelDesc<uchar4>(), textureDesc(kClamp, kClamp, cudaFilterModeLinear, cudaReadModeNormalizedFloat, true));
  const cv::Mat got = fetchAt(tex, {{0.3f, 0.6f}}, CV_32FC4);
  EXPECT_EQ(cv::Vec4f(0.0f, 0.2f, 1.0f, 0.4f), got.at<cv::Vec4f>(0, 0));
  cudaDestroyTextureObject(tex);
}

// Row r holds r * 10, so lens 1 (parent rows 2 and 3) holds 20 and 30.
TEST(Texture, TexturesViewLiveMemoryOfARegion) {
  // Three stacked 2-row lenses; the texture covers lens 1 with the parent's pitch.
  cv::Mat h(6, 40, CV_8UC1);
  for (int r = 0; r < h.rows; ++r) h.row(r).setTo(r * 10);
  gpu::GpuMat stacked(h);
  gpu::GpuMat lens1 = stacked.rowRange(2, 4);
  const cudaResourceDesc res = resourceOf(lens1, cudaCreateChannelDesc<uchar>());
  // The resource uses the parent's row step and the view's 2 rows, not a packed copy.
  EXPECT_EQ(stacked.step, res.res.pitch2D.pitchInBytes);
  EXPECT_EQ(2u, res.res.pitch2D.height);
  const cudaTextureObject_t tex = makeTexture(
      lens1, cudaCreateChannelDesc<uchar>(), textureDesc(kClamp, kClamp, cudaFilterModePoint, cudaReadModeElementType, false));
  EXPECT_EQ(20, fetchAt(tex, {{3.5f, 0.5f}}, CV_8UC1).at<uchar>(0, 0));
  // y = 9 clamps to the view's last row (30), not to the parent's row 5 (50).
  EXPECT_EQ(30, fetchAt(tex, {{3.5f, 9.0f}}, CV_8UC1).at<uchar>(0, 0)) << "clamped to the region's last row";
  // The write happens after the texture was created. Reading 77 shows the texture reads the memory
  // itself, not a snapshot.
  lens1.setTo(cv::Scalar(77));
  EXPECT_EQ(77, fetchAt(tex, {{3.5f, 0.5f}}, CV_8UC1).at<uchar>(0, 0)) << "the texture sees later writes";
  cudaDestroyTextureObject(tex);
}

TEST(Texture, HostThreadsCreateUseAndDestroyTexturesAtOnce) {
  std::vector<std::thread> threads;
  // Results are stored as int rather than vector<bool>: the threads write different elements at
  // the same time, and vector<bool> packs elements into shared words.
  std::vector<int> ok(6, 0);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t, &ok] {
      const gpu::GpuMat img(4, 64, CV_8UC1, cv::Scalar(10 * t));
      bool good = true;
      for (int i = 0; i < 50; ++i) {
        const cudaTextureObject_t tex = makeTexture(
            img, cudaCreateChannelDesc<uchar>(), textureDesc(kClamp, kClamp, cudaFilterModePoint, cudaReadModeElementType, false));
        // 10 * t is at most 50, so it fits the byte that is read back. The point (1.5, 1.5) is
        // inside the 4 by 64 image.
        good = good && fetchAt(tex, {{1.5f, 1.5f}}, CV_8UC1).at<uchar>(0, 0) == 10 * t;
        good = good && cudaDestroyTextureObject(tex) == cudaSuccess;
      }
      ok[t] = good ? 1 : 0;
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(1, ok[t]) << "host thread " << t;
}

TEST(Texture, CreationRefusesWhatTheDeviceRefuses) {
  struct Case {
    const char* what;
    int type;
    cudaChannelFormatDesc format;
    cudaTextureFilterMode filter;
    cudaTextureReadMode read;
    // Without ORV_GPU_BOARD the exact error code must match. With it, any failure is enough.
    cudaError_t expected;  // on the stand-in; the board only has to refuse
  };
  // Three channels and an all-zero format are refused as descriptors. Linear filtering of integer
  // elements read in element mode is refused as a filter setting.
  const Case cases[] = {
      {"three channels", CV_8UC3, cudaCreateChannelDesc<uchar3>(), cudaFilterModePoint, cudaReadModeElementType,
       cudaErrorInvalidChannelDescriptor},
      {"zero channel format", CV_8UC1, cudaCreateChannelDesc(0, 0, 0, 0, cudaChannelFormatKindSigned),
       cudaFilterModePoint, cudaReadModeElementType, cudaErrorInvalidChannelDescriptor},
      {"linear filter of 8-bit elements", CV_8UC1, cudaCreateChannelDesc<uchar>(), cudaFilterModeLinear,
       cudaReadModeElementType, cudaErrorInvalidFilterSetting},
      {"linear filter of 16-bit elements", CV_16UC1, cudaCreateChannelDesc<ushort>(), cudaFilterModeLinear,
       cudaReadModeElementType, cudaErrorInvalidFilterSetting},
  };
  for (const Case& c : cases) {
    const gpu::GpuMat img(8, 64, c.type, cv::Scalar::all(0));
    const cudaResourceDesc res = resourceOf(img, c.format);
    const cudaTextureDesc desc = textureDesc(kClamp, kClamp, c.filter, c.read, false);
    cudaTextureObject_t tex = 0;
    const cudaError_t e = cudaCreateTextureObject(&tex, &res, &desc, nullptr);
#ifndef ORV_GPU_BOARD
    EXPECT_EQ(c.expected, e) << c.what;
#else
    EXPECT_NE(cudaSuccess, e) << c.what;
#endif
    // Clears the error each refusal stores, so it does not carry into the next case.
    cudaGetLastError();
  }
}

#ifndef ORV_GPU_BOARD
TEST(Texture, CreationRefusesMisalignedAndHostMemory) {
  const gpu::GpuMat img(8, 64, CV_8UC1, cv::Scalar(0));
  const cudaTextureDesc desc = textureDesc(kClamp, kClamp, cudaFilterModePoint, cudaReadModeElementType, false);
  cudaTextureObject_t tex = 0;
  // Dropping the first column moves the start pointer by one byte, which is refused as misaligned.
  const cudaResourceDesc shifted = resourceOf(img.colRange(1, 64), cudaCreateChannelDesc<uchar>());
  EXPECT_EQ(cudaErrorInvalidValue, cudaCreateTextureObject(&tex, &shifted, &desc, nullptr)) << "pointer not aligned";
  cv::Mat host(8, 64, CV_8UC1, cv::Scalar(0));
  cudaResourceDesc onHost = resourceOf(img, cudaCreateChannelDesc<uchar>());
  onHost.res.pitch2D.devPtr = host.data;
  onHost.res.pitch2D.pitchInBytes = host.step;
  // Tried only when the host buffer is already 32-byte aligned, so that a refusal can only come
  // from the memory being host memory.
  if (reinterpret_cast<uintptr_t>(host.data) % 32 == 0) {
    EXPECT_EQ(cudaErrorInvalidValue, cudaCreateTextureObject(&tex, &onHost, &desc, nullptr)) << "host memory";
  }
  // A handle that was never created is refused when destroyed.
  EXPECT_EQ(cudaErrorInvalidValue, cudaDestroyTextureObject(12345));
  cudaGetLastError();
}
#endif

}  // namespace
}  // namespace orv
