// Lenses without parallax: every pair of neighbouring lenses sees the same scene in its overlap,
// so the strips the seamless blenders cut from the two lens pictures show the same picture and
// the flow between them is nil, on the CPU and on both CUDA read paths (textures, and plain
// device views below compute capability 3.0).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Cuda/SeamlessBlender/BlenderYUV420P/CudaSeamlessBlenderYUV420P.h"
#include "SampleLensPictures.h"
#include "SeamlessBlender/BlenderYUV420P/SeamlessBlenderYUV420P.h"
#include "orv_gpu.h"
#include "test_sizes.h"

namespace orv {
namespace {

using namespace sample_pictures;

template <typename B>
struct Flows : B {
  using B::flowLR;
  using B::flowRL;
};

cv::Mat host(const gpu::GpuMat& m) {
  cv::Mat out;
  m.download(out);
  return out;
}

template <typename B>
void configure(B& b, float capability) {
  b.setSpeed(FAST);
  b.setOptflowType(OPTFLOWTYPE_DIS);
  b.setComputeCapability(capability);
  b.init(orv_test::kSixLensRig);
}

// Mean flow of each lens pair over the middle third of its strip rows (polar angles where both
// pictures hold the strip) and away from the strip's side edges.
std::vector<cv::Scalar> pairMeans(const cv::Mat& flow) {
  const int h = flow.rows / 6;
  std::vector<cv::Scalar> means;
  for (int pair = 0; pair < 6; ++pair)
    means.push_back(cv::mean(flow(cv::Rect(flow.cols / 4, pair * h + h / 3, flow.cols / 2, h / 3))));
  return means;
}

void expectNoFlow(const cv::Mat& lr, const cv::Mat& rl, const std::string& what) {
  for (const cv::Mat& flow : {lr, rl}) {
    const std::vector<cv::Scalar> means = pairMeans(flow);
    for (int pair = 0; pair < 6; ++pair) {
      EXPECT_LT(std::abs(means[pair][0]), 0.02) << what << " pair " << pair << " across";
      EXPECT_LT(std::abs(means[pair][1]), 0.02) << what << " pair " << pair << " along";
    }
  }
}

TEST(ZeroParallax, StripsOfNeighbouringLensesShowNoFlow) {
  // Under the sanitizers the lens pictures are half size: three seamless blenders at the full
  // size take minutes there.
  std::vector<cv::Mat> y, u, v;
  for (const cv::Mat& picture : orv_test::kSanitized ? halfPictures() : fullPictures()) {
    const orv_test::Planes420 p = orv_test::toI420(picture);
    y.push_back(p.y), u.push_back(p.u), v.push_back(p.v);
  }
  // The flows do not depend on the panorama's size: a small one keeps the blend quick.
  const cv::Size size(384, 192), half(192, 96);

  Flows<SeamlessBlenderYUV420P> cpu;
  configure(cpu, 5.0f);
  cv::Mat oy(size, CV_8UC1), ou(half, CV_8UC1), ov(half, CV_8UC1);
  ASSERT_EQ(0, cpu.blendImage(InputArrayList{y, u, v}, InputOutputArrayList{oy, ou, ov}));
  expectNoFlow(cpu.flowLR, cpu.flowRL, "CPU");

  std::vector<gpu::GpuMat> gy, gu, gv;
  for (size_t i = 0; i < y.size(); ++i) gy.emplace_back(y[i]), gu.emplace_back(u[i]), gv.emplace_back(v[i]);
  for (float capability : {5.0f, 2.0f}) {
    Flows<CudaSeamlessBlenderYUV420P> cuda;
    configure(cuda, capability);
    gpu::GpuMat dy(size, CV_8UC1), du(half, CV_8UC1), dv(half, CV_8UC1);
    ASSERT_EQ(0, cuda.blendImage(InputArrayList{gpu_array::input(gy), gpu_array::input(gu), gpu_array::input(gv)},
                                 InputOutputArrayList{gpu_array::inputOutput(dy), gpu_array::inputOutput(du),
                                                      gpu_array::inputOutput(dv)}));
    expectNoFlow(host(cuda.flowLR), host(cuda.flowRL), capability >= 3 ? "CUDA textures" : "CUDA device views");
  }
}

}  // namespace
}  // namespace orv
