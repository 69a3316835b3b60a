/*
 * Implements both instantiated PixFlow variants. computeOpticalFlow resizes the images to the
 * working size and splits them into blurred grey and alpha pyramids. With a previous flow it also
 * builds pyramids of that flow and of a motion image. One flow Mat then travels from the coarsest
 * level to the finest: patchMatchPropagationAndSearch creates it on the coarsest level and sweeps
 * it, adjustFlowTowardPrevious may blend it, and it is upscaled for the next level. The sweep
 * helpers share the level's gradient images and one blurred copy of the flow, and the result is
 * brought back to the input size and smoothed.
 */
#include "OpticalFlow/optical_flow/PixFlow.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "OpticalFlow/ScalePyramid.h"
#include "OrvAssert.h"
#include "llog_message.h"

namespace surround360 {
namespace optical_flow {

namespace {

constexpr float kOpaque = 0.9f;         // alpha above which a pixel is swept and searched
constexpr int kPatchRadius = 2;         // 5 by 5 patches in the seed search
constexpr float kZeroFlowBias = 0.8f;   // a seed displacement must beat 0.8 x zero's error
// Step of the forward differences in errorGradient, in pixels of the current level.
constexpr float kGradientEpsilon = 0.001f;
// OpenCV's medianBlur accepts only apertures 3 and 5 on float data such as the flow components.
constexpr int kMedianAperture = 5;
constexpr float kMotionGain = 10.0f;    // motion 0.1 and above keeps the new flow
// Even where nothing moved, the new flow keeps this share, so the previous flow never replaces it
// outright.
constexpr float kMinNewFlowWeight = 0.3f;

// 5 by 5 median of each flow component on its own.
void medianFilterFlow(cv::Mat& flow) {
  cv::Mat uv[2], filtered[2];
  cv::split(flow, uv);
  cv::medianBlur(uv[0], filtered[0], kMedianAperture);
  cv::medianBlur(uv[1], filtered[1], kMedianAperture);
  cv::merge(filtered, 2, flow);
}

// Grey and alpha of a BGRA image as floats in [0, 1].
void splitGreyAlpha(const cv::Mat& bgra, cv::Mat& grey, cv::Mat& alpha) {
  cv::Mat grey8, alpha8;
  cv::cvtColor(bgra, grey8, cv::COLOR_BGRA2GRAY);
  cv::extractChannel(bgra, alpha8, 3);
  // Scaling to [0, 1] lets alpha be compared with kOpaque and multiplied in as a weight.
  grey8.convertTo(grey, CV_32F, 1.0 / 255.0);
  alpha8.convertTo(alpha, CV_32F, 1.0 / 255.0);
}

// Per pixel, the summed absolute B, G and R differences of both image pairs over 765.
cv::Mat motionImage(const cv::Mat& I0, const cv::Mat& prevI0, const cv::Mat& I1,
                    const cv::Mat& prevI1) {
  cv::Mat motion(I0.size(), CV_32FC1);
  for (int y = 0; y < I0.rows; ++y) {
    const cv::Vec4b* a0 = I0.ptr<cv::Vec4b>(y);
    const cv::Vec4b* p0 = prevI0.ptr<cv::Vec4b>(y);
    const cv::Vec4b* a1 = I1.ptr<cv::Vec4b>(y);
    const cv::Vec4b* p1 = prevI1.ptr<cv::Vec4b>(y);
    float* m = motion.ptr<float>(y);
    for (int x = 0; x < I0.cols; ++x) {
      int sum = 0;
      for (int c = 0; c < 3; ++c)
        sum += std::abs(a0[x][c] - p0[x][c]) + std::abs(a1[x][c] - p1[x][c]);
      // Each pair contributes up to 3 x 255 = 765, so the value lies in [0, 2]; a change of 51 in
      // one channel of one image gives 0.0667.
      m[x] = static_cast<float>(sum) / 765.0f;
    }
  }
  return motion;
}

}  // namespace

// usePrevFlowTemporalRegularization starts false and is set again by every computeOpticalFlow
// call.
template <bool D, int M>
PixFlow<D, M>::PixFlow(float pyrScaleFactor, float smoothnessCoef,
                       float verticalRegularizationCoef, float horizontalRegularizationCoef,
                       float gradientStepSize, float downscaleFactor,
                       float directionalRegularizationCoef)
    : pyrScaleFactor(pyrScaleFactor),
      smoothnessCoef(smoothnessCoef),
      verticalRegularizationCoef(verticalRegularizationCoef),
      horizontalRegularizationCoef(horizontalRegularizationCoef),
      gradientStepSize(gradientStepSize),
      downscaleFactor(downscaleFactor),
      directionalRegularizationCoef(directionalRegularizationCoef),
      usePrevFlowTemporalRegularization(false) {}

template <bool D, int M>
PixFlow<D, M>::~PixFlow() = default;

template <bool D, int M>
void PixFlow<D, M>::computeOpticalFlow(const cv::Mat& rgba0byte, const cv::Mat& rgba1byte,
                                       const cv::Mat& prevFlow, const cv::Mat& prevI0BGRA,
                                       const cv::Mat& prevI1BGRA, cv::Mat& flow,
                                       DirectionHint hint) {
  // An empty prevFlow has dims 0 and skips the size check; a failed check aborts through
  // ORV_ASSERT instead of returning.
  ORV_ASSERT(prevFlow.dims == 0 || prevFlow.size() == rgba0byte.size());
  ORV_ASSERT(rgba0byte.type() == CV_8UC4 && rgba1byte.type() == CV_8UC4);
  ORV_ASSERT(rgba0byte.size() == rgba1byte.size());
  // Kept in a member for the rest of this call; the next call overwrites it.
  usePrevFlowTemporalRegularization = !prevFlow.empty();
  if (usePrevFlowTemporalRegularization) {
    ORV_ASSERT(prevFlow.type() == CV_32FC2);
    ORV_ASSERT(prevI0BGRA.type() == CV_8UC4 && prevI0BGRA.size() == rgba0byte.size());
    ORV_ASSERT(prevI1BGRA.type() == CV_8UC4 && prevI1BGRA.size() == rgba0byte.size());
  }

  const cv::Size inputSize = rgba0byte.size();
  // Truncated to whole pixels: an input 1001 wide at factor 0.5 is worked at 500.
  const cv::Size workSize(static_cast<int>(inputSize.width * downscaleFactor),
                          static_cast<int>(inputSize.height * downscaleFactor));
  cv::Mat rgba0, rgba1;
  cv::resize(rgba0byte, rgba0, workSize, 0, 0, cv::INTER_CUBIC);
  cv::resize(rgba1byte, rgba1, workSize, 0, 0, cv::INTER_CUBIC);

  // The previous flow in working pixels, and how much each pixel changed since.
  cv::Mat prevFlowWork, motion;
  if (usePrevFlowTemporalRegularization) {
    cv::resize(prevFlow, prevFlowWork, workSize, 0, 0, cv::INTER_CUBIC);
    // Flow vectors are in pixels, so they scale with the image: with 1000 input rows and a 500-row
    // working size each vector is halved.
    prevFlowWork *= static_cast<float>(workSize.height) / static_cast<float>(prevFlow.rows);
    cv::Mat prev0, prev1;
    cv::resize(prevI0BGRA, prev0, workSize, 0, 0, cv::INTER_CUBIC);
    cv::resize(prevI1BGRA, prev1, workSize, 0, 0, cv::INTER_CUBIC);
    // The motion image is built from the resized images, so it has the working size like every
    // flow level derived from it.
    motion = motionImage(rgba0, prev0, rgba1, prev1);
  }

  cv::Mat I0, I1, alpha0, alpha1;
  splitGreyAlpha(rgba0, I0, alpha0);
  splitGreyAlpha(rgba1, I1, alpha1);
  // Sigma 0.25 only lightly smooths the grey images before their gradients are taken.
  cv::GaussianBlur(I0, I0, cv::Size(5, 5), 0.25, 0.25);
  cv::GaussianBlur(I1, I1, cv::Size(5, 5), 0.25, 0.25);

  const std::vector<cv::Mat> pyrI0 = buildPyramid(I0);
  const std::vector<cv::Mat> pyrI1 = buildPyramid(I1);
  const std::vector<cv::Mat> pyrAlpha0 = buildPyramid(alpha0);
  const std::vector<cv::Mat> pyrAlpha1 = buildPyramid(alpha1);
  std::vector<cv::Mat> pyrPrevFlow, pyrMotion;
  if (usePrevFlowTemporalRegularization) {
    pyrPrevFlow = buildPyramid(prevFlowWork);
    pyrMotion = buildPyramid(motion);
    // Level 0 is already in working pixels; each coarser level is multiplied by its row ratio to
    // level 0, so 500 rows down to 405 gives a factor of 0.81.
    for (size_t l = 1; l < pyrPrevFlow.size(); ++l)
      pyrPrevFlow[l] *=
          static_cast<float>(pyrPrevFlow[l].rows) / static_cast<float>(pyrPrevFlow[0].rows);
  }

  // Starts empty, which tells patchMatchPropagationAndSearch to create the coarsest level's flow.
  cv::Mat levelFlow;
  for (int l = static_cast<int>(pyrI0.size()) - 1; l >= 0; --l) {
    patchMatchPropagationAndSearch(pyrI0[l], pyrI1[l], pyrAlpha0[l], pyrAlpha1[l], levelFlow,
                                   hint);
    // Blending follows the sweeps on each level, so the previous flow also shapes the upscaled
    // start of the finer levels.
    if (usePrevFlowTemporalRegularization)
      adjustFlowTowardPrevious(pyrPrevFlow[l], pyrMotion[l], levelFlow);
    if (l > 0) {
      // Upscaling the grid leaves vector lengths unchanged, so they are divided by pyrScaleFactor:
      // with 0.9 a 9-pixel vector becomes 10.
      cv::resize(levelFlow, levelFlow, pyrI0[l - 1].size(), 0, 0, cv::INTER_CUBIC);
      levelFlow *= 1.0f / pyrScaleFactor;
    }
  }

  // The same for the working size: with downscaleFactor 0.5 a 4-pixel vector becomes 8 input
  // pixels.
  cv::resize(levelFlow, levelFlow, inputSize, 0, 0, cv::INTER_LINEAR);
  levelFlow *= 1.0f / downscaleFactor;
  // The final 3 by 3 blur writes the caller's flow, so whatever flow held on entry is replaced.
  cv::GaussianBlur(levelFlow, flow, cv::Size(3, 3), 1.0, 1.0);
}

template <bool D, int M>
std::vector<cv::Mat> PixFlow<D, M>::buildPyramid(const cv::Mat& image) const {
  return orv::inner::scalePyramid(image, pyrScaleFactor);
}

template <bool D, int M>
void PixFlow<D, M>::patchMatchPropagationAndSearch(const cv::Mat& I0, const cv::Mat& I1,
                                                   const cv::Mat& alpha0, const cv::Mat& alpha1,
                                                   cv::Mat& flow, DirectionHint hint) const {
  cv::Mat I0x, I0y, I1x, I1y;
  // Aperture 1 gives plain central differences without cross smoothing; depth -1 keeps CV_32F,
  // which errorFunction reads with at<float>.
  cv::Sobel(I0, I0x, -1, 1, 0, 1, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(I0, I0y, -1, 0, 1, 1, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(I1, I1x, -1, 1, 0, 1, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(I1, I1y, -1, 0, 1, 1, 1, 0, cv::BORDER_REPLICATE);
  for (cv::Mat* g : {&I0x, &I0y, &I1x, &I1y}) cv::GaussianBlur(*g, *g, cv::Size(3, 3), 0.5, 0.5);

  // True only on the coarsest level; finer levels receive the upscaled flow of the coarser one.
  if (flow.empty()) {
    flow = cv::Mat::zeros(I0.size(), CV_32FC2);
    // Only PixFlow<false, 20> has M != 0, so only it seeds; without a hint both variants start at
    // zero.
    if (M != 0 && hint != DIRECTION_NONE) adjustInitialFlow(I0, I1, alpha0, alpha1, flow, hint);
  }

  cv::Mat blurredFlow;
  // Computed once before both sweeps, so the smoothness term pulls towards this snapshot even
  // while the sweeps change the flow.
  cv::GaussianBlur(flow, blurredFlow, cv::Size(15, 15), 8, 8);

  // Pixels failing this are not swept; their flow changes only through the median filters and
  // lowAlphaFlowDiffusion.
  auto opaque = [&](int x, int y) {
    return alpha0.at<float>(y, x) > kOpaque && alpha1.at<float>(y, x) > kOpaque;
  };
  // The flow is updated in place, so the proposed neighbour was already visited in this sweep and
  // carries its new value. On the first row or column fromY or fromX equals y or x and that
  // proposal is skipped.
  auto visit = [&](int x, int y, int fromX, int fromY) {
    float currErr = errorFunction(I0, I1, alpha0, alpha1, I0x, I0y, I1x, I1y, x, y, flow,
                                  blurredFlow, flow.at<cv::Point2f>(y, x));
    if (fromX != x)
      proposeFlowUpdate(alpha0, alpha1, I0, I1, I0x, I0y, I1x, I1y, flow, blurredFlow, currErr, x,
                        y, flow.at<cv::Point2f>(y, fromX));
    if (fromY != y)
      proposeFlowUpdate(alpha0, alpha1, I0, I1, I0x, I0y, I1x, I1y, flow, blurredFlow, currErr, x,
                        y, flow.at<cv::Point2f>(fromY, x));
    // currErr was lowered by any adopted proposal, so the gradient is taken around the flow now
    // stored at the pixel.
    flow.at<cv::Point2f>(y, x) -=
        gradientStepSize * errorGradient(I0, I1, alpha0, alpha1, I0x, I0y, I1x, I1y, x, y, flow,
                                         blurredFlow, currErr);
  };

  // Forward: candidates from the left and from above.
  for (int y = 0; y < flow.rows; ++y)
    for (int x = 0; x < flow.cols; ++x)
      if (opaque(x, y)) visit(x, y, x > 0 ? x - 1 : x, y > 0 ? y - 1 : y);
  // Filtering between the sweeps removes isolated outliers before the reverse sweep could
  // propagate them.
  medianFilterFlow(flow);

  // Backward: candidates from the right and from below.
  for (int y = flow.rows - 1; y >= 0; --y)
    for (int x = flow.cols - 1; x >= 0; --x)
      if (opaque(x, y))
        visit(x, y, x < flow.cols - 1 ? x + 1 : x, y < flow.rows - 1 ? y + 1 : y);
  medianFilterFlow(flow);

  // Runs last, so transparent pixels take the blurred flow of the filtered result.
  lowAlphaFlowDiffusion(alpha0, alpha1, flow);
}

template <bool D, int M>
void PixFlow<D, M>::adjustInitialFlow(const cv::Mat& I0, const cv::Mat& I1,
                                      const cv::Mat& alpha0, const cv::Mat& alpha1,
                                      cv::Mat& flow, DirectionHint hint) const {
  // Brightness ratio of I0 to I1 over the area opaque in both; scaling I1 by it makes patch errors
  // compare structure rather than exposure. For sums 120 and 100, I1 is scaled by 1.2.
  const float ratio = computeIntensityRatio(I0, alpha0, I1, alpha1);
  const cv::Mat I1Matched = I1 * ratio;
  const cv::Rect box = computeSearchBox(hint);
  for (int y = 0; y < I0.rows; ++y)
    for (int x = 0; x < I0.cols; ++x) {
      // Pixels skipped here keep the zero flow they were created with.
      if (!(alpha0.at<float>(y, x) > kOpaque)) continue;
      // Zero displacement is the baseline, discounted by 0.8: a candidate needs under 80 percent
      // of zero's error, so zero itself inside the box never changes the result.
      float best = kZeroFlowBias * computePatchError(I0, alpha0, x, y, I1Matched, alpha1, x, y);
      cv::Point bestPos(x, y);
      for (int dy = box.y; dy < box.y + box.height; ++dy)
        for (int dx = box.x; dx < box.x + box.width; ++dx) {
          const cv::Point pos(x + dx, y + dy);
          // Offsets that leave I1 are not considered.
          if (pos.x < 0 || pos.x >= I1.cols || pos.y < 0 || pos.y >= I1.rows) continue;
          const float err = computePatchError(I0, alpha0, x, y, I1Matched, alpha1, pos.x, pos.y);
          if (err < best) {
            best = err;
            bestPos = pos;
          }
        }
      // Stored as the offset from the pixel to the best match, which is (0, 0) when nothing beat
      // the baseline.
      flow.at<cv::Point2f>(y, x) =
          cv::Point2f(static_cast<float>(bestPos.x - x), static_cast<float>(bestPos.y - y));
    }
}

template <bool D, int M>
float PixFlow<D, M>::errorFunction(const cv::Mat& /*I0*/, const cv::Mat& /*I1*/,
                                   const cv::Mat& /*alpha0*/, const cv::Mat& /*alpha1*/,
                                   const cv::Mat& I0x, const cv::Mat& I0y, const cv::Mat& I1x,
                                   const cv::Mat& I1y, int x, int y, const cv::Mat& /*flow*/,
                                   const cv::Mat& blurredFlow, const cv::Point2f& flowDir) const {
  // flowDir is the candidate, not the stored flow, so the same function scores stored, proposed
  // and nudged vectors.
  const float matchX = static_cast<float>(x) + flowDir.x;
  const float matchY = static_cast<float>(y) + flowDir.y;
  // Comparing gradients rather than intensities makes this term indifferent to a constant
  // brightness offset between the images.
  const float a = I0x.at<float>(y, x) - getPixBilinear32FExtend(I1x, matchX, matchY);
  const float b = I0y.at<float>(y, x) - getPixBilinear32FExtend(I1y, matchX, matchY);
  const cv::Point2f toBlurred = blurredFlow.at<cv::Point2f>(y, x) - flowDir;
  const float width = static_cast<float>(I0x.cols);
  // Dividing by the level width makes a pixel of displacement cost more on narrower levels: 10
  // pixels of u at width 200 cost 0.05 times horizontalRegularizationCoef.
  return std::sqrt(a * a + b * b) +
         smoothnessCoef * std::sqrt(toBlurred.x * toBlurred.x + toBlurred.y * toBlurred.y) +
         verticalRegularizationCoef * std::abs(flowDir.y) / width +
         horizontalRegularizationCoef * std::abs(flowDir.x) / width;
}

template <bool D, int M>
void PixFlow<D, M>::proposeFlowUpdate(const cv::Mat& alpha0, const cv::Mat& alpha1,
                                      const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& I0x,
                                      const cv::Mat& I0y, const cv::Mat& I1x, const cv::Mat& I1y,
                                      cv::Mat& flow, const cv::Mat& blurredFlow, float& currErr,
                                      int x, int y, const cv::Point2f& flowDir) const {
  const float err = errorFunction(I0, I1, alpha0, alpha1, I0x, I0y, I1x, I1y, x, y, flow,
                                  blurredFlow, flowDir);
  // Strict comparison: on a tie the current flow stays.
  if (err < currErr) {
    flow.at<cv::Point2f>(y, x) = flowDir;
    currErr = err;
  }
}

template <bool D, int M>
cv::Point2f PixFlow<D, M>::errorGradient(const cv::Mat& I0, const cv::Mat& I1,
                                         const cv::Mat& alpha0, const cv::Mat& alpha1,
                                         const cv::Mat& I0x, const cv::Mat& I0y,
                                         const cv::Mat& I1x, const cv::Mat& I1y, int x, int y,
                                         const cv::Mat& flow, const cv::Mat& blurredFlow,
                                         float currErr) const {
  // Static constants shared by every call and instance; they are never written.
  static const cv::Point2f dx(kGradientEpsilon, 0.0f);
  static const cv::Point2f dy(0.0f, kGradientEpsilon);
  const cv::Point2f f = flow.at<cv::Point2f>(y, x);
  const float errX = errorFunction(I0, I1, alpha0, alpha1, I0x, I0y, I1x, I1y, x, y, flow,
                                   blurredFlow, f + dx);
  const float errY = errorFunction(I0, I1, alpha0, alpha1, I0x, I0y, I1x, I1y, x, y, flow,
                                   blurredFlow, f + dy);
  // With an error of 1.0005 at f + dx against currErr 1.0, the x component is 0.5, so the step
  // subtracts 0.5 times gradientStepSize from u.
  return cv::Point2f((errX - currErr) / kGradientEpsilon, (errY - currErr) / kGradientEpsilon);
}

template <bool D, int M>
void PixFlow<D, M>::lowAlphaFlowDiffusion(const cv::Mat& alpha0, const cv::Mat& alpha1,
                                          cv::Mat& flow) const {
  cv::Mat blurred;
  cv::GaussianBlur(flow, blurred, cv::Size(15, 15), 8, 8);
  for (int y = 0; y < flow.rows; ++y) {
    const float* a0 = alpha0.ptr<float>(y);
    const float* a1 = alpha1.ptr<float>(y);
    const cv::Point2f* b = blurred.ptr<cv::Point2f>(y);
    cv::Point2f* f = flow.ptr<cv::Point2f>(y);
    for (int x = 0; x < flow.cols; ++x) {
      // Both alphas at 1 give d = 0 and keep the flow; either at 0 gives d = 1 and takes the
      // blurred flow; 0.5 and 0.5 give d = 0.75.
      const float d = 1.0f - a0[x] * a1[x];
      f[x] = d * b[x] + (1.0f - d) * f[x];
    }
  }
}

template <bool D, int M>
void PixFlow<D, M>::adjustFlowTowardPrevious(const cv::Mat& prevFlow, const cv::Mat& motion,
                                             cv::Mat& flow) const {
  for (int y = 0; y < flow.rows; ++y) {
    const cv::Point2f* p = prevFlow.ptr<cv::Point2f>(y);
    const float* m = motion.ptr<float>(y);
    cv::Point2f* f = flow.ptr<cv::Point2f>(y);
    for (int x = 0; x < flow.cols; ++x) {
      // Motion 0.02 gives w 0.2, raised to 0.3; 0.05 gives 0.5; 0.1 and above give 1, keeping only
      // the new flow.
      float w = kMotionGain * m[x];
      w = w < kMinNewFlowWeight ? kMinNewFlowWeight : (w > 1.0f ? 1.0f : w);
      f[x] = w * f[x] + (1.0f - w) * p[x];
    }
  }
}

template <bool D, int M>
float PixFlow<D, M>::computeIntensityRatio(const cv::Mat& lhs, const cv::Mat& lhsAlpha,
                                           const cv::Mat& rhs, const cv::Mat& rhsAlpha) const {
  ORV_ASSERT(lhs.size() == rhs.size());
  // Pixels transparent in either image get weight 0 and do not count.
  const cv::Mat weight = lhsAlpha.mul(rhsAlpha);
  const double lhsSum = cv::sum(lhs.mul(weight))[0];
  const double rhsSum = cv::sum(rhs.mul(weight))[0];
  // cv::sum accumulates in double; the division itself is in float.
  return static_cast<float>(lhsSum) / static_cast<float>(rhsSum);
}

template <bool D, int M>
cv::Rect PixFlow<D, M>::computeSearchBox(DirectionHint hint) const {
  const int distance = computeSearchDistance();
  const int length = distance + 1;
  // The box is distance + 1 long along the hint and odd across it: distance 5 gives length 6 and
  // thickness 2 * (9 / 8) + 1 = 3, so DIRECTION_RIGHT searches dx 0 to 5 and dy -1 to 1.
  const int thin = 2 * ((distance + 4) / 8) + 1;
  const int half = thin / 2;
  switch (hint) {
    case DIRECTION_RIGHT: return cv::Rect(0, -half, length, thin);
    case DIRECTION_DOWN: return cv::Rect(-half, 0, thin, length);
    // Left and up start at -distance so their box ends at offset 0, as right and down begin there.
    case DIRECTION_LEFT: return cv::Rect(-distance, -half, length, thin);
    case DIRECTION_UP: return cv::Rect(-half, -distance, thin, length);
    default:
      ORV_LLOG(3) << "unexpected direction " << static_cast<int>(hint);
      return cv::Rect(0, 0, 0, 0);
  }
}

template <bool D, int M>
int PixFlow<D, M>::computeSearchDistance() const {
  // A fixed search distance; computePatchError also divides by it to scale its displacement
  // penalty.
  return 5;
}

template <bool D, int M>
float PixFlow<D, M>::computePatchError(const cv::Mat& I0, const cv::Mat& alpha0, int x0, int y0,
                                       const cv::Mat& I1, const cv::Mat& alpha1, int x1,
                                       int y1) const {
  float diffSum = 0.0f, alphaSum = 0.0f;
  for (int dy = -kPatchRadius; dy <= kPatchRadius; ++dy) {
    const int p0y = y0 + dy;
    // Rows and columns of the I0 patch outside I0 are dropped while the I1 patch is clamped, so a
    // border patch sums only its inside positions.
    if (p0y < 0 || p0y >= I0.rows) continue;
    const int p1y = math_util::clamp(y1 + dy, 0, I1.rows - 1);
    for (int dx = -kPatchRadius; dx <= kPatchRadius; ++dx) {
      const int p0x = x0 + dx;
      if (p0x < 0 || p0x >= I0.cols) continue;
      const int p1x = math_util::clamp(x1 + dx, 0, I1.cols - 1);
      diffSum += std::abs(I0.at<float>(p0y, p0x) - I1.at<float>(p1y, p1x));
      alphaSum += alpha0.at<float>(p0y, p0x) * alpha1.at<float>(p1y, p1x);
    }
  }
  const float distance =
      std::sqrt(static_cast<float>((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0)));
  // Dividing by the summed alpha products normalises the difference sum (fully opaque patches
  // divide by 25, giving the mean); the factor then penalises distance, so offset (3, 4), 5 pixels
  // away, doubles the error.
  return diffSum / alphaSum * (distance / static_cast<float>(computeSearchDistance()) + 1.0f);
}

template <bool D, int M>
float PixFlow<D, M>::getPixBilinear32FExtend(const cv::Mat& image, float x, float y) {
  // A position that is not a number reads the first pixel.
  x = std::min(x > 0.0f ? x : 0.0f, static_cast<float>(image.cols - 1));
  y = std::min(y > 0.0f ? y : 0.0f, static_cast<float>(image.rows - 1));
  // x and y are non-negative here, so truncation equals floor.
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  // On the last column (row) fx (fy) is 0: the neighbour beyond the image has no weight, and the
  // edge pixel stands in for it.
  const int x1 = std::min(x0 + 1, image.cols - 1), y1 = std::min(y0 + 1, image.rows - 1);
  const float a = image.at<float>(y0, x0), b = image.at<float>(y0, x1);
  const float c = image.at<float>(y1, x0), d = image.at<float>(y1, x1);
  // Expanded bilinear form: at fx 0.25 and fy 0.5 it gives a + 0.25 (b - a) + 0.5 (c - a) + 0.125
  // (a - b - c + d).
  return a + (b - a) * fx + (c - a) * fy + (a - b - c + d) * fx * fy;
}

// Explicit instantiations matching the extern declarations in the header; these two are the only
// variants built.
template class PixFlow<false, 0>;
template class PixFlow<false, 20>;

}  // namespace optical_flow
}  // namespace surround360
