// GPU patch-match pieces against a plain sequential CPU reading of their rules (patch error,
// bilinear sampling, the flow error and its gradient, propose-and-descend along lines), and
// against OpenCV's sum and median filter.

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "Cuda/OpticalFlow/CudaOptFlowCu.h"
#include "FlowTestUtil.h"
#include "kernels.h"

namespace orv {
namespace {

using optflow_cuda_test::down;
using optflow_cuda_test::maxAbsDiff;
using optflow_cuda_test::printed;
using optflow_cuda_test::randomImage;
using optflow_cuda_test::up;

// ---- The rules, read sequentially on the CPU ------------------------------------------------

float patchError(const cv::Mat& I0, const cv::Mat& I1, int x0, int y0, int x1, int y1) {
  // Mean absolute difference over the 5 by 5 window around (x0, y0). Window pixels outside I0 are
  // skipped, while their partners in I1 are clamped to its edge.
  float sum = 0;
  int count = 0;
  for (int dy = -2; dy <= 2; ++dy) {
    if (y0 + dy < 0 || y0 + dy >= I0.rows) continue;
    const int yy = std::min(std::max(y1 + dy, 0), I1.rows - 1);
    for (int dx = -2; dx <= 2; ++dx) {
      if (x0 + dx < 0 || x0 + dx >= I0.cols) continue;
      const int xx = std::min(std::max(x1 + dx, 0), I1.cols - 1);
      sum += std::fabs(I0.at<float>(y0 + dy, x0 + dx) - I1.at<float>(yy, xx));
      ++count;
    }
  }
  // The error grows by a fifth per pixel of offset length: an offset of (3, 4) has length 5 and
  // doubles the mean.
  const float dist = static_cast<float>(std::sqrt(static_cast<double>((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0))));
  // count is never zero while (x0, y0) lies in I0, since the centre pixel always counts.
  return (sum / count) * (dist / 5 + 1);
}

// Bilinear sample of channel c, clamped to the image.
float slerp(const cv::Mat& img, float x, float y, int c = 0) {
  // The position is clamped before splitting, so at the last column x0 = cols - 1 and x1 is held
  // at the same column.
  x = std::min(std::max(x, 0.f), static_cast<float>(img.cols - 1));
  y = std::min(std::max(y, 0.f), static_cast<float>(img.rows - 1));
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const int x1 = std::min(x0 + 1, img.cols - 1), y1 = std::min(y0 + 1, img.rows - 1);
  // ax and ay are the weights of the left and top samples, one minus the fraction: at x = 2.25, x0
  // = 2 and ax = 0.75.
  const float ax = 1 - x + x0, ay = 1 - y + y0;
  auto at = [&](int r, int k) { return img.ptr<float>(r)[k * img.channels() + c]; };
  // The four weights, written out, are ax * ay, (1 - ax) * ay, ax * (1 - ay) and (1 - ax) * (1 -
  // ay), which always sum to 1.
  return at(y0, x0) * ax * ay + at(y0, x1) * (ay - ax * ay) + at(y1, x0) * (ax - ax * ay) +
         at(y1, x1) * (1 - ax - ay + ax * ay);
}

// One pyramid level: two intensity images and their two-channel x/y gradients, as built by
// gradients().
struct Level {
  cv::Mat I0, I1, G0, G1;  // CV_32FC1, CV_32FC1, CV_32FC2, CV_32FC2
};

// The error of flow f at (x, y) sums three terms. First, the Euclidean distance over intensity and
// both gradient channels, sampled bilinearly at the unrounded target. Second, 0.001 times the
// distance from the prior b. Third, penalties of 0.5 |fy| / cols and 0.05 |fx| / cols, so vertical
// flow costs ten times as much as horizontal flow.
float flowError(const Level& L, int x, int y, cv::Vec2f f, cv::Vec2f b) {
  const float x1 = x + f[0], y1 = y + f[1];
  const float di = L.I0.at<float>(y, x) - slerp(L.I1, x1, y1);
  const cv::Vec2f g0 = L.G0.at<cv::Vec2f>(y, x);
  const float dgx = g0[0] - slerp(L.G1, x1, y1, 0), dgy = g0[1] - slerp(L.G1, x1, y1, 1);
  const float cols = static_cast<float>(L.G0.cols);
  const cv::Vec2f d = b - f;
  return std::sqrt(di * di + dgx * dgx + dgy * dgy) + 0.001f * std::sqrt(d[0] * d[0] + d[1] * d[1]) +
         0.5f * std::fabs(f[1]) / cols + 0.05f * std::fabs(f[0]) / cols;
}

// Proposes the candidates in order, then takes one gradient step of 0.5.
cv::Vec2f proposeAndDescend(const Level& L, int x, int y, cv::Vec2f f, cv::Vec2f b,
                            const std::vector<cv::Vec2f>& candidates) {
  // A candidate replaces the current flow only on a strictly lower error, so ties keep the earlier
  // value and candidate order matters.
  float err = flowError(L, x, y, f, b);
  for (const cv::Vec2f& c : candidates) {
    const float e = flowError(L, x, y, c, b);
    if (e < err) {
      err = e;
      f = c;
    }
  }
  // Forward differences with a step of 0.001. The flow then moves half the estimated gradient: if
  // ex - err = 0.0004, the x slope is 0.4 and x drops by 0.2.
  const float ex = flowError(L, x, y, f + cv::Vec2f(0.001f, 0), b);
  const float ey = flowError(L, x, y, f + cv::Vec2f(0, 0.001f), b);
  return f - 0.5f * cv::Vec2f((ex - err) / 0.001f, (ey - err) / 0.001f);
}

// kDown walks each column top to bottom, kUp bottom to top, kRight walks each row left to right,
// and kLeft right to left.
enum Direction { kDown, kUp, kRight, kLeft };

// Every pixel in walking order, each seeing what its predecessor on the line wrote.
cv::Mat lineSweep(const Level& L, cv::Mat flow, const cv::Mat& pre, const cv::Mat& blurred, Direction d) {
  // Cloned so the caller's flow is untouched, while writes made here are seen by later pixels on
  // the same line.
  flow = flow.clone();
  const int rows = L.G0.rows, cols = L.G0.cols;
  const bool vertical = d == kDown || d == kUp, forward = d == kDown || d == kRight;
  const int lines = vertical ? cols : rows, length = vertical ? rows : cols;
  for (int line = 0; line < lines; ++line)
    for (int s = 0; s < length; ++s) {
      const int i = forward ? s : length - 1 - s;
      const int x = vertical ? line : i, y = vertical ? i : line;
      // The predecessor is the previously visited pixel: above for kDown, below for kUp, left for
      // kRight, right for kLeft. It is read only when s > 0, so it always lies inside the image.
      const int nx = vertical ? x : (forward ? x - 1 : x + 1), ny = vertical ? (forward ? y - 1 : y + 1) : y;
      std::vector<cv::Vec2f> candidates;
      // Candidate order is pre at the pixel, then the predecessor's freshly written flow, then pre
      // at the predecessor. The first pixel of a line gets only pre, or no candidates at all
      // without it.
      if (!pre.empty()) candidates.push_back(pre.at<cv::Vec2f>(y, x));
      if (s > 0) {
        candidates.push_back(flow.at<cv::Vec2f>(ny, nx));
        if (!pre.empty()) candidates.push_back(pre.at<cv::Vec2f>(ny, nx));
      }
      flow.at<cv::Vec2f>(y, x) =
          proposeAndDescend(L, x, y, flow.at<cv::Vec2f>(y, x), blurred.at<cv::Vec2f>(y, x), candidates);
    }
  return flow;
}

// All pixels from one snapshot: neighbours `step` pixels along the row (or the column), clamped.
cv::Mat parallelSubPass(const Level& L, const cv::Mat& snapshot, const cv::Mat& pre, const cv::Mat& blurred,
                        bool alongRow, int step) {
  // Every pixel reads only the snapshot, so the order of visits inside one sub-pass cannot change
  // the result.
  cv::Mat out = snapshot.clone();
  for (int y = 0; y < snapshot.rows; ++y)
    for (int x = 0; x < snapshot.cols; ++x) {
      std::vector<cv::Vec2f> candidates;
      if (!pre.empty()) candidates.push_back(pre.at<cv::Vec2f>(y, x));
      for (int k : {-step, step}) {
        // Neighbours step pixels before and after are clamped, so at a border the neighbour may be
        // the pixel itself or the edge pixel: x = 0 with step 4 proposes columns 0 and 4.
        const int cx = alongRow ? std::min(std::max(x + k, 0), snapshot.cols - 1) : x;
        const int cy = alongRow ? y : std::min(std::max(y + k, 0), snapshot.rows - 1);
        candidates.push_back(snapshot.at<cv::Vec2f>(cy, cx));
      }
      out.at<cv::Vec2f>(y, x) =
          proposeAndDescend(L, x, y, snapshot.at<cv::Vec2f>(y, x), blurred.at<cv::Vec2f>(y, x), candidates);
    }
  return out;
}

// A whole pass: sub-passes with the given steps, in order.
cv::Mat parallelPass(const Level& L, cv::Mat flow, const cv::Mat& pre, const cv::Mat& blurred, bool alongRow,
                     std::initializer_list<int> steps) {
  // Each sub-pass's output becomes the next one's snapshot.
  for (int step : steps) flow = parallelSubPass(L, flow, pre, blurred, alongRow, step);
  return flow;
}

// ---- Fixtures -------------------------------------------------------------------------------

cv::Mat smoothImage(cv::Size size, uint64 seed) {
  // Random values in 0 to 1, smoothed with a 5 by 5 Gaussian of sigma 1.
  cv::Mat m = randomImage(size.height, size.width, CV_32FC1, seed, 0, 1);
  cv::GaussianBlur(m, m, cv::Size(5, 5), 1.0);
  return m;
}

// The same aperture-1, replicated-border gradients that sobelXY is checked against, packed as x
// then y.
cv::Mat gradients(const cv::Mat& img) {
  cv::Mat gx, gy, g;
  cv::Sobel(img, gx, CV_32F, 1, 0, 1, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(img, gy, CV_32F, 0, 1, 1, 1, 0, cv::BORDER_REPLICATE);
  cv::merge(std::vector<cv::Mat>{gx, gy}, g);
  return g;
}

// I1 is I0 moved by (2, -1) with some noise.
Level makeLevel(cv::Size size) {
  Level L;
  L.I0 = smoothImage(size, 1);
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2, 0, 1, -1);
  cv::warpAffine(L.I0, L.I1, shift, size, cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
  // Noise of up to 0.02 on top of the shifted image.
  L.I1 += randomImage(size.height, size.width, CV_32FC1, 2, 0, 0.02);
  L.G0 = gradients(L.I0);
  L.G1 = gradients(L.I1);
  return L;
}

// Device copies of a Level's four images, uploaded once and shared by the calls of a test.
struct GpuLevel {
  gpu::GpuMat I0, I1, G0, G1;
  explicit GpuLevel(const Level& L) : I0(up(L.I0)), I1(up(L.I1)), G0(up(L.G0)), G1(up(L.G1)) {}
};

// ---- Tests ----------------------------------------------------------------------------------

TEST(CudaPatchMatch, SumAddsRowsThenTheirTotals) {
  for (const cv::Size size : {cv::Size(37, 1), cv::Size(1, 23), cv::Size(45, 33)}) {
    const cv::Mat img = randomImage(size.height, size.width, CV_32FC1, 3, 0, 1);
    // Each row is summed first, then the row totals, all in float. The GPU must reproduce exactly
    // this order, and must come within 1e-3 of OpenCV's sum.
    float rows = 0;
    for (int y = 0; y < img.rows; ++y) {
      float r = 0;
      for (int x = 0; x < img.cols; ++x) r += img.at<float>(y, x);
      rows += r;
    }
    EXPECT_EQ(cuda_optflow::sum(up(img)), rows) << size;
    EXPECT_NEAR(cuda_optflow::sum(up(img)), cv::sum(img)[0], 1e-3) << size;
  }
}

TEST(CudaPatchMatch, InitialFlowIsTheBestOffsetOfTheSearchBoxAndScalesI1InPlace) {
  const cv::Size size(26, 19);
  const cv::Mat I0 = smoothImage(size, 5);
  // I1: I0 moved by (3, -2) and half as bright, so pixels of I0 move by (3, -2).
  cv::Mat I1;
  cv::warpAffine(I0, I1, cv::Mat((cv::Mat_<double>(2, 3) << 1, 0, 3, 0, 1, -2)), size, cv::INTER_NEAREST,
                 cv::BORDER_REFLECT_101);
  I1 *= 0.5;
  for (const cv::Rect box : {cv::Rect(-5, -5, 10, 10), cv::Rect(0, -1, 6, 3), cv::Rect(0, 0, 0, 0)}) {
    // g1 is re-uploaded for every box because adjustInitialFlow rescales it in place.
    gpu::GpuMat g1 = up(I1);
    gpu::GpuMat flow(size, CV_32FC2, cv::Scalar::all(0));
    // The ratio is taken from the unscaled g1 before the call; afterwards g1 must equal I1 times
    // it exactly.
    const float ratio = cuda_optflow::sum(up(I0)) / cuda_optflow::sum(g1);
    cuda_optflow::adjustInitialFlow(up(I0), g1, flow, gpu::GpuMat(), box);
    const cv::Mat scaled = I1 * ratio;
    EXPECT_EQ(maxAbsDiff(down(g1), scaled), 0) << box;

    cv::Mat expected(size, CV_32FC2);
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x) {
        // Staying put is discounted by 0.8, so another offset wins only with an error below 80% of
        // the zero offset's.
        float best = patchError(I0, scaled, x, y, x, y) * 0.8f;
        int bx = x, by = y;
        for (int dy = box.y; dy < box.y + box.height; ++dy)
          for (int dx = box.x; dx < box.x + box.width; ++dx) {
            // Offsets whose target leaves the image are skipped, not clamped.
            if (x + dx < 0 || x + dx >= size.width || y + dy < 0 || y + dy >= size.height) continue;
            const float e = patchError(I0, scaled, x, y, x + dx, y + dy);
            // Strict comparison: among equal errors the first offset in row-then-column order of
            // the box wins.
            if (e < best) best = e, bx = x + dx, by = y + dy;
          }
        expected.at<cv::Vec2f>(y, x) = cv::Vec2f(bx - x, by - y);
      }
    const cv::Mat got = down(flow);
    EXPECT_EQ(maxAbsDiff(got, expected), 0) << box;
    if (box.width == 10) {
      // Away from the borders the search finds the motion itself.
      EXPECT_EQ(got.at<cv::Vec2f>(9, 10), cv::Vec2f(3, -2));
    }
    if (box.width == 0) {
      // The empty box proposes nothing, so every pixel keeps the zero flow.
      EXPECT_EQ(cv::countNonZero(got.reshape(1)), 0);
    }
  }
}

TEST(CudaPatchMatch, InitialSearchWithAPreviousFlowAlsoTriesItRounded) {
  // I1 is I0 moved by (7, 3), beyond the search box; the previous flow (6.8, 3.3) rounds to it.
  const cv::Size size(30, 22);
  const cv::Mat I0 = smoothImage(size, 6);
  cv::Mat I1;
  cv::warpAffine(I0, I1, cv::Mat((cv::Mat_<double>(2, 3) << 1, 0, 7, 0, 1, 3)), size, cv::INTER_NEAREST,
                 cv::BORDER_REFLECT_101);
  cv::Mat pre(size, CV_32FC2, cv::Scalar(6.8, 3.3));
  pre.at<cv::Vec2f>(11, 12) = cv::Vec2f(std::nanf(""), 0);  // no target: only the box is searched
  pre.at<cv::Vec2f>(12, 12) = cv::Vec2f(-40, 0);            // outside I1: skipped
  const cv::Rect box(-5, -5, 10, 10);
  gpu::GpuMat flow(size, CV_32FC2, cv::Scalar::all(0));
  optflow_cuda_test::estimateFlowWithPreFlow(up(I0), up(I1), flow, up(pre), box);
  const cv::Mat got = down(flow);

  cv::Mat expected(size, CV_32FC2);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      float best = patchError(I0, I1, x, y, x, y) * 0.8f;
      int bx = x, by = y;
      auto propose = [&](int x1, int y1) {
        if (x1 < 0 || x1 >= size.width || y1 < 0 || y1 >= size.height) return;
        const float e = patchError(I0, I1, x, y, x1, y1);
        if (e < best) best = e, bx = x1, by = y1;
      };
      const cv::Vec2f p = pre.at<cv::Vec2f>(y, x);
      // The previous flow, rounded with lround so that (6.8, 3.3) becomes (7, 3), is proposed
      // before the box offsets, and only a strictly better box offset can replace it.
      if (!std::isnan(p[0])) propose(x + static_cast<int>(std::lround(p[0])), y + static_cast<int>(std::lround(p[1])));
      for (int dy = box.y; dy < box.br().y; ++dy)
        for (int dx = box.x; dx < box.br().x; ++dx) propose(x + dx, y + dy);
      expected.at<cv::Vec2f>(y, x) = cv::Vec2f(bx - x, by - y);
    }
  EXPECT_EQ(maxAbsDiff(got, expected), 0);
  // Away from the borders the previous flow's offset wins; where it has no target, it cannot.
  EXPECT_EQ(got.at<cv::Vec2f>(8, 10), cv::Vec2f(7, 3));
  EXPECT_NE(got.at<cv::Vec2f>(11, 12), cv::Vec2f(7, 3));
  EXPECT_NE(got.at<cv::Vec2f>(12, 12), cv::Vec2f(7, 3));
}

// An all-zero second image has a brightness sum of zero.
TEST(CudaPatchMatch, InitialFlowAgainstADarkSecondImageKeepsItAndStaysZero) {
  const cv::Mat I0 = smoothImage(cv::Size(12, 10), 7);
  gpu::GpuMat g1(I0.size(), CV_32FC1, cv::Scalar::all(0));
  gpu::GpuMat flow(I0.size(), CV_32FC2, cv::Scalar::all(0));
  cuda_optflow::adjustInitialFlow(up(I0), g1, flow, gpu::GpuMat(), cv::Rect(-5, -5, 10, 10));
  const cv::Mat i1 = down(g1);
  // A NaN compares unequal to 0, so any NaN left in the image would be counted here.
  EXPECT_EQ(cv::countNonZero(i1 != 0), 0);  // no NaNs left behind
  EXPECT_EQ(cv::countNonZero(down(flow).reshape(1)), 0);
}

TEST(CudaPatchMatch, MedianBlurIsOpenCvsWithEdgePixelsRepeated) {
  // OpenCV's float median filter takes only sizes 3 and 5; both are checked for 8-bit, one-channel
  // float and two-channel float images.
  for (int ksize : {3, 5}) {
    const cv::Mat u = randomImage(21, 30, CV_8UC1, 9);
    const cv::Mat f = randomImage(17, 23, CV_32FC1, 10, -1, 1);
    const cv::Mat f2 = randomImage(15, 19, CV_32FC2, 11, -3, 3);
    gpu::GpuMat du, df, df2;
    gpu::Stream stream;
    cuda_optflow::medianBlur(up(u), du, ksize, stream);
    stream.waitForCompletion();
    cuda_optflow::medianBlur(up(f), df, ksize, gpu::Stream::Null());
    cuda_optflow::medianBlur(up(f2), df2, ksize, gpu::Stream::Null());
    cv::Mat eu, ef;
    cv::medianBlur(u, eu, ksize);
    cv::medianBlur(f, ef, ksize);
    EXPECT_EQ(maxAbsDiff(down(du), eu), 0) << ksize;
    EXPECT_EQ(maxAbsDiff(down(df), ef), 0) << ksize;
    std::vector<cv::Mat> parts;
    cv::split(f2, parts);
    // Each two-channel reference is filtered channel by channel, from a clone so the filter never
    // reads its own output.
    for (cv::Mat& p : parts) cv::medianBlur(p.clone(), p, ksize);
    cv::Mat e2;
    cv::merge(parts, e2);
    EXPECT_EQ(maxAbsDiff(down(df2), e2), 0) << ksize;
  }
  // Other types: the output is made and left alone.
  gpu::GpuMat d16;
  // For a 16-bit image only the output's size and type are checked.
  cuda_optflow::medianBlur(up(randomImage(6, 7, CV_16UC1, 12)), d16, 5, gpu::Stream::Null());
  EXPECT_EQ(d16.size(), cv::Size(7, 6));
  EXPECT_EQ(d16.type(), CV_16UC1);
}

// Each of the four directional sweeps, with and without a previous flow, must match lineSweep
// within 1e-4. The prior is the start flow's 15-tap Gaussian of sigma 8.
TEST(CudaPatchMatch, DirectionalSweepsFollowTheSequentialRuleAlongEachLine) {
  const cv::Size size(21, 14);
  const Level L = makeLevel(size);
  const GpuLevel G(L);
  const cv::Mat flow = randomImage(size.height, size.width, CV_32FC2, 13, -2.5, 2.5);
  cv::Mat blurred;
  cv::GaussianBlur(flow, blurred, cv::Size(15, 15), 8);
  const cv::Mat pre = randomImage(size.height, size.width, CV_32FC2, 14, -2.5, 2.5);
  using Sweep = void (*)(const gpu::GpuMat&, const gpu::GpuMat&, const gpu::GpuMat&, const gpu::GpuMat&,
                         gpu::GpuMat&, const gpu::GpuMat&, const gpu::GpuMat&);
  const struct {
    Sweep sweep;
    Direction direction;
  } sweeps[] = {{cuda_optflow::sweep2DownFlowXY, kDown},
                {cuda_optflow::sweep2UpFlowXY, kUp},
                {cuda_optflow::sweep2RightFlowXY, kRight},
                {cuda_optflow::sweep2LeftFlowXY, kLeft}};
  for (const auto& s : sweeps)
    for (const bool withPre : {false, true}) {
      const cv::Mat p = withPre ? pre : cv::Mat();
      gpu::GpuMat g = up(flow);
      // An empty GpuMat means no previous flow, matching the empty cv::Mat that drops the pre
      // candidates in lineSweep.
      s.sweep(G.I0, G.I1, G.G0, G.G1, g, withPre ? up(pre) : gpu::GpuMat(), up(blurred));
      const cv::Mat expected = lineSweep(L, flow, p, blurred, s.direction);
      EXPECT_LE(maxAbsDiff(down(g), expected), 1e-4) << s.direction << " " << withPre;
      // The sweep changed something: the check above is not comparing two copies of the input.
      EXPECT_GT(maxAbsDiff(expected, flow), 1e-2);
    }
}

TEST(CudaPatchMatch, ParallelSweepsJumpFloodFromSnapshots) {
  // 19 columns: steps 1, 2, 4, 8, 16 along the rows; 16 rows: steps 1, 2, 4, 8 down the columns.
  const cv::Size size(19, 16);
  const Level L = makeLevel(size);
  const GpuLevel G(L);
  const cv::Mat flow = randomImage(size.height, size.width, CV_32FC2, 15, -2.5, 2.5);
  cv::Mat blurred;
  cv::GaussianBlur(flow, blurred, cv::Size(15, 15), 8);
  const cv::Mat pre = randomImage(size.height, size.width, CV_32FC2, 16, -2.5, 2.5);
  for (const bool withPre : {false, true}) {
    const cv::Mat p = withPre ? pre : cv::Mat();
    const gpu::GpuMat gp = withPre ? up(pre) : gpu::GpuMat();
    // Both CPU expectations start from the same input flow; sweepFlowXY must equal the Y pass
    // applied to expectedX.
    const cv::Mat expectedX = parallelPass(L, flow, p, blurred, true, {1, 2, 4, 8, 16});
    const cv::Mat expectedY = parallelPass(L, flow, p, blurred, false, {1, 2, 4, 8});
    gpu::GpuMat g = up(flow);
    cuda_optflow::sweepFlowXY(G.I0, G.I1, G.G0, G.G1, g, gp, up(blurred));
    EXPECT_LE(maxAbsDiff(down(g), parallelPass(L, expectedX, p, blurred, false, {1, 2, 4, 8})), 1e-4) << withPre;

    // Separate copies, so the X and Y sweeps each start from the original flow.
    gpu::GpuMat gx = up(flow), gy = up(flow);
    cuda_optflow::sweepFlowX(G.I0, G.I1, G.G0, G.G1, gx, gp, up(blurred));
    cuda_optflow::sweepFlowY(G.I0, G.I1, G.G0, G.G1, gy, gp, up(blurred));
    EXPECT_LE(maxAbsDiff(down(gx), expectedX), 1e-4) << withPre;
    EXPECT_LE(maxAbsDiff(down(gy), expectedY), 1e-4) << withPre;
  }
  // Lines of one and two pixels take a single sub-pass of step 1.
  for (const cv::Size small : {cv::Size(2, 1), cv::Size(1, 2)}) {
    const Level S = makeLevel(small);
    const GpuLevel GS(S);
    const cv::Mat f = randomImage(small.height, small.width, CV_32FC2, 17, -1, 1);
    gpu::GpuMat g = up(f);
    // Here the prior is the start flow itself.
    cuda_optflow::sweepFlowXY(GS.I0, GS.I1, GS.G0, GS.G1, g, gpu::GpuMat(), up(f));
    const cv::Mat expected = parallelPass(S, parallelPass(S, f, cv::Mat(), f, true, {1}), cv::Mat(), f, false, {1});
    EXPECT_LE(maxAbsDiff(down(g), expected), 1e-4) << small;
  }
}

TEST(CudaPatchMatch, ParallelSweepCarriesAFlowAlongAWholeLineInOnePass) {
  // I1 is I0 moved by (2, -1). Only the first column starts with the true flow, everything else
  // at zero: the X pass carries it to the far end of every row, where a pass reaching one pixel
  // per sub-pass would leave most of the row untouched.
  const cv::Size size(64, 12);
  const Level L = makeLevel(size);
  const GpuLevel G(L);
  cv::Mat flow(size, CV_32FC2, cv::Scalar(0, 0));
  flow.col(0).setTo(cv::Scalar(2, -1));
  gpu::GpuMat g = up(flow);
  // The prior is all zero, pulling with weight 0.001 towards zero flow.
  cuda_optflow::sweepFlowX(G.I0, G.I1, G.G0, G.G1, g, gpu::GpuMat(), gpu::GpuMat(size, CV_32FC2, cv::Scalar::all(0)));
  const cv::Mat got = down(g);
  // Four columns and two rows on each side are left out of the mean; channel 0 is x and channel 1
  // is y.
  const cv::Rect inner(4, 2, size.width - 8, size.height - 4);
  cv::Mat diff;
  cv::absdiff(got(inner), cv::Scalar(2, -1), diff);
  EXPECT_LT(cv::mean(diff)[0], 0.3);
  EXPECT_LT(cv::mean(diff)[1], 0.3);
}

TEST(CudaPatchMatch, SweepsPullTheFlowTowardsTheTrueMotion) {
  // I1 is I0 moved by (2, -1): a pixel of I0 finds its match at (x + 2, y - 1). Starting from
  // zero flow with the true flow offered as previous flow, the sweeps adopt it.
  const cv::Size size(24, 18);
  const Level L = makeLevel(size);
  const GpuLevel G(L);
  const cv::Mat truth(size, CV_32FC2, cv::Scalar(2, -1));
  gpu::GpuMat g(size, CV_32FC2, cv::Scalar::all(0));
  const gpu::GpuMat blurred(size, CV_32FC2, cv::Scalar::all(0));
  // Zero start flow, the true flow as pre, and a zero prior.
  cuda_optflow::sweep2DownFlowXY(G.I0, G.I1, G.G0, G.G1, g, up(truth), blurred);
  const cv::Mat got = down(g);
  const cv::Rect inner(4, 4, size.width - 8, size.height - 8);
  cv::Mat diff;
  cv::absdiff(got(inner), truth(inner), diff);
  // Only the x channel's mean error is bounded.
  EXPECT_LT(cv::mean(diff)[0], 0.3);
}

}  // namespace
}  // namespace orv
