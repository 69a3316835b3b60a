// The CUDA template kernels against the CPU template blender: the set-up tables of the
// built-in six-lens rig, and blended planes from the CPU blender's own tables.

#include <gtest/gtest.h>

#include <vector>

#include "BlendFixture.h"
#include "TemplateBlender/BlenderBase/TemplateBlenderImpl.h"

namespace orv {
namespace {

namespace tpl = cuda_orv_template;
using namespace template_cuda_test;

struct Settings {
  PANOTYPE pano;
  float blendAngle;
  cv::Size map;
};

TEST(CudaTemplateAgainstCpu, SetupTablesEqualTheCpuTables) {
  // The third setup changes pano type and blend angle together, on an odd 61 by 30 map.
  const Settings setups[] = {{MONO, 20.f, {96, 49}}, {EYE1, 20.f, {96, 49}}, {EYE2, 30.f, {61, 30}}};
  for (const Settings& s : setups) {
    const int W = s.map.width, H = s.map.height;
    CpuBlender cpu;
    cpu.setMapSize(W, H);
    cpu.setPanoType(s.pano);
    cpu.setBlendAngle(s.blendAngle);
    cpu.init(orv_test::kSixLensRig);
    const int n = 6;

    const gpu::GpuMat sphere = gpuSphereMap(W, H);
    cv::Mat sphere3;
    // The GPU sphere map has four channels; its fourth is dropped before the comparison.
    cv::cvtColor(download(sphere), sphere3, cv::COLOR_BGRA2BGR);
    EXPECT_TRUE(equal(cpu.getSphereMap(), sphere3)) << "pano " << s.pano;

    gpu::GpuMat weights(n * H, W, CV_32FC1, cv::Scalar::all(0));
    for (int i = 0; i < n; ++i) {
      const cv::Rect rect(0, i * H, W, H);
      // Each core kernel writes into its own band of the stacked weights.
      gpu::GpuMat mid = weights(rect);
      gpu::GpuMat left(H, W, CV_32FC1, cv::Scalar::all(0)), right = left.clone();
      tpl::cuda_getMidSphereAlpha(mid, i, sphere, s.pano, s.blendAngle, n, gpu::Stream::Null());
      tpl::cuda_getLeftSphereAlpha(left, i, sphere, s.pano, s.blendAngle, n, 6);
      tpl::cuda_getRightSphereAlpha(right, i, sphere, s.pano, s.blendAngle, n, 6);
      // Each ramp is compared on its own before it is added to the core.
      EXPECT_TRUE(equal(cpu.getLeftSphereAlpha()(rect), download(left))) << "lens " << i << " pano " << s.pano;
      EXPECT_TRUE(equal(cpu.getRightSphereAlpha()(rect), download(right))) << "lens " << i << " pano " << s.pano;
      cv::Mat sum = download(mid);
      sum += download(left);
      sum += download(right);
      // The sum has the band's size and type, so the upload writes back into the band of weights.
      mid.upload(sum);
      EXPECT_TRUE(equal(cpu.getSphereAlpha()(rect), sum)) << "lens " << i << " pano " << s.pano;
    }
    std::vector<gpu::GpuMat> lenses;
    for (int i = 0; i < n; ++i) lenses.push_back(weights(cv::Rect(0, i * H, W, H)));
    gpu::GpuMat index;
    cuda_orv::getAlphaIndex(lenses, index, W, H, gpu::Stream::Null());
    // The index built from the summed GPU weights must equal the CPU index bit for bit.
    EXPECT_TRUE(equal(cpu.index(), download(index))) << "pano " << s.pano;
  }
}

TEST(CudaTemplateAgainstCpu, MapFlipEqualsTheCpuFlip) {
  CpuBlender cpu;
  cpu.setMapSize(64, 33);
  cpu.init(orv_test::kSixLensRig);
  cv::Mat expected = cpu.getFisheye2SphereMap().clone();
  gpu::GpuMat map(expected);
  // Only the odd lenses are flipped, both on the CPU copy and on the GPU map.
  for (int i : {1, 3, 5}) {
    const cv::Rect rect(0, i * 33, 64, 33);
    cv::Mat view = expected(rect);
    // The flip writes through the ROI view into expected.
    CpuBlender::flipMapTopBottom(view, 1440);
    gpu::GpuMat lens = map(rect);
    tpl::cuda_flipMapTopBottom(lens, 1440);
  }
  // Waits for the flip kernels to finish before the map is read back.
  cudaDeviceSynchronize();
  EXPECT_TRUE(equal(expected, download(map)));
}

cv::Mat cpuBlend(CpuBlender& cpu, const std::vector<cv::Mat>& images, cv::Size size, int type) {
  // Prefilled with 77, as the GPU output is, so pixels that neither side writes still compare
  // equal.
  cv::Mat out(size, type, cv::Scalar::all(77));
  cpu.blend(images, out, 0);
  return out;
}

// Blends of the CPU blender and of the image path from the CPU blender's tables agree to a
// level (two under the logo): the CPU truncates each lens, logo and logo-alpha sample to its
// pixel type before weighting it, the GPU keeps it as a float.
TEST(CudaTemplateAgainstCpu, ImagePathFollowsTheCpuBlend) {
  const int W = 64, H = 33;
  for (bool cube : {false, true})
    for (bool extras : {false, true}) {
      CpuBlender cpu;
      cpu.setMapSize(W, H);
      cpu.setTransformType(cube ? CUBE : SPHERE);
      cpu.init(orv_test::kSixLensRig);
      GpuTables t;
      // The GPU tables are uploads of the CPU blender's own tables, so the comparison exercises
      // only the blend kernels.
      t.W = W, t.H = H, t.n = 6;
      t.map.upload(cpu.getFisheye2SphereMap());
      t.alpha.upload(cpu.getSphereAlpha());
      t.index.upload(cpu.index());
      cv::Mat sphere4;
      // The CPU sphere map has three channels; a fourth is added to match the GPU layout.
      cv::cvtColor(cpu.getSphereMap(), sphere4, cv::COLOR_BGR2BGRA);
      t.sphere.upload(sphere4);
      cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
      Transform::rotYaw(25, R.ptr<float>());
      Transform::rotPitch(-15, R.ptr<float>());
      // The rotation and the logo are set only in the runs with extras.
      if (extras) cpu.setRotation(R);
      for (int type : {CV_8UC1, CV_8UC2, CV_8UC3, CV_16UC1}) {
        if (cube && type == CV_16UC1) continue;
        std::vector<cv::Mat> images;
        // The lens images are 48 by 27, the width and height passed to both kernels.
        for (int k = 0; k < 6; ++k) images.push_back(smoothImage(27, 48, type, 100 + k));
        if (type == CV_16UC1)
          for (cv::Mat& m : images) m /= 2;  // the CPU reads 16-bit samples as signed
        const cv::Mat logo = smoothImage(8, 64, type, 9), logoAlpha = smoothImage(8, 64, CV_8UC1, 10);
        if (extras) cpu.TemplateBlenderImpl::setLogoImage(InputArrayList{logo}, InputArrayList{logoAlpha});
        // One output size equals the map, and the other is larger, so the output is resampled.
        for (const cv::Size size : {cv::Size(64, 33), cv::Size(90, 48)}) {
          const cv::Mat expected = cpuBlend(cpu, images, size, type);
          gpu::GpuMat out(size, type, cv::Scalar::all(77));
          const std::vector<gpu::GpuMat> gpuImages = upload(images);
          // Without extras the logo, its alpha and the rotation are empty, so L.cols and L.rows
          // are 0.
          const gpu::GpuMat L(extras ? logo : cv::Mat()), A(extras ? logoAlpha : cv::Mat());
          const gpu::GpuMat rot(extras ? R : cv::Mat());
          if (cube)
            tpl::cubeAlphaBlendLogoImage(gpuImages, out, L, A, t.map, t.alpha, t.index, rot, W, H, 48, 27, L.cols,
                                         L.rows);
          else
            tpl::alphaBlendLogoImage(gpuImages, out, L, A, t.map, t.alpha, t.index, t.sphere, rot, W, H, 48, 27,
                                     L.cols, L.rows);
          const cv::Mat got = download(out);
          cv::Mat diff;
          cv::absdiff(expected.reshape(1), got.reshape(1), diff);
          const std::string what = cv::typeToString(type) + (cube ? " cube" : " sphere") +
                                   (extras ? " with rotation and logo" : "");
          // The largest difference may be one level, or two with the logo, and the mean must stay
          // under 0.75.
          EXPECT_LE(maxAbsDiff(expected, got), extras ? 2 : 1) << what << " " << size;
          EXPECT_LT(cv::mean(diff)[0], 0.75) << what << " " << size;
        }
      }
    }
}

}  // namespace
}  // namespace orv
