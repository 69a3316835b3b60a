/*
 * Drives flow for lens-pair strips: converts them to grey, blurs them 5 by 5, and runs either the
 * DIS solver (three refining passes) or the patch-match solver once in each direction through
 * runPair. For video, each pair keeps running-average references in prevLeft/prevRight. The
 * blurred frames are compared with these references to build a motion mask, which both solvers
 * take together with last frame's flows, and the references are then blended towards the new
 * frames. optimizeFlow marks the pixels whose forward and backward flows disagree and refills them
 * from a pyramid of masked 2 by 2 averages, which buildDown builds and buildUp consumes coarse to
 * fine.
 */
#include "OpticalFlow/OpticalFlow.h"

#include <algorithm>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "OpticalFlow/OptFlow.h"
#include "OpticalFlow/dis_flow.h"
#include "OpticalFlow/optical_flow/PixFlow.h"
#include "OrvAssert.h"
#include "Transform/Transform.h"
#include "WorkerGroup.h"

namespace orv {

using inner::runPair;

namespace {

constexpr int kWindowHalfRows = 10;  // motion window: rows j - 9 .. j + 10
constexpr int kWindowHalfCols = 6;   // columns k - 5 .. k + 6
constexpr float kConsistencyLimit = 2.0f;

// For grey input the outputs are headers on the caller's images, so the later blur() changes the
// caller's pixels; BGR input gives fresh buffers.
void toGrey(const cv::Mat& left, const cv::Mat& right, cv::Mat& greyLeft, cv::Mat& greyRight) {
  if (left.channels() == 3) {
    cv::cvtColor(left, greyLeft, cv::COLOR_BGR2GRAY);
    cv::cvtColor(right, greyRight, cv::COLOR_BGR2GRAY);
  } else {
    greyLeft = left;  // shared storage: blurred in place
    greyRight = right;
  }
}

void blur(cv::Mat& grey) {
  // In place, with sigma 0.8, so each path blurs a strip exactly once before it is compared or
  // matched.
  cv::GaussianBlur(grey, grey, cv::Size(5, 5), 0.8f, 0, cv::BORDER_DEFAULT);
}

// Second pass of the motion mask: every pixel whose window holds at least `ratio` changed
// pixels of the first pass becomes 255. Counts come from the integral of the first pass.
void markMovingWindows(cv::Mat& motion, float ratio) {
  cv::Mat S;
  cv::integral(motion, S, CV_32S);
  const int h = motion.rows, w = motion.cols;
  for (int j = 0; j < h; j++) {
    // The +1 turns image rows into integral rows: S(y, x) covers rows below y, so the rectangle
    // counted is rows max(0, j - 10) + 1 .. min(h - 1, j + 10).
    const int y0 = std::max(0, j - kWindowHalfRows) + 1;
    const int y1 = std::min(h - 1, j + kWindowHalfRows) + 1;
    const int* s0 = S.ptr<int>(y0);
    const int* s1 = S.ptr<int>(y1);
    uchar* m = motion.ptr<uchar>(j);
    for (int k = 0; k < w; k++) {
      const int x0 = std::max(0, k - kWindowHalfCols) + 1;
      const int x1 = std::min(w - 1, k + kWindowHalfCols) + 1;
      const int count = s1[x1] + s0[x0] - s1[x0] - s0[x1];
      // For an interior window of 12 columns by 20 rows and ratio 0.2, the limit is 48 changed
      // pixels.
      const int limit = static_cast<int>(static_cast<float>((x1 - x0) * (y1 - y0)) * ratio);
      // Rows already set to 255 do not feed later counts, because S was taken before the loop;
      // pixels below the limit keep their 0 or 1.
      if (count >= limit) m[k] = 255;
    }
  }
}

// 255 where flow(p) + other(p + flow(p)) stays within the limit on both axes, else 0.
cv::Mat consistentPixels(const cv::Mat& flow, const cv::Mat& other) {
  cv::Mat mask(flow.size(), CV_8UC1);
  for (int y = 0; y < flow.rows; y++) {
    const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
    uchar* m = mask.ptr<uchar>(y);
    for (int x = 0; x < flow.cols; x++) {
      cv::Vec2f back;
      // Samples the reverse flow where this pixel lands; a consistent pair cancels, e.g. f = (5,
      // 0) and back = (-4.5, 1) give e = (0.5, 1), inside the limit of 2.
      Transform::slerp00(other, cv::Vec2f(x + f[x][0], y + f[x][1]), back, 2);
      const cv::Vec2f e = f[x] + back;
      m[x] = (std::abs(e[0]) <= kConsistencyLimit && std::abs(e[1]) <= kConsistencyLimit) ? 255 : 0;
    }
  }
  return mask;
}

}  // namespace

// By default: six pairs, a pixel changes at a grey difference of 10, a window moves at 20 %
// changed pixels, and each new frame weighs 0.3 in the reference.
OpticalFlow::OpticalFlow()
    : prevLeft(6), prevRight(6), motionThreshold(10), motionRatio(0.2f), refWeight(0.3f), nums(6) {}

OpticalFlow::~OpticalFlow() = default;

void OpticalFlow::setNums(int n) {
  // Clearing before resizing empties every kept reference, not only added ones, so each pair's
  // next frame takes the first-frame path.
  prevLeft.clear();
  prevRight.clear();
  prevLeft.resize(n);
  prevRight.resize(n);
  nums = n;
}

// setNums with the current count keeps the size and drops every reference.
void OpticalFlow::resetFrameOptFlow() { setNums(nums); }

void OpticalFlow::calcOptFlow(const cv::Mat& left, const cv::Mat& right, cv::Mat& flowLR,
                              cv::Mat& flowRL, int index, OPTFLOWTYPE type) {
  ORV_ASSERT(index >= 0 && index < nums);
  ORV_ASSERT(left.channels() == right.channels());
  // Any other type leaves both flows untouched.
  if (type != OPTFLOWTYPE_DIS && type != OPTFLOWTYPE_SWEEP) return;

  cv::Mat greyLeft, greyRight;
  toGrey(left, right, greyLeft, greyRight);
  blur(greyLeft);
  blur(greyRight);

  if (type == OPTFLOWTYPE_DIS) {
    // Each pass refines the flow the matrix holds: on entry the pair's last flow, if usable.
    auto dis = [](const cv::Mat& from, const cv::Mat& to, cv::Mat& flow) {
      // A fresh solver per direction and call, so the two directions share no solver buffers.
      cv::Ptr<cv::orvOptflow::DISOpticalFlow> of = cv::orvOptflow::createOptFlow_DIS(cv::orvOptflow::kDisPreset);
      for (int pass = 0; pass < 3; pass++) of->calc(from, to, flow);
    };
    runPair([&] { dis(greyLeft, greyRight, flowLR); }, [&] { dis(greyRight, greyLeft, flowRL); });
  } else {
    // A temporary solver per direction; the empty mask makes calc ignore what the flows hold.
    runPair([&] { OptFlow().calc(greyLeft, greyRight, flowLR, cv::Mat()); },
            [&] { OptFlow().calc(greyRight, greyLeft, flowRL, cv::Mat()); });
  }
}

void OpticalFlow::calcFrameOptFlow(const cv::Mat& left, const cv::Mat& right, cv::Mat& flowLR,
                                   cv::Mat& flowRL, int index, OPTFLOWTYPE type) {
  ORV_ASSERT(index >= 0 && index < nums);
  ORV_ASSERT(left.channels() == right.channels());

  cv::Mat greyLeft, greyRight;
  toGrey(left, right, greyLeft, greyRight);

  cv::Mat& refLeft = prevLeft[index];
  cv::Mat& refRight = prevRight[index];
  // Strips of another size than the references start the pair over.
  const bool sameSize = !refLeft.empty() && refLeft.size() == greyLeft.size() &&
                        refRight.size() == greyRight.size();
  if (!sameSize) {
    // The strips are single-channel here, so calcOptFlow's toGrey shares their storage and blurs
    // them in place; the references therefore start blurred, like the frames later compared with
    // them.
    calcOptFlow(greyLeft, greyRight, flowLR, flowRL, index, type);
    refLeft = greyLeft;
    refRight = greyRight;
    return;
  }

  // Blurred before calcMotion, so the frame and the reference are compared at the same smoothing.
  blur(greyLeft);
  blur(greyRight);
  cv::Mat motion;
  // One mask serves both directions, computed before either reference is updated.
  calcMotion(greyLeft, greyRight, refLeft, refRight, motion);

  const float keep = 1.0f - refWeight, add = refWeight;
  auto update = [&](cv::Mat& ref, const cv::Mat& grey) {
    // With the default weight, ref = 0.7 ref + 0.3 frame: a reference at 100 and a frame at 110
    // give 103. Each direction updates only its source strip's reference, after its flow.
    cv::addWeighted(ref, keep, grey, add, 0.0, ref);
  };
  if (type == OPTFLOWTYPE_DIS) {
    auto dis = [&](const cv::Mat& from, const cv::Mat& to, cv::Mat& flow, cv::Mat& ref) {
      // The masked calc requires flow to already be CV_32FC2 of the strip size, so the pair's
      // previous flow must be passed; one pass here, against calcOptFlow's three.
      cv::orvOptflow::createOptFlow_DIS(cv::orvOptflow::kDisPreset)->calc(from, to, flow, motion);
      update(ref, from);
    };
    runPair([&] { dis(greyLeft, greyRight, flowLR, refLeft); },
            [&] { dis(greyRight, greyLeft, flowRL, refRight); });
  } else {
    auto sweep = [&](const cv::Mat& from, const cv::Mat& to, cv::Mat& flow, cv::Mat& ref) {
      OptFlow().calc(from, to, flow, motion);
      update(ref, from);
    };
    runPair([&] { sweep(greyLeft, greyRight, flowLR, refLeft); },
            [&] { sweep(greyRight, greyLeft, flowRL, refRight); });
  }
}

void OpticalFlow::calcMotion(const cv::Mat& left, const cv::Mat& right, cv::Mat& prevLeft_,
                             cv::Mat& prevRight_, cv::Mat& motion) {
  motion.create(left.size(), CV_8UC1);  // keeps a buffer of the right size and type
  for (int y = 0; y < left.rows; y++) {
    const uchar* l = left.ptr<uchar>(y);
    const uchar* r = right.ptr<uchar>(y);
    const uchar* pl = prevLeft_.ptr<uchar>(y);
    const uchar* pr = prevRight_.ptr<uchar>(y);
    uchar* m = motion.ptr<uchar>(y);
    for (int x = 0; x < left.cols; x++) {
      // The larger change of the two strips decides, so one mask fits both flows; this pass writes
      // 1, and markMovingWindows then raises windows to 255.
      const int d = std::max(std::abs(l[x] - pl[x]), std::abs(r[x] - pr[x]));
      m[x] = d >= motionThreshold ? 1 : 0;
    }
  }
  markMovingWindows(motion, motionRatio);
}

void OpticalFlow::calcMotion(const cv::Mat& left, const cv::Mat& right, const cv::Mat& prevLeft_,
                             const cv::Mat& prevRight_, cv::Mat& motionLeft,
                             cv::Mat& motionRight) {
  const int threshold = 10;
  const float ratio = 0.2f;
  auto one = [&](const cv::Mat& image, const cv::Mat& prev, cv::Mat& motion) {
    // Both masks take left's size; each image is thresholded on its own difference.
    motion.create(left.size(), CV_8UC1);
    cv::Mat diff;
    cv::absdiff(image, prev, diff);
    for (int y = 0; y < motion.rows; y++) {
      const uchar* d = diff.ptr<uchar>(y);
      uchar* m = motion.ptr<uchar>(y);
      for (int x = 0; x < motion.cols; x++) m[x] = d[x] >= threshold ? 1 : 0;
    }
    markMovingWindows(motion, ratio);
  };
  one(left, prevLeft_, motionLeft);
  one(right, prevRight_, motionRight);
}

void OpticalFlow::calcMotion(const cv::Mat& image, const cv::Mat& prev, cv::Mat& motion) {
  // An existing mask is only added to: pixels become 255 and are never cleared.
  if (motion.empty()) motion = cv::Mat::zeros(image.size(), CV_32FC1);
  cv::Mat diff;
  cv::absdiff(image, prev, diff);
  diff.convertTo(diff, motion.type());
  const int h = motion.rows, w = motion.cols;
  for (int j = 0; j < h; j++)
    for (int k = 0; k < w; k++) {
      // Upper bounds are exclusive, so the window is rows j - 10 .. j + 9 and columns k - 6 .. k +
      // 5, one off from markMovingWindows's, and it is counted pixel by pixel.
      const int r0 = std::max(0, j - kWindowHalfRows), r1 = std::min(h, j + kWindowHalfRows);
      const int c0 = std::max(0, k - kWindowHalfCols), c1 = std::min(w, k + kWindowHalfCols);
      int count = 0;
      for (int r = r0; r < r1; r++) {
        const float* d = diff.ptr<float>(r);
        for (int c = c0; c < c1; c++) count += d[c] >= motionThreshold ? 1 : 0;
      }
      if (static_cast<float>(count) >= static_cast<float>((r1 - r0) * (c1 - c0)) * motionRatio)
        motion.at<float>(j, k) = 255.0f;
    }
}

void OpticalFlow::optimizeFlow(cv::Mat& flowLR, cv::Mat& flowRL, const cv::Mat& /*left*/,
                               const cv::Mat& /*right*/) {
  // Both masks come from the unfilled flows: flowLR is filled in place before flowRL, so a later
  // check would compare against filled values.
  const cv::Mat maskLeft = consistentPixels(flowLR, flowRL);
  const cv::Mat maskRight = consistentPixels(flowRL, flowLR);
  std::vector<cv::Mat> flows, masks;
  // flows[0] shares flowLR's storage, so buildUp's last up() writes the filled result straight
  // into flowLR.
  buildDown(flowLR, maskLeft, flows, masks);
  buildUp(flows, masks);
  buildDown(flowRL, maskRight, flows, masks);
  buildUp(flows, masks);
}

cv::Mat down(const cv::Mat& flow, cv::Mat& mask) {
  // With no hole left, the caller stops building levels.
  if (cv::countNonZero(mask) == mask.rows * mask.cols) return cv::Mat();
  const int h = flow.rows, w = flow.cols;
  // Odd sides round up, and the clamped index reuses the edge pixel: w = 5 gives 3 columns, the
  // third averaging column 4 with itself.
  cv::Mat out = cv::Mat::zeros((h + 1) / 2, (w + 1) / 2, CV_32FC2);
  cv::Mat outMask = cv::Mat::zeros(out.size(), CV_8UC1);
  for (int k = 0; k < out.rows; k++)
    for (int l = 0; l < out.cols; l++) {
      const int rows[2] = {2 * k, std::min(2 * k + 1, h - 1)};
      const int cols[2] = {2 * l, std::min(2 * l + 1, w - 1)};
      cv::Vec2f sum(0, 0);
      int n = 0;
      for (int r : rows)
        for (int c : cols)
          if (mask.at<uchar>(r, c)) {
            sum += flow.at<cv::Vec2f>(r, c);
            n++;
          }
      // A block with no valid pixel stays zero and invalid here, to be filled from a coarser
      // level.
      if (n > 0) {
        out.at<cv::Vec2f>(k, l) = sum / static_cast<float>(n);
        outMask.at<uchar>(k, l) = 255;
      }
    }
  mask = outMask;
  return out;
}

void buildDown(cv::Mat& flow, cv::Mat mask, std::vector<cv::Mat>& flows,
               std::vector<cv::Mat>& masks) {
  flows.clear();
  masks.clear();
  flows.push_back(flow);
  // Clones, because down() rebinds the local mask each level and up() needs each level's own mask.
  masks.push_back(mask.clone());
  // A mask without any valid pixel has nothing to fill from; halving it would never end.
  if (cv::countNonZero(mask) == 0) return;
  // Terminates because any valid pixel makes its block valid, so some valid pixel survives every
  // halving; a 1 by 1 level then has no hole.
  for (;;) {
    cv::Mat next = down(flows.back(), mask);
    if (next.empty()) break;
    flows.push_back(next);
    masks.push_back(mask.clone());
  }
}

void up(cv::Mat& flow, const cv::Mat& mask, const cv::Mat& coarse) {
  for (int y = 0; y < flow.rows; y++)
    for (int x = 0; x < flow.cols; x++)
      if (!mask.at<uchar>(y, x)) flow.at<cv::Vec2f>(y, x) = coarse.at<cv::Vec2f>(y / 2, x / 2);
  // The blur also covers valid pixels, smoothing the seams between kept and filled values.
  cv::GaussianBlur(flow, flow, cv::Size(3, 3), 1.0, 0, cv::BORDER_DEFAULT);
}

void buildUp(std::vector<cv::Mat>& flows, std::vector<cv::Mat>& masks) {
  // Coarse to fine: the coarsest level has no hole, and each up() fills a level from one already
  // filled. A single level (no hole, or no valid pixel) skips the loop and leaves the flow
  // untouched.
  for (int i = static_cast<int>(flows.size()) - 2; i >= 0; i--) up(flows[i], masks[i], flows[i + 1]);
}

}  // namespace orv

namespace surround360 {
namespace optical_flow {

OpticalFlowInterface* makeOpticalFlowByName(const std::string& flowAlgName) {
  // pyramid scale, smoothness, vertical and horizontal regularisation, gradient step,
  // working scale, directional regularisation
  if (flowAlgName == "pixflow_low")
    return new PixFlow<false, 0>(0.9f, 0.001f, 0.01f, 0.01f, 0.5f, 0.5f, 0.0f);
  if (flowAlgName == "pixflow_search_20")
    return new PixFlow<false, 20>(0.9f, 0.001f, 0.01f, 0.01f, 0.5f, 0.5f, 0.0f);
  // A thrown std::string is not a std::exception: only a handler for std::string or catch (...)
  // receives it.
  throw std::string("unrecognized flow algorithm name: ") + flowAlgName;
}

}  // namespace optical_flow
}  // namespace surround360
