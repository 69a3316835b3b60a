// The CUDA raw template blender on the synthetic raw rig: against the CPU raw template blender,
// against the known panorama, stereo halves, the logo of plane 0, wrong argument counts.

#include <gtest/gtest.h>

#include <vector>

#include "Cuda/TemplateBlender/BlenderRaw/CudaTemplateBlenderRaw.h"
#include "RawRig.h"
#include "TemplateBlender/BlenderRaw/TemplateBlenderRaw.h"
#include "orv_gpu.h"

namespace {

namespace gpu = orv::gpu;
namespace gpu_array = orv::gpu_array;
using orv::InputArrayList;
using orv::InputOutputArrayList;
using orv_test::kRingMapH;
using orv_test::kRingMapW;

// The CUDA raw blender with its lens maps in reach.
class GpuRaw : public orv::CudaTemplateBlenderRaw {
 public:
  // Overwrites the lens maps in place, so that the map texture sees the new values.
  void useLensMaps(const cv::Mat& maps) {
    EXPECT_EQ(maps.size(), fisheye2SphereMap.size());
    fisheye2SphereMap.upload(maps);
  }
};

void configure(orv::TemplateBlenderBase& b, float capability = 5.0f, int index = 0, int count = 1) {
  b.setMapSize(kRingMapW, kRingMapH);
  b.setComputeCapability(capability);
  b.setOutIndex(index, count);
  b.init(orv_test::ringRig());
}

cv::Mat cpuBlend(orv::TemplateBlenderRaw& b, const std::vector<cv::Mat>& frames, cv::Size size) {
  cv::Mat out(size, CV_16UC1, cv::Scalar(0));
  EXPECT_EQ(b.blendImage(InputArrayList{frames}, InputOutputArrayList{out}), 0);
  return out;
}

cv::Mat gpuBlend(orv::CudaTemplateBlenderRaw& b, const std::vector<cv::Mat>& frames, cv::Size size,
                 ushort fill = 0) {
  std::vector<gpu::GpuMat> in;
  for (const cv::Mat& f : frames) in.emplace_back(f);
  gpu::GpuMat out(size.height, size.width, CV_16UC1, cv::Scalar(fill));
  EXPECT_EQ(b.blendImage(InputArrayList{gpu_array::input(in)}, InputOutputArrayList{gpu_array::inputOutput(out)}),
            0);
  cv::Mat host;
  out.download(host);
  return host;
}

// The grey ring with hot samples planted all over it (on a grey mosaic every planted sample
// is repaired).
std::vector<cv::Mat> hotGreyRing() {
  std::vector<int> planted;
  return orv_test::withHotPixels(orv_test::renderRawRing(true), planted);
}

// Given the CPU blender's lens maps, the CUDA raw blender gives the CPU raw blender's mosaic to
// a 16-bit level on the image path (the CPU truncates each lens sample to 16 bits, the GPU
// keeps it as a float) and to 16 levels on the texture path (the texture unit's bilinear
// weights are quantised to 1/256). A mix-up of the planes, of their sizes or of the mosaic
// sites would be off by thousands; a hot pixel left unrepaired by tens of thousands.
TEST(CudaRawBlend, FollowsTheCpuRawBlenderOnTheSameMaps) {
  struct Path {
    float capability;
    double maxLevels, meanLevels;
  };
  const Path paths[] = {{5.0f, 16, 1.5}, {2.0f, 1, 0.75}};
  const std::vector<cv::Mat> hot = hotGreyRing();
  orv::TemplateBlenderRaw cpu;
  configure(cpu);
  for (const Path& path : paths) {
    GpuRaw gpu;
    configure(gpu, path.capability);
    gpu.useLensMaps(cpu.getFisheye2SphereMap());
    for (const std::vector<cv::Mat>* scene : {&orv_test::rawRing(), &hot})
      for (cv::Size size : {cv::Size(kRingMapW, kRingMapH), cv::Size(320, 160), cv::Size(90, 47)}) {
        SCOPED_TRACE(testing::Message() << "capability " << path.capability << (scene == &hot ? " hot " : " ")
                                        << size);
        const cv::Mat expected = cpuBlend(cpu, *scene, size), got = gpuBlend(gpu, *scene, size);
        cv::Mat d;
        cv::absdiff(expected, got, d);
        double worst = 0;
        cv::minMaxLoc(d, nullptr, &worst);
        EXPECT_LE(worst, path.maxLevels);
        EXPECT_LT(cv::mean(d)[0], path.meanLevels);
      }
  }
}

// With the maps it builds itself the CUDA raw blender gives the known panorama's mosaic back
// within the bounds the CPU raw blender meets. (Its lens maps come from the GPU map builder,
// whose grid of directions is not quite the CPU blender's, so here the two blenders differ by
// a few pattern units where the pattern changes fast.)
TEST(CudaRawBlend, RingRigGivesThePatternMosaicBack) {
  for (float capability : {5.0f, 2.0f})
    for (cv::Size size : {cv::Size(kRingMapW, kRingMapH), cv::Size(320, 160)}) {
      SCOPED_TRACE(testing::Message() << "capability " << capability << " " << size);
      orv::CudaTemplateBlenderRaw b;
      configure(b, capability);
      const cv::Mat pano = gpuBlend(b, orv_test::rawRing(), size);
      const int edge = pano.rows * 15 / 180;
      const orv_test::ErrorStats mid = orv_test::compareWithMosaic(pano, kRingMapW, kRingMapH, edge, pano.rows - edge);
      EXPECT_LT(mid.mean, 1.5);
      EXPECT_LE(mid.max, 8);
      EXPECT_LT(orv_test::compareWithMosaic(pano, kRingMapW, kRingMapH, 0, pano.rows).mean, 3);
      double top = 0;
      cv::minMaxLoc(pano, nullptr, &top);
      EXPECT_GT(top, 50000);
    }
}

// Two blenders of a stereo pair share one frame of odd height: each writes its half, as a
// blender of a half-height frame would, and neither touches the other half or the last row.
TEST(CudaRawBlend, StereoHalvesWriteOnlyTheirHalf) {
  constexpr ushort kFill = 1234;
  GpuRaw single;
  configure(single);
  const cv::Mat half = gpuBlend(single, orv_test::rawRing(), cv::Size(kRingMapW, kRingMapH));
  for (int index : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "output index " << index);
    GpuRaw b;
    configure(b, 5.0f, index, 2);
    const cv::Mat frame = gpuBlend(b, orv_test::rawRing(), cv::Size(kRingMapW, 2 * kRingMapH + 1), kFill);
    const cv::Range mine = index == 0 ? cv::Range(0, kRingMapH) : cv::Range(kRingMapH, 2 * kRingMapH);
    const cv::Range other = index == 0 ? cv::Range(kRingMapH, 2 * kRingMapH + 1) : cv::Range(0, kRingMapH);
    EXPECT_EQ(cv::norm(frame.rowRange(mine), half, cv::NORM_INF), 0);
    EXPECT_EQ(cv::countNonZero(frame.rowRange(other) != kFill), 0);
    EXPECT_EQ(cv::countNonZero(frame.row(2 * kRingMapH) != kFill), 0);
  }
}

