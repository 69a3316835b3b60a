// The CUDA seamless raw blender on the raw ring rig: against the CPU seamless raw blender and the
// known panorama, video frames, stereo halves, timing lines and wrong argument counts.

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "Cuda/SeamlessBlender/BlenderRaw/CudaSeamlessBlenderRaw.h"
#include "Cuda/TemplateBlender/BlenderRaw/CudaTemplateBlenderRaw.h"
#include "RawSeamlessRig.h"
#include "orv_gpu.h"

namespace {

using namespace orv_test::raw_seamless;
namespace gpu = orv::gpu;
namespace gpu_array = orv::gpu_array;
using orv::InputArrayList;
using orv::InputOutputArrayList;

struct CudaRaw : orv::CudaSeamlessBlenderRaw {
  using orv::CudaSeamlessBlenderRaw::fisheye2SphereMap;
  using orv::CudaSeamlessBlenderRaw::flowLR;
  using orv::CudaSeamlessBlenderRaw::stripHeight;
  using orv::CudaSeamlessBlenderRaw::templateBlender;
};

// A CPU or CUDA raw blender configured alike, with the strips of the CPU raw tests
// (orv_test::useShortStrips).
template <typename B>
void configureTwin(B& b, int index = 0, int count = 1) {
  b.setMapSize(W, H);
  b.setOutIndex(index, count);
  b.stripHeight = 570;
  b.setSpeed(orv::FAST);
  b.setOptflowType(orv::OPTFLOWTYPE_DIS);
  b.setComputeCapability(5.0f);
  b.init(orv_test::ringRig());
}

const std::vector<gpu::GpuMat>& gpuRing(const std::vector<cv::Mat>& frames) {
  static std::vector<gpu::GpuMat> parallax, aligned;
  std::vector<gpu::GpuMat>& ring = &frames == &rawParallaxRing() ? parallax : aligned;
  if (ring.empty())
    for (const cv::Mat& f : frames) ring.emplace_back(f);
  return ring;
}

template <typename B>
cv::Mat gpuRender(B& b, const std::vector<cv::Mat>& frames, bool video = false, int rows = H, ushort fill = 0) {
  gpu::GpuMat out(rows, W, CV_16UC1, cv::Scalar(fill));
  const InputArrayList in{gpu_array::input(gpuRing(frames))};
  const InputOutputArrayList o{gpu_array::inputOutput(out)};
  if constexpr (std::is_base_of_v<orv::SeamlessBlenderBase, B>)
    EXPECT_EQ(0, video ? b.blendFrame(in, o) : b.blendImage(in, o));
  else
    EXPECT_EQ(0, b.blendImage(in, o));
  cv::Mat host;
  out.download(host);
  return host;
}

// The known answer on mosaics: neighbouring lenses disagree by 4 degrees. Flow measured on the
// green guides removes the CUDA raw template blender's ghosting from all three colour planes,
// about as well as the CPU seamless raw blender does; both measure the same disagreement.
// (The GPU lens maps use their own row grid, so the panoramas are compared by their error
// against the known panorama, not pixel by pixel.)
TEST(CudaSeamlessRaw, RemovesTheParallaxAsTheCpuRawBlenderDoes) {
  RawSeamless cpu;
  configureTwin(cpu);
  cv::Mat cpuPano(H, W, CV_16UC1, cv::Scalar(0));
  ASSERT_EQ(0, cpu.blendImage(InputArrayList{rawParallaxRing()}, InputOutputArrayList{cpuPano}));

  CudaRaw cuda;
  configureTwin(cuda);
  ASSERT_NE(dynamic_cast<orv::CudaTemplateBlenderRaw*>(cuda.templateBlender.get()), nullptr);
  EXPECT_EQ(cuda.fisheye2SphereMap.data, cuda.templateBlender->getFisheye2SphereMap().data);
  const cv::Mat got = gpuRender(cuda, rawParallaxRing());

  orv::CudaTemplateBlenderRaw plain;
  plain.setMapSize(W, H);
  plain.setComputeCapability(5.0f);
  plain.init(orv_test::ringRig());
  const cv::Mat ghosted = gpuRender(plain, rawParallaxRing());

  struct Case {
    int colour;
    double parallaxKept;  // bound of the seamless zone error over the template's
  };
  for (const Case& c : {Case{1, 0.6}, Case{2, 0.8}, Case{0, 0.8}}) {
    SCOPED_TRACE(c.colour);
    const double error = zoneError(got, cpu, c.colour);
    const double templateError = zoneError(ghosted, cpu, c.colour);
    const double cpuError = zoneError(cpuPano, cpu, c.colour);
    EXPECT_LT(error, c.parallaxKept * templateError) << error << " vs " << templateError;
    EXPECT_LT(error, 1.3 * cpuError + 0.5) << error << " vs CPU " << cpuError;
  }

  cv::Mat lr;
  cuda.flowLR.download(lr);
  ASSERT_EQ(lr.size(), cpu.flowLR.size());
  for (const cv::Rect& roi : cpu.stripRois) {
    const cv::Rect core(26, roi.y + roi.height / 2 - 40, 20, 80);
    const cv::Scalar g = cv::mean(lr(core)), c = cv::mean(cpu.flowLR(core));
    EXPECT_NEAR(std::abs(g[0]), 4, 1);
    EXPECT_NEAR(g[0], c[0], 0.5);
  }
}

// Video: flow is measured on the guides as for still images (the raw frames are no input for
// the 8-bit flow methods), so a video's first frame is the still result and the next frame of
// the same scene keeps it; after resetFrame the history starts again.
TEST(CudaSeamlessRaw, VideoFramesUseTheGuidesToo) {
  CudaRaw still, video;
  configureTwin(still);
  configureTwin(video);
  const cv::Mat image = gpuRender(still, rawParallaxRing());
  const cv::Mat first = gpuRender(video, rawParallaxRing(), true);
  EXPECT_EQ(cv::norm(image, first, cv::NORM_INF), 0);
  const cv::Mat second = gpuRender(video, rawParallaxRing(), true);
  cv::Mat diff;
  cv::absdiff(first, second, diff);
  EXPECT_LT(cv::mean(diff)[0], 0.3 * kScale);
  video.resetFrame();
  EXPECT_EQ(cv::norm(first, gpuRender(video, rawParallaxRing(), true), cv::NORM_INF), 0);
}

// Two blenders share one frame of 2H rows: each renders its half, exactly as a blender of an
// H-row frame would, and leaves the other half alone.
TEST(CudaSeamlessRaw, OutputIndexSelectsTheHalfOfASharedFrame) {
  CudaRaw single;
  configureTwin(single);
  const cv::Mat whole = gpuRender(single, rawParallaxRing());
  for (int index : {0, 1}) {
    SCOPED_TRACE(index);
    CudaRaw b;
    configureTwin(b, index, 2);
    const cv::Mat frame = gpuRender(b, rawParallaxRing(), false, 2 * H, 1234);
    const cv::Range mine(index * H, (index + 1) * H), other((1 - index) * H, (2 - index) * H);
    EXPECT_EQ(cv::countNonZero(frame.rowRange(other) != 1234), 0);
    EXPECT_EQ(cv::norm(frame.rowRange(mine), whole, cv::NORM_INF), 0);
  }
}

TEST(CudaSeamlessRaw, TimingLinesGoToStandardOutput) {
  CudaRaw b;
  configureTwin(b);
  testing::internal::CaptureStdout();
  gpuRender(b, rawAlignedRing());
  gpuRender(b, rawAlignedRing(), true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("blendImage time:"), std::string::npos) << out;
  EXPECT_NE(out.find("blendFrame time:"), std::string::npos) << out;
}

TEST(CudaSeamlessRawDeathTest, OneInputAndOneOutputOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CudaRaw b;
  configureTwin(b);
  const std::vector<gpu::GpuMat>& ring = gpuRing(rawAlignedRing());
  gpu::GpuMat out(H, W, CV_16UC1), other(H, W, CV_16UC1);
  EXPECT_DEATH(b.blendImage(InputArrayList{gpu_array::input(ring), gpu_array::input(ring)},
                            InputOutputArrayList{gpu_array::inputOutput(out)}),
               "1 == imageVect_.size\\(\\)");
  EXPECT_DEATH(b.blendFrame(InputArrayList{gpu_array::input(ring)},
                            InputOutputArrayList{gpu_array::inputOutput(out), gpu_array::inputOutput(other)}),
               "1 == outImage_.size\\(\\)");
  // Output count 2 with an index other than 0 or 1 leaves nothing to render into.
  CudaRaw odd;
  configureTwin(odd, 2, 2);
  EXPECT_DEATH(odd.blendImage(InputArrayList{gpu_array::input(ring)}, InputOutputArrayList{gpu_array::inputOutput(out)}),
               "empty");
}

}  // namespace
