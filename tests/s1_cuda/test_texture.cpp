// Texture descriptors and objects over GPU images, and the element-type conversion kernels.

#include <gtest/gtest.h>

#include <string>

#include "llog_capture.h"
#include "Cuda/Dewarp/CudaTexture.h"
#include "CudaTestUtil.h"
#include "kernels.h"

namespace orv {
namespace {

using s1_cuda_test::download;

// Each OpenCV type in the table must map to a pitched 2D resource whose channel bit widths and
// kind match the element type. A 7-row by 5-column image must give width 5 and height 7. The pitch
// must be the GpuMat's row step, not width times element size. The image contents are never read;
// only its pointer and geometry are compared.
TEST(CudaTexture, ResourceDescriptorByImageType) {
  struct Case {
    int type;
    int bits[4];
    cudaChannelFormatKind kind;
  };
  // The table covers bytes and floats in one, two and four channels plus 16-bit single channel;
  // three-channel bytes are tested on their own because they are refused.
  const Case cases[] = {
      {CV_8UC1, {8, 0, 0, 0}, cudaChannelFormatKindUnsigned},    {CV_16UC1, {16, 0, 0, 0}, cudaChannelFormatKindUnsigned},
      {CV_32FC1, {32, 0, 0, 0}, cudaChannelFormatKindFloat},     {CV_8UC2, {8, 8, 0, 0}, cudaChannelFormatKindUnsigned},
      {CV_32FC2, {32, 32, 0, 0}, cudaChannelFormatKindFloat},    {CV_8UC4, {8, 8, 8, 8}, cudaChannelFormatKindUnsigned},
      {CV_32FC4, {32, 32, 32, 32}, cudaChannelFormatKindFloat},
  };
  for (const Case& c : cases) {
    const gpu::GpuMat image(7, 5, c.type);
    const cudaResourceDesc res = cudaTexture::createResDescFromGpuMat(image);
    const cudaChannelFormatDesc& f = res.res.pitch2D.desc;
    EXPECT_EQ(cudaResourceTypePitch2D, res.resType);
    EXPECT_EQ(static_cast<void*>(image.data), res.res.pitch2D.devPtr);
    EXPECT_EQ(5u, res.res.pitch2D.width);
    EXPECT_EQ(7u, res.res.pitch2D.height);
    EXPECT_EQ(image.step, res.res.pitch2D.pitchInBytes);
    // Streaming c.type tags each failure with the OpenCV type code, so a mismatch inside the loop
    // names its case.
    EXPECT_EQ(c.bits[0], f.x) << c.type;
    EXPECT_EQ(c.bits[1], f.y) << c.type;
    EXPECT_EQ(c.bits[2], f.z) << c.type;
    EXPECT_EQ(c.bits[3], f.w) << c.type;
    EXPECT_EQ(c.kind, f.f) << c.type;
  }
}

// A lens map taken as a row range of a six-lens stacked map must start at its own first row. That
// is row 80 (2 * 40) of the parent. The pitch must stay the parent's step, because the view's rows
// are still that far apart in memory.
TEST(CudaTexture, RegionOfALensStackedMapKeepsTheParentStep) {
  const gpu::GpuMat stacked(6 * 40, 80, CV_32FC2);
  const gpu::GpuMat lens2 = stacked.rowRange(2 * 40, 3 * 40);
  const cudaResourceDesc res = cudaTexture::createResDescFromGpuMat(lens2);
  EXPECT_EQ(static_cast<const void*>(stacked.ptr(80)), res.res.pitch2D.devPtr);
  EXPECT_EQ(80u, res.res.pitch2D.width);
  EXPECT_EQ(40u, res.res.pitch2D.height);
  EXPECT_EQ(stacked.step, res.res.pitch2D.pitchInBytes);
}

// CV_8UC3 has no matching texture format. The descriptor still gets the pointer, width and pitch,
// but every channel width stays zero. A message goes to standard output, and creating a texture
// object from this descriptor must fail.
TEST(CudaTexture, ThreeChannelBytesAreRefused) {
  const gpu::GpuMat image(4, 4, CV_8UC3);
  testing::internal::CaptureStdout();
  const cudaResourceDesc res = cudaTexture::createResDescFromGpuMat(image);
  // The printed text is compared exactly, misspellings included, so any change to that message
  // breaks this expectation.
  EXPECT_EQ("unsported cuda texutre!\n", testing::internal::GetCapturedStdout());
  const cudaChannelFormatDesc& f = res.res.pitch2D.desc;
  EXPECT_EQ(0, f.x + f.y + f.z + f.w);
  EXPECT_EQ(static_cast<void*>(image.data), res.res.pitch2D.devPtr);
  EXPECT_EQ(4u, res.res.pitch2D.width);
  EXPECT_EQ(image.step, res.res.pitch2D.pitchInBytes);

  cudaTextureAddressMode modes[3] = {cudaAddressModeClamp, cudaAddressModeClamp, cudaAddressModeClamp};
  const cudaTextureDesc desc = cudaTexture::createTextureDesc(modes, cudaFilterModePoint, cudaReadModeElementType, 0);
  cudaTextureObject_t tex = 0;
  EXPECT_NE(cudaSuccess, cudaCreateTextureObject(&tex, &res, &desc, nullptr));
  // cudaGetLastError resets the runtime's last error after the expected failure, so it is not
  // reported by a later call in another test.
  cudaGetLastError();
}

// Only the first two address modes are taken from the argument; the third comes out as wrap even
// though clamp is passed. Every field that is not an argument must be zero: sRGB, anisotropy,
// border colour and the mipmap settings.
TEST(CudaTexture, TextureDescriptorTakesTwoAddressModesAndWrapsTheThird) {
  cudaTextureAddressMode modes[3] = {cudaAddressModeClamp, cudaAddressModeClamp, cudaAddressModeClamp};
  const cudaTextureDesc d = cudaTexture::createTextureDesc(modes, cudaFilterModeLinear, cudaReadModeNormalizedFloat, 1);
  EXPECT_EQ(cudaAddressModeClamp, d.addressMode[0]);
  EXPECT_EQ(cudaAddressModeClamp, d.addressMode[1]);
  EXPECT_EQ(cudaAddressModeWrap, d.addressMode[2]);
  EXPECT_EQ(cudaFilterModeLinear, d.filterMode);
  EXPECT_EQ(cudaReadModeNormalizedFloat, d.readMode);
  EXPECT_EQ(1, d.normalizedCoords);
  EXPECT_EQ(0, d.sRGB);
  EXPECT_EQ(0u, d.maxAnisotropy);
  EXPECT_EQ(0.f, d.borderColor[0] + d.borderColor[1] + d.borderColor[2] + d.borderColor[3]);
  EXPECT_EQ(0.f, d.mipmapLevelBias + d.minMipmapLevelClamp + d.maxMipmapLevelClamp);

  // Wrap in the first slot only checks that the two modes are copied in order, not both taken from
  // modes[0].
  cudaTextureAddressMode mixed[3] = {cudaAddressModeWrap, cudaAddressModeClamp, cudaAddressModeClamp};
  const cudaTextureDesc e = cudaTexture::createTextureDesc(mixed, cudaFilterModePoint, cudaReadModeElementType, 0);
  EXPECT_EQ(cudaAddressModeWrap, e.addressMode[0]);
  EXPECT_EQ(cudaAddressModeClamp, e.addressMode[1]);
  EXPECT_EQ(cudaFilterModePoint, e.filterMode);
  EXPECT_EQ(cudaReadModeElementType, e.readMode);
  EXPECT_EQ(0, e.normalizedCoords);
}

// In normalized-float read mode an unsigned 16-bit texel v reads as v / 65535. So 32768 gives
// about 0.50001, 65534 falls just short of 1, and 65535 gives exactly 1.
TEST(CudaTexture, SixteenBitTexelsReadAsFractionsOfFullScale) {
  // Two rows: a single-row image has no padded pitch, which textures need.
  const cv::Mat h = (cv::Mat_<unsigned short>(2, 4) << 0, 32768, 65534, 65535, 1, 1, 1, 1);
  const gpu::GpuMat image(h);
  cudaTextureAddressMode modes[3] = {cudaAddressModeClamp, cudaAddressModeClamp, cudaAddressModeClamp};
  const cudaResourceDesc res = cudaTexture::createResDescFromGpuMat(image);
  const cudaTextureDesc desc = cudaTexture::createTextureDesc(modes, cudaFilterModePoint, cudaReadModeNormalizedFloat, 0);
  cudaTextureObject_t tex = 0;
  ASSERT_EQ(cudaSuccess, cudaCreateTextureObject(&tex, &res, &desc, nullptr));
  // normalizedCoords is 0, so these are texel coordinates; each (x + 0.5, 0.5) is a texel centre
  // of row 0, and point filtering returns that texel alone.
  const cv::Mat coords = (cv::Mat_<cv::Vec2f>(1, 4) << cv::Vec2f(0.5f, 0.5f), cv::Vec2f(1.5f, 0.5f),
                          cv::Vec2f(2.5f, 0.5f), cv::Vec2f(3.5f, 0.5f));
  gpu::GpuMat out(1, 4, CV_32FC1);
  s1_cuda_test::fetch(tex, gpu::GpuMat(coords), out);
  const cv::Mat got = download(out);
  EXPECT_FLOAT_EQ(0.f, got.at<float>(0, 0));
  EXPECT_FLOAT_EQ(32768.f / 65535.f, got.at<float>(0, 1));
  EXPECT_FLOAT_EQ(65534.f / 65535.f, got.at<float>(0, 2));
  // EXPECT_EQ rather than a float tolerance: full scale must read as exactly 1.
  EXPECT_EQ(1.f, got.at<float>(0, 3));
  EXPECT_EQ(cudaSuccess, cudaDestroyTextureObject(tex));
}

TEST(CudaTexture, GpuMatTextureWrapsFiltersAndNormalisesInTexelCoordinates) {
  const cv::Mat h = (cv::Mat_<unsigned char>(2, 4) << 0, 64, 128, 255, 0, 64, 128, 255);
  const gpu::GpuMat image(h);
  gpu::GpuMat unused;
  unsigned long long tex = 0;
  // For this byte image the second GpuMat is left empty. tex receives a nonzero handle that the
  // caller must destroy, as the last line does.
  cudaTexture::gpuMatTexture(image, unused, tex, gpu::Stream::Null());
  ASSERT_NE(0u, tex);
  EXPECT_TRUE(unused.empty());
  // Texel centres read the texels as v / 255; halfway between two texels mixes them evenly;
  // texel coordinates do not wrap (the unit clamps them), whatever the address mode.
  const cv::Mat coords = (cv::Mat_<cv::Vec2f>(1, 4) << cv::Vec2f(1.5f, 0.5f), cv::Vec2f(2.0f, 0.5f),
                          cv::Vec2f(-3.f, 0.5f), cv::Vec2f(9.f, 0.5f));
  gpu::GpuMat out(1, 4, CV_32FC1);
  s1_cuda_test::fetch(tex, gpu::GpuMat(coords), out);
  const cv::Mat got = download(out);
  // Worked values: 1.5 is the centre of texel 1 (64), giving 64/255. 2.0 lies on the border of
  // texels 1 and 2, so linear filtering gives (64 + 128) / 2 = 96, that is 96/255. -3 clamps to
  // texel 0 (0) and 9 clamps to texel 3 (255), reading 1.
  EXPECT_FLOAT_EQ(64.f / 255.f, got.at<float>(0, 0));
  EXPECT_FLOAT_EQ(96.f / 255.f, got.at<float>(0, 1));
  EXPECT_FLOAT_EQ(0.f, got.at<float>(0, 2));
  EXPECT_FLOAT_EQ(1.f, got.at<float>(0, 3));
  EXPECT_EQ(cudaSuccess, cudaDestroyTextureObject(tex));
}

// On failure gpuMatTexture logs an ERROR line naming itself. It also sets tex to 0, even though
// tex held 12345 before, so a caller cannot go on with a stale handle.
TEST(CudaTexture, GpuMatTextureFailureIsLoggedAndLeavesNoHandle) {
  orv_test::LogCapture log("gpuMatTexture");
  const gpu::GpuMat image(4, 4, CV_8UC3);
  gpu::GpuMat unused;
  unsigned long long tex = 12345;
  // Capturing stdout keeps the format-refusal message printed for CV_8UC3 out of the test output.
  testing::internal::CaptureStdout();
  cudaTexture::gpuMatTexture(image, unused, tex, gpu::Stream::Null());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, tex);
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("[ERROR ")) << text;
  EXPECT_NE(std::string::npos, text.find("gpuMatTexture create texture fail")) << text;
}