// Raw planes carry no logo, as on the CPU: the logo of plane 0, which green, red and blue are
// all blended with, leaves the mosaic as it is.
TEST(CudaRawBlend, ALogoLeavesTheMosaicAlone) {
  const gpu::GpuMat logo(25, kRingMapW, CV_8UC1, cv::Scalar(200)), alpha(25, kRingMapW, CV_8UC1, cv::Scalar(255));
  for (float capability : {5.0f, 2.0f}) {
    SCOPED_TRACE(testing::Message() << "capability " << capability);
    GpuRaw plain, logoed;
    configure(plain, capability);
    configure(logoed, capability);
    logoed.setLogoImage(InputArrayList{gpu_array::input(logo)}, InputArrayList{gpu_array::input(alpha)});
    const cv::Mat without = gpuBlend(plain, orv_test::rawRing(), cv::Size(kRingMapW, kRingMapH));
    const cv::Mat with = gpuBlend(logoed, orv_test::rawRing(), cv::Size(kRingMapW, kRingMapH));
    EXPECT_EQ(cv::norm(with, without, cv::NORM_INF), 0);
  }
}

TEST(CudaRawBlend, OneInputAndOneOutputListAndAnOutputPart) {
  GpuRaw b;
  configure(b);
  std::vector<gpu::GpuMat> in;
  for (const cv::Mat& f : orv_test::rawRing()) in.emplace_back(f);
  gpu::GpuMat out(kRingMapH, kRingMapW, CV_16UC1), other(kRingMapH, kRingMapW, CV_16UC1);
  const auto input = gpu_array::input(in);
  EXPECT_DEATH(b.blendImage(InputArrayList{input, input}, InputOutputArrayList{gpu_array::inputOutput(out)}),
               "1 == imageVect_.size\\(\\)");
  EXPECT_DEATH(b.blendImage(InputArrayList{input},
                            InputOutputArrayList{gpu_array::inputOutput(out), gpu_array::inputOutput(other)}),
               "1 == outImage_.size\\(\\)");
  // An output count of 3 names no part of the frame.
  b.setOutIndex(2, 3);
  EXPECT_DEATH(b.blendImage(InputArrayList{input}, InputOutputArrayList{gpu_array::inputOutput(out)}),
               "empty\\(\\)");
}

}  // namespace
