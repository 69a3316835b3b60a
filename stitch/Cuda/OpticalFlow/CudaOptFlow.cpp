// Pyramid patch-match optical flow on the GPU: the coarse-to-fine driver over the flow
// primitives and patch-match pieces of orv::cuda_optflow.

#include "Cuda/OpticalFlow/CudaOptFlow.h"

#include "Cuda/OpticalFlow/CudaOptFlowCu.h"
#include "OrvAssert.h"

namespace orv {
namespace cuda_opticalflow {

namespace {

// Builds a Gaussian of `size` taps with createGaussianKernels (sigma2 0 means sigma1, so the X and
// Y kernels are the same) and uploads only the X one, because every blur here passes one kernel
// for both passes. A size that is not positive and odd throws.
gpu::GpuMat uploadedGaussian(int size, float sigma) {
  cv::Mat kx, ky;
  cuda_optflow::createGaussianKernels(kx, ky, CV_32F, cv::Size(size, size), sigma, 0);
  return gpu::GpuMat(kx);
}

}  // namespace

OptFlow::OptFlow()
    : directionHint(DIRECTION_ANY),
      sweepFlag(0),
      minPyramidSize(24),
      maxPyramidLevels(1000),
      gradEpsilon(0.001f),
      medianSize(5),
      inputBlurSize(5),
      inputBlurSigma(0.25f),
      finalBlurSize(3),
      finalBlurSigma(1.0f),
      gradientBlurSize(3),
      gradientBlurSigma(0.5f),
      flowBlurSize(15),
      flowBlurSigma(8.0f),
      pyramidScale(0.87f),
      smoothnessCoef(0.001f),
      verticalRegularization(0.5f),
      horizontalRegularization(0.05f),
      gradientStepSize(0.5f),
      workingScale(0.5f),
      reserved(0) {
  // The kernels are made once from the default sizes and sigmas; nothing here rebuilds them if
  // those fields change.
  gradientBlurKernel = uploadedGaussian(gradientBlurSize, gradientBlurSigma);
  flowBlurKernel = uploadedGaussian(flowBlurSize, flowBlurSigma);
  inputBlurKernel = uploadedGaussian(inputBlurSize, inputBlurSigma);
}

OptFlow::~OptFlow() {
  gradientBlurKernel.release();
  inputBlurKernel.release();
  flowBlurKernel.release();
}

// Rect is (x, y, width, height) of offsets. For DIRECTION_RIGHT, (0, -1, 6, 3) covers dx 0 to 5
// and dy -1 to 1. DIRECTION_NONE falls through to the empty box.
cv::Rect OptFlow::computeSearchBox(DirectionHint hint) {
  switch (hint) {
    case DIRECTION_RIGHT: return cv::Rect(0, -1, 6, 3);
    case DIRECTION_DOWN: return cv::Rect(-1, 0, 3, 6);
    case DIRECTION_LEFT: return cv::Rect(-5, -1, 6, 3);
    case DIRECTION_UP: return cv::Rect(-1, -5, 3, 6);
    case DIRECTION_ANY: return cv::Rect(-5, -5, 10, 10);
    default: return cv::Rect(0, 0, 0, 0);
  }
}

// Each level is resized from the previous one and rounded to the nearest integer. For example, 480
// by 270 gives 418 by 235. Reduction stops before a level with either side at or below
// minPyramidSize, so a 27-pixel side (next 23) ends it.
std::vector<gpu::GpuMat> OptFlow::buildPyramid(const gpu::GpuMat& image) {
  std::vector<gpu::GpuMat> pyramid{image};
  while (static_cast<int>(pyramid.size()) < maxPyramidLevels) {
    const gpu::GpuMat& last = pyramid.back();
    const cv::Size next(static_cast<int>(static_cast<float>(last.cols) * pyramidScale + 0.5f),
                        static_cast<int>(static_cast<float>(last.rows) * pyramidScale + 0.5f));
    if (next.height <= minPyramidSize || next.width <= minPyramidSize) break;
    gpu::GpuMat level;
    cuda_optflow::resize(last, level, next, 0, 0, cv::INTER_LINEAR, gpu::Stream::Null());
    pyramid.push_back(level);
  }
  return pyramid;
}

// Gradients of both images come from one private stream, which is waited for before the
// null-stream blurs read them.
void OptFlow::patchMatchXY(gpu::GpuMat& I0, gpu::GpuMat& I1, gpu::GpuMat& flow, const gpu::GpuMat& preFlow) {
  gpu::GpuMat G0, G1;
  {
    gpu::Stream stream;
    cuda_optflow::sobelXY(I0, G0, stream);
    cuda_optflow::sobelXY(I1, G1, stream);
    stream.waitForCompletion();
  }
  cuda_optflow::GaussianBlurWidthKernel(G0, G0, gradientBlurKernel, gradientBlurKernel, cuda_optflow::kBorderReflect101,
                                        gpu::Stream::Null());
  cuda_optflow::GaussianBlurWidthKernel(G1, G1, gradientBlurKernel, gradientBlurKernel, cuda_optflow::kBorderReflect101,
                                        gpu::Stream::Null());

  // calc passes an empty flow only for the coarsest level; finer levels arrive with the upscaled
  // flow of the level below.
  if (flow.empty()) {  // the coarsest level
    const cv::Rect box = computeSearchBox(directionHint);
    flow = gpu::GpuMat(I0.size(), CV_32FC2, cv::Scalar::all(0));
    cuda_optflow::adjustInitialFlow(I0, I1, flow, preFlow, box);
  }
  // Taken once before the sweeps, so every sweep of this level is pulled towards the same blurred
  // flow, not towards the flow as it changes.
  gpu::GpuMat blurredFlow;
  cuda_optflow::GaussianBlurWidthKernel(flow, blurredFlow, flowBlurKernel, flowBlurKernel,
                                        cuda_optflow::kBorderReflect101, gpu::Stream::Null());

  gpu::GpuMat F;
  if (sweepFlag == 0) {
    // The order matters: sequential sweeps read neighbours just written on their line. Down and
    // right refine flow, the median moves the result into F, left and up refine F, and the last
    // median writes back into flow.
    cuda_optflow::sweep2DownFlowXY(I0, I1, G0, G1, flow, preFlow, blurredFlow);
    cuda_optflow::sweep2RightFlowXY(I0, I1, G0, G1, flow, preFlow, blurredFlow);
    cuda_optflow::medianBlur(flow, F, medianSize, gpu::Stream::Null());
    cuda_optflow::sweep2LeftFlowXY(I0, I1, G0, G1, F, preFlow, blurredFlow);
    cuda_optflow::sweep2UpFlowXY(I0, I1, G0, G1, F, preFlow, blurredFlow);
    cuda_optflow::medianBlur(F, flow, medianSize, gpu::Stream::Null());
  } else {
    cuda_optflow::sweepFlowXY(I0, I1, G0, G1, flow, preFlow, blurredFlow);
    cuda_optflow::medianBlur(flow, F, medianSize, gpu::Stream::Null());
    flow = F;
  }
}

void OptFlow::calc(const gpu::GpuMat& I0, const gpu::GpuMat& I1, gpu::GpuMat& flow, const gpu::GpuMat& motion) {
  ORV_ASSERT(I0.size() == I1.size());
  const bool withMotion = !motion.empty();
  if (withMotion) {
    ORV_ASSERT(motion.type() == CV_8UC1 && motion.size() == I0.size());
    ORV_ASSERT(flow.type() == CV_32FC2 && flow.size() == I0.size());
  }
  const cv::Size full = I0.size();
  // Truncated, so 1921 by 1080 at scale 0.5 becomes 960 by 540.
  const cv::Size s(static_cast<int>(static_cast<float>(full.width) * workingScale),
                   static_cast<int>(static_cast<float>(full.height) * workingScale));

  // Working images: area-reduced, then floats in [0, 1].
  gpu::GpuMat A, B;
  {
    gpu::Stream stream;
    gpu::GpuMat A8, B8;
    cuda_optflow::resize(I0, A8, s, 0, 0, cv::INTER_AREA, stream);
    cuda_optflow::resize(I1, B8, s, 0, 0, cv::INTER_AREA, stream);
    stream.waitForCompletion();
    // convert does not create its destination, so A and B are allocated first.
    A.create(s, CV_MAKETYPE(CV_32F, I0.channels()));
    B.create(s, CV_MAKETYPE(CV_32F, I1.channels()));
    cuda_optflow::convert(A8, A, 1.f / 255.f, stream);
    cuda_optflow::convert(B8, B, 1.f / 255.f, stream);
    stream.waitForCompletion();
  }

  gpu::GpuMat M, P;
  // Bilinear reduction of the 0/255 mask can leave partly covered pixels non-zero, and
  // updateFlowWithMotion counts those as moving.
  if (withMotion) cuda_optflow::resize(motion, M, s, 0, 0, cv::INTER_LINEAR, gpu::Stream::Null());
  const gpu::GpuMat prior = flow.clone();
  if (withMotion) {
    // Vectors shrink with the image: 540 / 1080 scales them by 0.5.
    const float alpha = static_cast<float>(s.height) / static_cast<float>(full.height);
    cuda_optflow::resizeAlpha(flow, P, s, alpha, 0, 0, cv::INTER_LINEAR, gpu::Stream::Null());
  }

  cuda_optflow::GaussianBlurWidthKernel(A, A, inputBlurKernel, inputBlurKernel, cuda_optflow::kBorderReflect101,
                                        gpu::Stream::Null());
  cuda_optflow::GaussianBlurWidthKernel(B, B, inputBlurKernel, inputBlurKernel, cuda_optflow::kBorderReflect101,
                                        gpu::Stream::Null());

  std::vector<gpu::GpuMat> PA = buildPyramid(A), PB = buildPyramid(B);
  const int n = static_cast<int>(PA.size());
  // Without motion these stay empty, so the sweeps get no previous flow and no level is blended.
  std::vector<gpu::GpuMat> PP(n), PM(n);
  if (withMotion) {
    PP = buildPyramid(P);
    // P has A's size, so PP has as many levels as PA. Level i's vectors are scaled by its row
    // ratio, for example 470 / 540 ≈ 0.87.
    for (int i = 1; i < n; ++i) {
      const float r = static_cast<float>(PP[i].rows) / static_cast<float>(PP[0].rows);
      gpu::multiply(PP[i], cv::Scalar(r, r), PP[i], 1, -1, gpu::Stream::Null());
    }
    PM = buildPyramid(M);
  }

  gpu::GpuMat G;
  for (int l = n - 1; l >= 0; --l) {
    patchMatchXY(PA[l], PB[l], G, PP[l]);
    if (l > 0) {
      gpu::GpuMat next;
      // Vectors grow by 1 / 0.87 ≈ 1.149, while the image grows by the rounded size ratio.
      cuda_optflow::resizeAlpha(G, next, PA[l - 1].size(), 1.f / pyramidScale, 0, 0, cv::INTER_LINEAR,
                                gpu::Stream::Null());
      G = next;
      // Pixels that do not move are pulled to 90 % of the prior before the next finer level; the
      // coarsest level gets no such blend.
      if (!PM[l - 1].empty()) cuda_optflow::updateFlowWithMotion(PM[l - 1], G, PP[l - 1]);
    }
  }

  // Written into the caller's flow where it already is a W by H flow image.
  if (flow.type() != CV_32FC2) flow.release();
  // Scales vectors by 1 / workingScale (2 by default) back to W by H.
  cuda_optflow::resizeAlpha(G, flow, full, 1.f / workingScale, 0, 0, cv::INTER_LINEAR, gpu::Stream::Null());
  // The final blend uses the full-size mask and the prior cloned before the caller's flow was
  // overwritten.
  if (withMotion) cuda_optflow::updateFlowWithMotion(motion, flow, prior);
}

}  // namespace cuda_opticalflow
}  // namespace orv
