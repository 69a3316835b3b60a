// The CUDA per-format template blenders: one logo image made into per-plane logos and alphas,
// and drawn into the planes of a frame.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "BlendFixture.h"
#include "Cuda/TemplateBlender/BlenderBGR/CudaTemplateBlenderBGR.h"
#include "Cuda/TemplateBlender/BlenderNV12/CudaTemplateBlenderNV12.h"
#include "Cuda/TemplateBlender/BlenderYUV420P/CudaTemplateBlenderYUV420P.h"
#include "Transform/Transform.h"
#include "llog_capture.h"

namespace orv {
namespace {

using namespace template_cuda_test;

// The stored logos and alphas of a blender, on the host.
template <class Base>
class Exposed : public Base {
 public:
  // Downloads each stored per-plane logo and alpha, one host matrix per plane, in plane order.
  std::vector<cv::Mat> storedLogos() const { return hostAll(this->logos); }
  std::vector<cv::Mat> storedAlphas() const { return hostAll(this->logoAlphas); }
  // Counts the texture handles that are non-zero; a zero handle means that plane has no logo
  // texture.
  size_t logoTextureCount() const {
    size_t count = 0;
    for (cudaTextureObject_t t : this->logoTextures) count += t != 0;
    return count;
  }

 private:
  static std::vector<cv::Mat> hostAll(const std::vector<gpu::GpuMat>& v) {
    std::vector<cv::Mat> out;
    for (const gpu::GpuMat& m : v) out.push_back(download(m));
    return out;
  }
};

// A 40 by 10 BGRA logo: random colours, alpha 0 in the left half and 255 in the right.
cv::Mat bgraLogo() {
  // Random colours, 10 rows by 40 columns, seed 3.
  cv::Mat logo = randomImage(10, 40, CV_8UC4, 3);
  std::vector<cv::Mat> ch;
  cv::split(logo, ch);
  ch[3].colRange(0, 20).setTo(0);
  ch[3].colRange(20, 40).setTo(255);
  cv::merge(ch, logo);
  return logo;
}

// Converts with OpenCV's BGR-to-YUV conversion and splits the result into full-size Y, U and V
// planes. The stored logos are compared at this size, not at chroma-subsampled sizes.
std::vector<cv::Mat> yuvPlanes(const cv::Mat& bgr) {
  cv::Mat yuv;
  cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
  std::vector<cv::Mat> planes;
  cv::split(yuv, planes);
  return planes;
}

// Gives one BGRA logo, first from the host and then from the GPU, to each format. YUV420P must
// store three single-channel planes, each with the logo's alpha, and three textures. NV12 must
// store Y and one interleaved UV plane. BGR must store the BGR colours themselves, with no
// textures.
TEST(CudaTemplateFormats, LogoPlanesPerFormat) {
  const cv::Mat logo = bgraLogo();
  cv::Mat bgr, alpha;
  cv::cvtColor(logo, bgr, cv::COLOR_BGRA2BGR);
  cv::extractChannel(logo, alpha, 3);
  const std::vector<cv::Mat> yuv = yuvPlanes(bgr);
  for (bool onGpu : {false, true}) {
    // Uploaded on both passes but used only when onGpu is set.
    const gpu::GpuMat gpuLogo(logo);
    Exposed<CudaTemplateBlenderYUV420P> planar;
    Exposed<CudaTemplateBlenderNV12> nv12;
    Exposed<CudaTemplateBlenderBGR> packed;
    if (onGpu) {
      planar.setLogoImage(gpu_array::input(gpuLogo));
      nv12.setLogoImage(gpu_array::input(gpuLogo));
      packed.setLogoImage(gpu_array::input(gpuLogo));
    } else {
      planar.setLogoImage(logo);
      nv12.setLogoImage(logo);
      packed.setLogoImage(logo);
    }
    const std::vector<cv::Mat> p = planar.storedLogos();
    ASSERT_EQ(3u, p.size());
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(equal(yuv[k], p[k])) << "plane " << k;
    for (const cv::Mat& a : planar.storedAlphas()) EXPECT_TRUE(equal(alpha, a));
    EXPECT_EQ(3u, planar.logoTextureCount());

    const std::vector<cv::Mat> n = nv12.storedLogos();
    ASSERT_EQ(2u, n.size());
    EXPECT_TRUE(equal(yuv[0], n[0]));
    cv::Mat uv;
    // NV12's second plane interleaves U in channel 0 and V in channel 1.
    cv::merge(std::vector<cv::Mat>{yuv[1], yuv[2]}, uv);
    EXPECT_TRUE(equal(uv, n[1]));
    for (const cv::Mat& a : nv12.storedAlphas()) EXPECT_TRUE(equal(alpha, a));

    const std::vector<cv::Mat> b = packed.storedLogos();
    ASSERT_EQ(1u, b.size());
    EXPECT_TRUE(equal(bgr, b[0]));
    EXPECT_TRUE(equal(alpha, packed.storedAlphas()[0]));
    EXPECT_EQ(0u, packed.logoTextureCount());  // three-channel: drawn through device views
  }
}

// A grey logo becomes Y = 90 with neutral chroma 128. It has no alpha channel, so every alpha is
// 255. A three-channel logo on the BGR blender is stored as given, also with full alpha.
TEST(CudaTemplateFormats, GreyAndBgrLogosAreOpaque) {
  const cv::Mat grey(6, 24, CV_8UC1, cv::Scalar(90));
  Exposed<CudaTemplateBlenderYUV420P> planar;
  planar.setLogoImage(grey);
  const std::vector<cv::Mat> p = planar.storedLogos();
  ASSERT_EQ(3u, p.size());
  EXPECT_EQ(0, cv::countNonZero(p[0] != 90));
  EXPECT_EQ(0, cv::countNonZero(p[1] != 128));
  EXPECT_EQ(0, cv::countNonZero(p[2] != 128));
  for (const cv::Mat& a : planar.storedAlphas()) EXPECT_EQ(0, cv::countNonZero(a != 255));
  Exposed<CudaTemplateBlenderBGR> packed;
  const cv::Mat bgr = randomImage(6, 24, CV_8UC3, 4);
  packed.setLogoImage(bgr);
  EXPECT_TRUE(equal(bgr, packed.storedLogos()[0]));
  EXPECT_EQ(0, cv::countNonZero(packed.storedAlphas()[0] != 255));
}

TEST(CudaTemplateFormats, TwoChannelLogoIsReportedAndChangesNothing) {
  // Captures log output under this name so the warning text can be searched afterwards.
  orv_test::LogCapture log("cuda_template_formats");
  Exposed<CudaTemplateBlenderNV12> nv12;
  // A valid logo is set first, so that "changes nothing" is compared against real stored planes.
  nv12.setLogoImage(bgraLogo());
  const std::vector<cv::Mat> before = nv12.storedLogos();
  nv12.setLogoImage(cv::Mat(4, 8, CV_8UC2, cv::Scalar(1, 2)));
  EXPECT_NE(std::string::npos, log.text().find("setLogoImage channels = 2, not supported!"));
  const std::vector<cv::Mat> after = nv12.storedLogos();
  ASSERT_EQ(before.size(), after.size());
  for (size_t k = 0; k < before.size(); ++k) EXPECT_TRUE(equal(before[k], after[k]));
}

TEST(CudaTemplateFormats, Yuv420pFrameCarriesTheLogoOnEveryPlane) {
  // An opaque logo of one colour, 64 by 8 on a 64 by 33 map: the bottom quarter of every plane.
  const cv::Scalar colour(30, 160, 220);
  // One BGR colour, 8 rows by 64 columns, opaque because it has no alpha channel.
  const cv::Mat logo(8, 64, CV_8UC3, colour);
  // The logo is uniform, so pixel (0, 0) of each YUV plane is that plane's expected value.
  const std::vector<cv::Mat> yuv = yuvPlanes(logo);
  for (float capability : {5.0f, 2.0f}) {
    CudaTemplateBlenderYUV420P b;
    b.setMapSize(64, 33);
    b.setComputeCapability(capability);
    b.init(orv_test::kSixLensRig);
    b.setLogoImage(logo);
    std::vector<std::vector<gpu::GpuMat>> in(3);
    // Outputs are not filled: every pixel must be written, as background or as logo.
    std::vector<gpu::GpuMat> out = {gpu::GpuMat(32, 64, CV_8UC1), gpu::GpuMat(16, 32, CV_8UC1),
                                    gpu::GpuMat(16, 32, CV_8UC1)};
    for (int k = 0; k < 6; ++k) {
      // Constant lens values give each plane a constant background: 50, 60 and 70.
      in[0].emplace_back(28, 48, CV_8UC1, cv::Scalar(50));
      in[1].emplace_back(14, 24, CV_8UC1, cv::Scalar(60));
      in[2].emplace_back(14, 24, CV_8UC1, cv::Scalar(70));
    }
    InputArrayList inputs;
    InputOutputArrayList outputs;
    for (int p = 0; p < 3; ++p) {
      inputs.push_back(gpu_array::input(in[p]));
      outputs.push_back(gpu_array::inputOutput(out[p]));
    }
    EXPECT_EQ(0, b.blendImage(inputs, outputs));
    const int background[3] = {50, 60, 70};
    for (int p = 0; p < 3; ++p) {
      const cv::Mat o = download(out[p]);
      const int rows = o.rows;
      const int logoValue = yuv[p].at<uchar>(0, 0);
      // Map rows from 24.75 on carry the logo: output rows from 24.75 * (rows - 1) / 32 on.
      const int first = static_cast<int>(std::ceil(24.75 * (rows - 1) / 32.0));
      EXPECT_EQ(0, cv::countNonZero(o.rowRange(first, rows) != logoValue)) << "plane " << p << " " << capability;
      // Row first - 1 is left unchecked because it straddles the logo's edge.
      EXPECT_EQ(0, cv::countNonZero(o.rowRange(0, first - 1) != background[p])) << "plane " << p;
    }
  }
}

// The YUV420P blender blends U and V together: every plane as the base blends it plane by plane,
// on both paths, with a rotation, as a cube, into a stereo half, and when the chroma lens
// pictures differ in size (then one plane at a time).
TEST(CudaTemplateFormats, Yuv420pChromaPlanesTogetherEqualPlaneByPlane) {
  // Each case fixes the path, the projection, whether a rotation is set, the stereo half (0 means
  // no halves) and the width and height of the V lens pictures.
  struct Case {
    const char* name;
    float capability;
    TRANSFORMTYPE transform;
    bool rotated;
    int outIndex;
    cv::Size vLens;
  };
  // In the last case V pictures are 26 wide against U's 24, which makes the blender blend the
  // planes one at a time.
  const Case cases[] = {
      {"texture", 5.0f, SPHERE, false, 0, {24, 14}},        {"image", 2.0f, SPHERE, false, 0, {24, 14}},
      {"texture rotated", 5.0f, SPHERE, true, 0, {24, 14}}, {"image cube", 2.0f, CUBE, false, 0, {24, 14}},
      {"texture cube", 5.0f, CUBE, true, 0, {24, 14}},      {"texture lower half", 5.0f, SPHERE, false, 1, {24, 14}},
      {"texture, V pictures of another size", 5.0f, SPHERE, false, 0, {26, 14}},
  };
  cv::Mat rotation = cv::Mat::eye(3, 3, CV_32FC1);
  // Yaw 25 and then pitch -15 are both applied to the same matrix.
  Transform::rotYaw(25, rotation.ptr<float>());
  Transform::rotPitch(-15, rotation.ptr<float>());
  for (const Case& c : cases) {
    CudaTemplateBlenderYUV420P b;
    b.setMapSize(64, 33);
    b.setComputeCapability(c.capability);
    b.setTransformType(c.transform);
    if (c.outIndex > 0) b.setOutIndex(c.outIndex, 2);
    b.init(orv_test::kSixLensRig);
    b.setLogoImage(bgraLogo());
    if (c.rotated) b.setRotation(rotation);
    std::vector<std::vector<gpu::GpuMat>> in(3);
    for (int k = 0; k < 6; ++k) {
      in[0].emplace_back(randomImage(28, 48, CV_8UC1, 10 + k));
      in[1].emplace_back(randomImage(14, 24, CV_8UC1, 20 + k));
      in[2].emplace_back(randomImage(c.vLens.height, c.vLens.width, CV_8UC1, 30 + k));
    }
    std::vector<gpu::GpuMat> together, alone;
    // Y output is 72 by 40 and chroma is 36 by 20, all filled with 7.
    for (const cv::Size size : {cv::Size(72, 40), cv::Size(36, 20), cv::Size(36, 20)}) {
      together.emplace_back(size, CV_8UC1, cv::Scalar(7));
      alone.emplace_back(size, CV_8UC1, cv::Scalar(7));
    }
    InputArrayList inputs;
    InputOutputArrayList a, b1;
    for (int p = 0; p < 3; ++p) {
      inputs.push_back(gpu_array::input(in[p]));
      a.push_back(gpu_array::inputOutput(together[p]));
      b1.push_back(gpu_array::inputOutput(alone[p]));
    }
    EXPECT_EQ(0, b.blendImage(inputs, a));
    // The qualified call skips the YUV420P override and runs the base blender's plane-by-plane
    // blend, on the same blender and inputs.
    EXPECT_EQ(0, b.CudaTemplateBlenderImpl::blendImage(inputs, b1));
    for (int p = 0; p < 3; ++p) {
      const cv::Mat x = download(together[p]), y = download(alone[p]);
      EXPECT_TRUE(equal(x, y)) << c.name << ", plane " << p;
      // At least one pixel must differ from the fill, so the two outputs are not merely both
      // untouched.
      EXPECT_GT(cv::countNonZero(x != 7), 0) << c.name << ", plane " << p;
    }
  }
}

}  // namespace
}  // namespace orv
