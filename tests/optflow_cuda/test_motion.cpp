// GPU motion masks against a direct CPU reading of the rule: changed pixels (1), and moving
// areas (255) where the changed pixels of the window of rows y - 9 to y + 10 and columns x - 5 to
// x + 6 (clipped) reach the ratio of its area.

#include <opencv2/imgproc.hpp>

#include "Cuda/OpticalFlow/CudaOptFlowCu.h"
#include "FlowTestUtil.h"

namespace orv {
namespace {

using optflow_cuda_test::down;
using optflow_cuda_test::randomImage;
using optflow_cuda_test::up;

// The second pass over a 0/1 mask, with 32-bit integer sums.
cv::Mat movingAreas(const cv::Mat& changed, float ratio) {
  cv::Mat S;
  cv::integral(changed, S, CV_32S);
  cv::Mat out = changed.clone();
  const int h = changed.rows, w = changed.cols;
  for (int j = 0; j < h; ++j)
    for (int k = 0; k < w; ++k) {
      const int y0 = std::max(0, j - 10) + 1, y1 = std::min(h - 1, j + 10) + 1;
      const int x0 = std::max(0, k - 6) + 1, x1 = std::min(w - 1, k + 6) + 1;
      const int count = S.at<int>(y1, x1) + S.at<int>(y0, x0) - S.at<int>(y1, x0) - S.at<int>(y0, x1);
      const int limit = static_cast<int>(static_cast<float>((x1 - x0) * (y1 - y0)) * ratio);
      if (count >= limit) out.at<uchar>(j, k) = 255;
    }
  return out;
}

cv::Mat changedPixels(const cv::Mat& a, const cv::Mat& prevA, int threshold) {
  cv::Mat d;
  cv::absdiff(a, prevA, d);
  return (d >= threshold) / 255;
}

// A still scene with a moving block and some scattered noise.
struct Scene {
  cv::Mat left, right, prevLeft, prevRight;
  explicit Scene(cv::Size size) {
    prevLeft = randomImage(size.height, size.width, CV_8UC1, 1);
    prevRight = randomImage(size.height, size.width, CV_8UC1, 2);
    left = prevLeft.clone();
    right = prevRight.clone();
    cv::RNG rng(3);
    for (int i = 0; i < size.area() / 20; ++i)
      left.at<uchar>(rng.uniform(0, size.height), rng.uniform(0, size.width)) ^= 0x40;
    right(cv::Rect(size.width / 3, size.height / 4, std::max(1, size.width / 4), std::max(1, size.height / 2))) += 40;
  }
};

TEST(CudaFlowMotion, CalcMotionIsTheWindowRuleOverBothImages) {
  // Kept temporaries and mask, carried from call to call as a video's pair carries them.
  gpu::GpuMat keptMotion, sums, rowSums;
  for (const cv::Size size : {cv::Size(48, 40), cv::Size(13, 31), cv::Size(1, 1), cv::Size(70, 3)}) {
    const Scene s(size);
    for (const float ratio : {0.2f, 0.05f}) {
      gpu::GpuMat motion;
      cuda_optflow::calcMotion(up(s.left), up(s.right), up(s.prevLeft), up(s.prevRight), motion, 10, ratio);
      const cv::Mat changed = cv::max(changedPixels(s.left, s.prevLeft, 10), changedPixels(s.right, s.prevRight, 10));
      const cv::Mat expected = movingAreas(changed, ratio);
      EXPECT_EQ(cv::countNonZero(down(motion) != expected), 0) << size << " " << ratio;
      cuda_optflow::calcMotion(up(s.left), up(s.right), up(s.prevLeft), up(s.prevRight), keptMotion, 10, ratio,
                               &sums, &rowSums);
      EXPECT_EQ(cv::countNonZero(down(keptMotion) != expected), 0) << size << " " << ratio << " kept";
    }
  }
}

TEST(CudaFlowMotion, CalcMotionLeftRightGivesEachImageItsOwnMask) {
  const Scene s(cv::Size(45, 37));
  gpu::GpuMat ml, mr;
  cuda_optflow::calcMotionLeftRight(up(s.left), up(s.right), up(s.prevLeft), up(s.prevRight), ml, mr, 10, 0.2f);
  EXPECT_EQ(cv::countNonZero(down(ml) != movingAreas(changedPixels(s.left, s.prevLeft, 10), 0.2f)), 0);
  EXPECT_EQ(cv::countNonZero(down(mr) != movingAreas(changedPixels(s.right, s.prevRight, 10), 0.2f)), 0);
}

}  // namespace
}  // namespace orv
