/*
 * Estimates dense flow from I0 to I1 as CV_32FC2, one (dx, dy) per pixel, at half resolution over
 * a 0.9-step pyramid walked from the last level to level 0. At the first level visited, patchMatch
 * seeds the flow by a brute-force patch search. At every level it then refines the flow with two
 * opposite raster sweeps, each followed by a median filter; the sweeps try neighbour and prior
 * vectors and take a finite-difference gradient step. Each sweep lowers errorFunction, which
 * weighs intensity and gradient mismatch against distance from a blurred copy of the flow and
 * against large shifts. With a motion mask, the caller's previous flow is scaled to each level and
 * blended in wherever the mask is zero.
 */
#include "OpticalFlow/OptFlow.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "OpticalFlow/ScalePyramid.h"
#include "OrvAssert.h"

namespace orv {

namespace {

// calc's final factor 2 undoes this half-size working scale, so the two must change together.
constexpr float kWorkScale = 0.5f;
// Patches are 5 by 5 pixels.
constexpr int kPatchRadius = 2;
// The zero shift's patch error is multiplied by this, so another shift wins the initial search
// only if its error is below 80 percent of the zero shift's.
constexpr float kZeroFlowBias = 0.8f;
// Used both to build the pyramids and, as 1/0.9, to stretch vectors when moving to the next level.
constexpr float kPyramidScale = 0.9f;
constexpr float kGradientStep = 0.5f;
constexpr float kSmoothnessWeight = 0.001f;
// Per pixel of shift, vertical motion costs ten times as much as horizontal; both are divided by
// the image width in errorFunction.
constexpr float kVerticalWeight = 0.5f;
constexpr float kHorizontalWeight = 0.05f;
// cv::medianBlur takes float images only with aperture 3 or 5.
constexpr int kMedianAperture = 5;
// Where the motion mask is zero, the blend keeps 10 percent of the new flow and 90 percent of the
// previous one.
constexpr float kStillWeight = 0.1f;

// Median filter of each flow component on its own.
void medianFilterFlow(cv::Mat& flow) {
  cv::Mat uv[2];
  cv::split(flow, uv);
  cv::medianBlur(uv[0], uv[0], kMedianAperture);
  cv::medianBlur(uv[1], uv[1], kMedianAperture);
  cv::merge(uv, 2, flow);
}

// Value of a summed-area table (CV_32F or CV_64F) at (row, col).
double tableAt(const cv::Mat& table, int row, int col) {
  return table.depth() == CV_64F ? table.at<double>(row, col) : table.at<float>(row, col);
}

// Sum of the image behind a summed-area table over rows r0..r1 and columns c0..c1.
double boxSum(const cv::Mat& table, int r0, int c0, int r1, int c1) {
  // Table entry (r, c) holds the sum over rows above r and columns left of c, so the inclusive box
  // reads r1 + 1 and c1 + 1.
  return tableAt(table, r1 + 1, c1 + 1) - tableAt(table, r0, c1 + 1) -
         tableAt(table, r1 + 1, c0) + tableAt(table, r0, c0);
}

// The indices lo..hi clamped into [0, n) as runs: the first index, the last, and how often
// each index of the run occurs (indices before 0 all read 0, those past n - 1 read n - 1).
struct ClampedRun {
  int first, last, times;
};

// Example: lo = -2, hi = 2, n = 10 gives {0,0,2} and {0,2,1}, so index 0 counts three times; lo =
// 8, hi = 12 gives {8,9,1} and {9,9,3}.
std::vector<ClampedRun> clampedRuns(int lo, int hi, int n) {
  std::vector<ClampedRun> runs;
  const int below = std::min(hi, -1) - lo + 1;
  if (below > 0) runs.push_back({0, 0, below});
  if (std::max(lo, 0) <= std::min(hi, n - 1)) runs.push_back({std::max(lo, 0), std::min(hi, n - 1), 1});
  const int above = hi - std::max(lo, n) + 1;
  if (above > 0) runs.push_back({n - 1, n - 1, above});
  return runs;
}

}  // namespace

OptFlow::OptFlow() : hint_(DIRECTION_ANY) {}
OptFlow::~OptFlow() = default;

void OptFlow::setDirectionHint(DirectionHint hint) { hint_ = hint; }

// flow is the result and, when motion is non-empty, also the previous flow on entry, which must
// then be readable at motion's size.
void OptFlow::calc(const cv::Mat& I0, const cv::Mat& I1, cv::Mat& flow, const cv::Mat& motion) {
  const int W = I0.cols, H = I0.rows;
  // Truncating: a width of 1001 works at 500.
  const cv::Size s(static_cast<int>(W * kWorkScale), static_cast<int>(H * kWorkScale));

  cv::Mat A, B;
  cv::resize(I0, A, s, 0, 0, cv::INTER_CUBIC);
  cv::resize(I1, B, s, 0, 0, cv::INTER_CUBIC);
  // Scaling by 1/255 maps the 8-bit range onto 0..1.
  A.convertTo(A, CV_32F, 1.0f / 255.0f, 0);
  B.convertTo(B, CV_32F, 1.0f / 255.0f, 0);

  const bool withMotion = !motion.empty();
  cv::Mat M, P;
  if (withMotion) {
    cv::resize(motion, M, s, 0, 0, cv::INTER_LINEAR);
    cv::resize(flow, P, s, 0, 0, cv::INTER_LINEAR);
    // Vectors shrink with the image: H = 1000 and s.height = 500 give a factor of 0.5.
    P *= static_cast<float>(s.height) / static_cast<float>(H);
  }

  cv::GaussianBlur(A, A, cv::Size(5, 5), 0.25, 0.25);
  cv::GaussianBlur(B, B, cv::Size(5, 5), 0.25, 0.25);

  const std::vector<cv::Mat> PA = buildPyramid(A);
  const std::vector<cv::Mat> PB = buildPyramid(B);
  const int n = static_cast<int>(PA.size());
  std::vector<cv::Mat> PP(n), PM(n);
  if (withMotion) {
    PP = buildPyramid(P);
    for (int i = 1; i < n; i++)
      PP[i] *= static_cast<float>(PP[i].rows) / static_cast<float>(PP[0].rows);
    PM = buildPyramid(M);
  }

  // Copied before the last step overwrites flow, because the final blend needs the previous
  // full-size flow.
  const cv::Mat prior = withMotion ? flow.clone() : cv::Mat();

  cv::Mat F;
  for (int l = n - 1; l >= 0; l--) {
    // F is empty only at the first level, which makes patchMatch seed it by search; at later
    // levels it is the upscaled flow.
    patchMatch(PA[l], PB[l], F, PP[l]);
    if (l > 0) {
      cv::resize(F, F, PA[l - 1].size(), 0, 0, cv::INTER_CUBIC);
      // Vectors scale by 1/0.9, about 1.11, as the field is enlarged to the next level.
      F *= 1.0f / kPyramidScale;
      // PM holds empty levels when no mask was given, so the blend runs only with a motion mask.
      if (!PM[l - 1].empty()) updateFlowWithMotion(F, PP[l - 1], PM[l - 1]);
    }
  }
  cv::resize(F, F, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
  // Together with the resize, this returns the vectors to input pixels.
  F *= 2.0f;
  cv::GaussianBlur(F, flow, cv::Size(3, 3), 1.0, 1.0);
  if (withMotion) updateFlowWithMotion(flow, prior, motion);
}

std::vector<cv::Mat> OptFlow::buildPyramid(const cv::Mat& image) {
  return inner::scalePyramid(image, kPyramidScale);
}

void OptFlow::patchMatch(const cv::Mat& I0, const cv::Mat& I1, cv::Mat& flow,
                         const cv::Mat& preFlow) {
  cv::Mat I0x, I0y, I1x, I1y;
  // Aperture 1 takes plain [-1 0 1] differences without smoothing, and replicated borders keep
  // edge gradients finite.
  cv::Sobel(I0, I0x, -1, 1, 0, 1, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(I0, I0y, -1, 0, 1, 1, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(I1, I1x, -1, 1, 0, 1, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(I1, I1y, -1, 0, 1, 1, 1, 0, cv::BORDER_REPLICATE);
  for (cv::Mat* g : {&I0x, &I0y, &I1x, &I1y}) cv::GaussianBlur(*g, *g, cv::Size(3, 3), 0.5, 0.5);

  // Only the first level comes with an empty flow, so only there does the brute-force search run.
  if (flow.empty()) {
    flow = cv::Mat::zeros(I0.size(), CV_32FC2);
    adjustInitialFlow(I0, I1, flow, preFlow, hint_);
  }

  cv::Mat blurredFlow;
  // Computed once, before both sweeps, so both are pulled toward the same fixed copy rather than
  // toward each other's updates.
  cv::GaussianBlur(flow, blurredFlow, cv::Size(15, 15), 8, 8);

  // The forward sweep carries good vectors rightward and downward, and the backward sweep carries
  // them back; the median filters remove isolated outliers between the sweeps.
  sweepTopLeft(I0, I1, I0x, I0y, I1x, I1y, flow, preFlow, blurredFlow);
  medianFilterFlow(flow);
  sweepBottomRight(I0, I1, I0x, I0y, I1x, I1y, flow, preFlow, blurredFlow);
  medianFilterFlow(flow);
}

void OptFlow::adjustInitialFlow(const cv::Mat& I0, const cv::Mat& I1, cv::Mat& flow,
                                const cv::Mat& /*preFlow*/, DirectionHint hint) {
  // Match the brightness of I1 to I0 for the search.
  cv::Mat sum0, sum1;
  cv::integral(I0, sum0, CV_32F);
  cv::integral(I1, sum1, CV_32F);
  // The integral's bottom-right entry is the image total, so the ratio matches I1's mean
  // brightness to I0's.
  const float ratio =
      sum0.at<float>(I0.rows, I0.cols) / sum1.at<float>(I1.rows, I1.cols);
  const cv::Mat I1s = I1 * ratio;

  const cv::Rect box = computeSearchBox(hint);
  for (int y = 0; y < I0.rows; y++) {
    cv::Point2f* out = flow.ptr<cv::Point2f>(y);
    for (int x = 0; x < I0.cols; x++) {
      float best = computePatchError(I0, x, y, I1s, x, y) * kZeroFlowBias;
      int bx = x, by = y;
      for (int dy = box.y; dy < box.y + box.height; dy++)
        for (int dx = box.x; dx < box.x + box.width; dx++) {
          const int x1 = x + dx, y1 = y + dy;
          // Shifts landing outside I1 are skipped, so border pixels search a smaller area.
          if (x1 < 0 || x1 >= I1.cols || y1 < 0 || y1 >= I1.rows) continue;
          const float e = computePatchError(I0, x, y, I1s, x1, y1);
          if (e < best) {
            best = e;
            bx = x1;
            by = y1;
          }
        }
      // The stored vector is the winning shift; if nothing beat the biased zero error, it stays
      // (0, 0).
      out[x] = cv::Point2f(static_cast<float>(bx - x), static_cast<float>(by - y));
    }
  }
}

cv::Rect OptFlow::computeSearchBox(DirectionHint hint) {
  const int d = computeSearchDistance();
  // With d = 5, t = (5 + 4) / 8 = 1, so directional boxes are 3 wide across the hinted direction.
  const int t = (d + 4) / 8;
  const int w = 2 * t + 1;
  switch (hint) {
    // For DIRECTION_RIGHT this covers dx 0..5 and dy -1..1.
    case DIRECTION_RIGHT: return cv::Rect(0, -t, d + 1, w);
    case DIRECTION_DOWN: return cv::Rect(-t, 0, w, d + 1);
    case DIRECTION_LEFT: return cv::Rect(-d, -t, d + 1, w);
    case DIRECTION_UP: return cv::Rect(-t, -d, w, d + 1);
    case DIRECTION_ANY: return cv::Rect(-d, -d, 2 * d, 2 * d);
    // An unknown hint gives an empty box, so no shift is tried and the initial flow stays zero.
    default: return cv::Rect(0, 0, 0, 0);
  }
}

int OptFlow::computeSearchDistance() { return 5; }

float OptFlow::computePatchError(const cv::Mat& I0, int x0, int y0, const cv::Mat& I1, int x1,
                                 int y1) {
  float sum = 0;
  int count = 0;
  const int maxY1 = I1.rows - 1, maxX1 = I1.cols - 1, zero = 0;
  for (int dy = -kPatchRadius; dy <= kPatchRadius; dy++) {
    const int yy0 = y0 + dy;
    // I0 pixels outside I0 are dropped from the mean, while I1 coordinates are clamped to its
    // edge, so counting follows I0 alone.
    if (yy0 < 0 || yy0 >= I0.rows) continue;
    const int yy1 = orv::clamp<int>(y1 + dy, zero, maxY1);
    const float* row0 = I0.ptr<float>(yy0);
    const float* row1 = I1.ptr<float>(yy1);
    for (int dx = -kPatchRadius; dx <= kPatchRadius; dx++) {
      const int xx0 = x0 + dx;
      if (xx0 < 0 || xx0 >= I0.cols) continue;
      const int xx1 = orv::clamp<int>(x1 + dx, zero, maxX1);
      sum += std::abs(row0[xx0] - row1[xx1]);
      count++;
    }
  }
  // The mean absolute difference grows with shift length: a shift of (3, 4) has weight 2.
  return (sum / count) * displacementWeight(x0, y0, x1, y1);
}

float OptFlow::computePatchError1(const cv::Mat& sum0, int x0, int y0, const cv::Mat& sum1,
                                  int x1, int y1, float scale) {
  ORV_ASSERT(sum0.depth() == CV_32F || sum0.depth() == CV_64F);
  ORV_ASSERT(sum1.depth() == CV_32F || sum1.depth() == CV_64F);
  const int rows0 = sum0.rows - 1, cols0 = sum0.cols - 1;
  const int rows1 = sum1.rows - 1, cols1 = sum1.cols - 1;
  // The offsets whose I0 pixel lies inside I0.
  const int dyLo = std::max(-kPatchRadius, -y0), dyHi = std::min(kPatchRadius, rows0 - 1 - y0);
  const int dxLo = std::max(-kPatchRadius, -x0), dxHi = std::min(kPatchRadius, cols0 - 1 - x0);
  const double patch0 = boxSum(sum0, y0 + dyLo, x0 + dxLo, y0 + dyHi, x0 + dxHi);
  double patch1 = 0;
  // Clamped I1 rows and columns form at most three runs each; edge pixels read repeatedly are
  // counted by multiplying their repeat counts.
  for (const ClampedRun& r : clampedRuns(y1 + dyLo, y1 + dyHi, rows1))
    for (const ClampedRun& c : clampedRuns(x1 + dxLo, x1 + dxHi, cols1))
      patch1 += r.times * c.times * boxSum(sum1, r.first, c.first, r.last, c.last);
  const int count = (dyHi - dyLo + 1) * (dxHi - dxLo + 1);
  // This compares the two patch sums, with I1's scaled by scale, rather than summing per-pixel
  // differences, so it costs a fixed number of table reads per patch.
  const float sum = static_cast<float>(std::abs(patch0 - scale * patch1));
  return (sum / count) * displacementWeight(x0, y0, x1, y1);
}

float OptFlow::displacementWeight(int x0, int y0, int x1, int y1) {
  const float dist = static_cast<float>(
      std::sqrt(static_cast<double>((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0))));
  // Weight 1 at zero shift, rising by 1 for each 5 pixels of distance.
  return dist / computeSearchDistance() + 1;
}

float OptFlow::computeIntensityRatio(const cv::Mat& lhs, const cv::Mat& rhs) {
  ORV_ASSERT(lhs.size() == rhs.size());
  const float sum0 = static_cast<float>(cv::sum(lhs)[0]);
  const float sum1 = static_cast<float>(cv::sum(rhs)[0]);
  // Both sums are written to standard output on every call.
  std::cout << sum0 << ", sum 1:" << sum1 << std::endl;
  return sum0 / sum1;
}

void OptFlow::sweepTopLeft(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& I0x,
                           const cv::Mat& I0y, const cv::Mat& I1x, const cv::Mat& I1y,
                           cv::Mat& flow, const cv::Mat& preFlow, const cv::Mat& blurredFlow) {
  const bool hasPre = !preFlow.empty();
  for (int y = 0; y < flow.rows; y++)
    for (int x = 0; x < flow.cols; x++) {
      // err is the error of the current vector, and propose lowers it in place whenever a
      // candidate wins, so the gradient below starts from the vector actually kept.
      float err = errorFunction(I0, I1, I0x, I0y, I1x, I1y, x, y,
                                blurredFlow.at<cv::Point2f>(y, x), flow.at<cv::Point2f>(y, x));
      auto propose = [&](const cv::Point2f& candidate) {
        proposeFlowUpdate(I0, I1, I0x, I0y, I1x, I1y, flow, blurredFlow, err, x, y, candidate);
      };
      if (hasPre) propose(preFlow.at<cv::Point2f>(y, x));
      if (x > 0) {
        // The left and upper neighbours were already updated in this pass, so improvements spread
        // along the raster order.
        propose(flow.at<cv::Point2f>(y, x - 1));
        if (hasPre) propose(preFlow.at<cv::Point2f>(y, x - 1));
      }
      if (y > 0) {
        propose(flow.at<cv::Point2f>(y - 1, x));
        if (hasPre) propose(preFlow.at<cv::Point2f>(y - 1, x));
      }
      // The gradient step is applied whatever its effect on the error.
      flow.at<cv::Point2f>(y, x) -=
          kGradientStep * errorGradient(I0, I1, I0x, I0y, I1x, I1y, x, y, flow, blurredFlow, err);
    }
}

void OptFlow::sweepBottomRight(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& I0x,
                               const cv::Mat& I0y, const cv::Mat& I1x, const cv::Mat& I1y,
                               cv::Mat& flow, const cv::Mat& preFlow,
                               const cv::Mat& blurredFlow) {
  const bool hasPre = !preFlow.empty();
  for (int y = flow.rows - 1; y >= 0; y--)
    for (int x = flow.cols - 1; x >= 0; x--) {
      float err = errorFunction(I0, I1, I0x, I0y, I1x, I1y, x, y,
                                blurredFlow.at<cv::Point2f>(y, x), flow.at<cv::Point2f>(y, x));
      auto propose = [&](const cv::Point2f& candidate) {
        proposeFlowUpdate(I0, I1, I0x, I0y, I1x, I1y, flow, blurredFlow, err, x, y, candidate);
      };
      if (hasPre) propose(preFlow.at<cv::Point2f>(y, x));
      if (x < flow.cols - 1) {
        propose(flow.at<cv::Point2f>(y, x + 1));
        if (hasPre) propose(preFlow.at<cv::Point2f>(y, x + 1));
      }
      if (y < flow.rows - 1) {
        propose(flow.at<cv::Point2f>(y + 1, x));
        if (hasPre) propose(preFlow.at<cv::Point2f>(y + 1, x));
      }
      flow.at<cv::Point2f>(y, x) -=
          kGradientStep * errorGradient(I0, I1, I0x, I0y, I1x, I1y, x, y, flow, blurredFlow, err);
    }
}

void OptFlow::sweep(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& I0x, const cv::Mat& I0y,
                    const cv::Mat& I1x, const cv::Mat& I1y, cv::Mat& flow,
                    const cv::Mat& preFlow, const cv::Mat& blurredFlow) {
  // Errors for every pixel are computed once from the incoming flow before any update, and each is
  // then lowered in place as candidates win.
  cv::Mat err(flow.size(), CV_32FC1);
  for (int y = 0; y < flow.rows; y++)
    for (int x = 0; x < flow.cols; x++)
      err.at<float>(y, x) =
          errorFunction(I0, I1, I0x, I0y, I1x, I1y, x, y, blurredFlow.at<cv::Point2f>(y, x),
                        flow.at<cv::Point2f>(y, x));
  const int r = 3, maxY = flow.rows - 1, maxX = flow.cols - 1, zero = 0;
  for (int y = 0; y < flow.rows; y++)
    for (int x = 0; x < flow.cols; x++) {
      float& e = err.at<float>(y, x);
      if (!preFlow.empty())
        proposeFlowUpdate(I0, I1, I0x, I0y, I1x, I1y, flow, blurredFlow, e, x, y,
                          preFlow.at<cv::Point2f>(y, x));
      // Tries all 49 vectors of the 7 by 7 neighbourhood, clamped at the image edges.
      for (int dy = -r; dy <= r; dy++)
        for (int dx = -r; dx <= r; dx++) {
          const cv::Point2f candidate = flow.at<cv::Point2f>(orv::clamp<int>(y + dy, zero, maxY),
                                                             orv::clamp<int>(x + dx, zero, maxX));
          proposeFlowUpdate(I0, I1, I0x, I0y, I1x, I1y, flow, blurredFlow, e, x, y, candidate);
        }
    }
}

float OptFlow::errorFunction(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& I0x,
                             const cv::Mat& I0y, const cv::Mat& I1x, const cv::Mat& I1y, int x,
                             int y, const cv::Point_<float>& blurredFlow,
                             const cv::Point_<float>& flowDir) {
  const float x1 = x + flowDir.x, y1 = y + flowDir.y;
  const float i0 = I0.at<float>(y, x), gx0 = I0x.at<float>(y, x), gy0 = I0y.at<float>(y, x);
  float i1, gx1, gy1;
  slerpFloat(I1, x1, y1, i1);
  slerpFloat(I1x, x1, y1, gx1);
  slerpFloat(I1y, x1, y1, gy1);
  const float di = i0 - i1, dgx = gx0 - gx1, dgy = gy0 - gy1;
  const cv::Point_<float> d = blurredFlow - flowDir;
  const float cols = static_cast<float>(I0x.cols);
  // With 100 columns, a flow of (10, 2) adds 0.05·10/100 = 0.005 and 0.5·2/100 = 0.01 on top of
  // the matching and smoothness terms.
  return std::sqrt(di * di + dgx * dgx + dgy * dgy) +
         kSmoothnessWeight * std::sqrt(d.x * d.x + d.y * d.y) +
         kVerticalWeight * std::abs(flowDir.y) / cols +
         kHorizontalWeight * std::abs(flowDir.x) / cols;
}

void OptFlow::proposeFlowUpdate(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& I0x,
                                const cv::Mat& I0y, const cv::Mat& I1x, const cv::Mat& I1y,
                                cv::Mat& flow, const cv::Mat& blurredFlow, float& currErr, int x,
                                int y, const cv::Point_<float>& flowDir) {
  const float e = errorFunction(I0, I1, I0x, I0y, I1x, I1y, x, y,
                                blurredFlow.at<cv::Point2f>(y, x), flowDir);
  // A candidate must be strictly better, so ties keep the current vector.
  if (e < currErr) {
    flow.at<cv::Point2f>(y, x) = flowDir;
    currErr = e;
  }
}

cv::Point_<float> OptFlow::errorGradient(const cv::Mat& I0, const cv::Mat& I1,
                                         const cv::Mat& I0x, const cv::Mat& I0y,
                                         const cv::Mat& I1x, const cv::Mat& I1y, int x, int y,
                                         const cv::Mat& flow, const cv::Mat& blurredFlow,
                                         float currErr) {
  static const cv::Point_<float> dx(0.001f, 0.0f);
  static const cv::Point_<float> dy(0.0f, 0.001f);
  const cv::Point_<float> f = flow.at<cv::Point2f>(y, x);
  const cv::Point_<float> b = blurredFlow.at<cv::Point2f>(y, x);
  const float ex = errorFunction(I0, I1, I0x, I0y, I1x, I1y, x, y, b, f + dx);
  const float ey = errorFunction(I0, I1, I0x, I0y, I1x, I1y, x, y, b, f + dy);
  // Forward differences with a 0.001 step, taken from currErr, which the caller must pass as the
  // error at the current vector.
  return cv::Point_<float>((ex - currErr) / dx.x, (ey - currErr) / dy.y);
}

void OptFlow::updateFlowWithMotion(cv::Mat& flow, const cv::Mat& preFlow, const cv::Mat& motion) {
  for (int y = 0; y < flow.rows; y++) {
    cv::Point2f* f = flow.ptr<cv::Point2f>(y);
    const cv::Point2f* p = preFlow.ptr<cv::Point2f>(y);
    const uchar* m = motion.ptr<uchar>(y);
    for (int x = 0; x < flow.cols; x++) {
      // A non-zero mask keeps the new flow; at zero, a new (4, 0) against a previous (0, 0)
      // becomes (0.4, 0).
      const float w = m[x] ? 1.0f : kStillWeight;
      f[x] = w * f[x] + (1.0f - w) * p[x];
    }
  }
}

template <typename T>
void OptFlow::slerpFloat(const cv::Mat& image, float x, float y, T& value) {
  // Bilinear interpolation. Coordinates are clamped into the image first, so points outside read
  // the edge; at the last row or column, x1 or y1 equals x0 or y0 and the weights still sum to 1.
  x = std::min(std::max(x, 0.0f), static_cast<float>(image.cols - 1));
  y = std::min(std::max(y, 0.0f), static_cast<float>(image.rows - 1));
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const int x1 = std::min(x0 + 1, image.cols - 1), y1 = std::min(y0 + 1, image.rows - 1);
  // ax is the weight of column x0: x = 2.25 gives x0 = 2 and ax = 0.75.
  const float ax = 1 - x + x0, ay = 1 - y + y0;
  const T* r0 = image.ptr<T>(y0);
  const T* r1 = image.ptr<T>(y1);
  value = r0[x0] * ax * ay + r0[x1] * (ay - ax * ay) + r1[x0] * (ax - ax * ay) +
          r1[x1] * (1 - ax - ay + ax * ay);
}

template void OptFlow::slerpFloat<float>(const cv::Mat&, float, float, float&);

}  // namespace orv