// Each kernel keeps the values and changes only the element type. Going from three channels to
// four adds a fourth channel of 1, which is why the expected image merges in a plane of ones.
TEST(CudaTexture, ConversionKernelsKeepValuesAndAddAUnitFourthChannel) {
  const cv::Mat bytes1 = s1_cuda_test::randomImage(19, 37, CV_8UC1, 1);
  const cv::Mat bytes2 = s1_cuda_test::randomImage(19, 37, CV_8UC2, 2);
  const cv::Mat bytes3 = s1_cuda_test::randomImage(19, 37, CV_8UC3, 3);
  const cv::Mat bytes4 = s1_cuda_test::randomImage(19, 37, CV_8UC4, 4);
  cv::Mat floats4;
  // Scaling by 0.5 and subtracting 3 gives fractional and negative floats, e.g. byte 7 becomes 0.5
  // and byte 0 becomes -3, so the float-to-float pass-through must keep them exactly.
  bytes4.convertTo(floats4, CV_32F, 0.5, -3);

  std::vector<cv::Mat> planes3;
  cv::split(bytes3, planes3);
  planes3.push_back(cv::Mat::ones(bytes3.size(), CV_8UC1));
  cv::Mat bytes3with1;
  cv::merge(planes3, bytes3with1);

  struct Case {
    const char* kernel;
    cv::Mat src;
    int dstType;
    cv::Mat expected;
  };
  cv::Mat f1, f2, f3, f4;
  bytes1.convertTo(f1, CV_32F);
  bytes2.convertTo(f2, CV_32F);
  bytes3with1.convertTo(f3, CV_32F);
  bytes4.convertTo(f4, CV_32F);
  const Case cases[] = {
      {"ucharTofloat", bytes1, CV_32FC1, f1},         {"uchar2Tofloat2", bytes2, CV_32FC2, f2},
      {"uchar3ToUchar4", bytes3, CV_8UC4, bytes3with1}, {"uchar3Tofloat4", bytes3, CV_32FC4, f3},
      {"uchar4Tofloat4", bytes4, CV_32FC4, f4},       {"float4Tofloat4", floats4, CV_32FC4, floats4},
  };
  for (const Case& c : cases) {
    // A destination larger than the source: only the source's pixels are written.
    gpu::GpuMat dst(c.src.rows + 3, c.src.cols + 5, c.dstType, cv::Scalar::all(-9));
    ASSERT_EQ(cudaSuccess, s1_cuda_test::convert(c.kernel, gpu::GpuMat(c.src), dst)) << c.kernel;
    const cv::Mat got = download(dst);
    EXPECT_TRUE(s1_cuda_test::equal(c.expected, got(cv::Rect(0, 0, c.src.cols, c.src.rows)))) << c.kernel;
    // The full expected destination is -9 everywhere, with the top-left block replaced by the
    // converted source.
    cv::Mat untouched(dst.size(), c.dstType, cv::Scalar::all(-9));
    c.expected.copyTo(untouched(cv::Rect(0, 0, c.src.cols, c.src.rows)));
    EXPECT_TRUE(s1_cuda_test::equal(untouched, got)) << c.kernel;
  }
}

// With a 20 by 30 source and a 10 by 12 destination, the result must equal the source's top-left
// 12-column by 10-row block converted to float.
TEST(CudaTexture, ConversionKernelsStayInsideASmallerDestination) {
  const cv::Mat src = s1_cuda_test::randomImage(20, 30, CV_8UC1, 5);
  gpu::GpuMat dst(10, 12, CV_32FC1, cv::Scalar::all(-1));
  ASSERT_EQ(cudaSuccess, s1_cuda_test::convert("ucharTofloat", gpu::GpuMat(src), dst));
  cv::Mat expected;
  src(cv::Rect(0, 0, 12, 10)).convertTo(expected, CV_32F);
  EXPECT_TRUE(s1_cuda_test::equal(expected, download(dst)));
}

}  // namespace
}  // namespace orv
