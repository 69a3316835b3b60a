// Kernel launches: every element visited once, refused configurations, 3D indices, the thread
// order test modes, concurrent host threads and the pointer checks of kernel arguments.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "kernels.h"
#include "mat_checks.h"

namespace orv {
namespace {

using gpu_layer_test::countVisits;

using orv_test::download;

// True when no element differs from v.
bool allEqual(const cv::Mat& m, int v) { return cv::countNonZero(m != v) == 0; }

#ifndef ORV_GPU_BOARD
// Runs the test body under each thread order and restores the default afterwards.
class ThreadOrders : public ::testing::TestWithParam<gpu_emu::ThreadOrder> {
 protected:
  void SetUp() override {
    // Saves the current order so that TearDown can put it back; gtest runs TearDown even after a
    // failed assertion.
    previous_ = gpu_emu::threadOrder();
    gpu_emu::setThreadOrder(GetParam());
  }
  void TearDown() override { gpu_emu::setThreadOrder(previous_); }

 private:
  gpu_emu::ThreadOrder previous_ = gpu_emu::ThreadOrder::Forward;
};
#define ORV_ORDER_TEST(name) TEST_P(ThreadOrders, name)
#else
class ThreadOrders : public ::testing::Test {};
#define ORV_ORDER_TEST(name) TEST_F(ThreadOrders, name)
#endif

ORV_ORDER_TEST(CountingKernelVisitsEveryElementOnce) {
  struct Case {
    int cols, rows;
    dim3 block;
  };
  // Sizes that are not multiples of the block: 17x5 with 16x16 gives 2x1 blocks, which is 512
  // threads for 85 elements, so threads past the edge must write nothing.
  const Case cases[] = {
      {1, 1, dim3(16, 16)},   {17, 5, dim3(16, 16)},   {33, 31, dim3(16, 16)},  {100, 37, dim3(32, 16)},
      {640, 1, dim3(16, 16)}, {7, 300, dim3(16, 1)},   {301, 9, dim3(1, 16)},   {517, 259, dim3(16, 16)},
      {64, 64, dim3(8, 8)},   {1000, 3, dim3(1024, 1)}};
  for (const Case& c : cases) {
    gpu::GpuMat counts(c.rows, c.cols, CV_32SC1, cv::Scalar(0));
    EXPECT_EQ(cudaSuccess, countVisits(counts, c.block));
    EXPECT_TRUE(allEqual(download(counts), 1)) << c.cols << "x" << c.rows << " block " << c.block.x << "x" << c.block.y;
  }
}

ORV_ORDER_TEST(ThreeDimensionalIndicesCoverTheGrid) {
  const dim3 grid(3, 2, 2), block(4, 2, 3);
  // 3 * 2 * 2 = 12 blocks of 4 * 2 * 3 = 24 threads, so n = 288 ids, each written exactly once.
  const int n = 3 * 2 * 2 * 4 * 2 * 3;
  gpu::GpuMat ids(1, n, CV_32SC1, cv::Scalar(-1));
  EXPECT_EQ(cudaSuccess, gpu_layer_test::writeLinearIds(ids, grid, block));
  const cv::Mat h = download(ids);
  for (int i = 0; i < n; ++i) EXPECT_EQ(i, h.at<int>(0, i));
}

ORV_ORDER_TEST(RemapEqualsTheSameLoopOnTheHost) {
  cv::Mat src(61, 83, CV_8UC1), map(47, 71, CV_32FC2);
  cv::RNG rng(7);
  rng.fill(src, cv::RNG::UNIFORM, 0, 256);
  // Map values in [-3, 90) fall outside the 83x61 source on both sides, so the clamping below is
  // exercised.
  rng.fill(map, cv::RNG::UNIFORM, -3.0, 90.0);
  gpu::GpuMat dSrc(src), dMap(map), dDst;
  gpu_layer_test::remapBilinear(dSrc, dMap, dDst);
  const cv::Mat got = download(dDst);
  for (int y = 0; y < map.rows; ++y)
    for (int x = 0; x < map.cols; ++x) {
      const cv::Vec2f p = map.at<cv::Vec2f>(y, x);
      // With p = (-2.5, 70), sx becomes 0 and sy becomes 60; y1 = min(61, 60) stays on the last
      // row.
      const float sx = std::min(std::max(p[0], 0.0f), static_cast<float>(src.cols - 1));
      const float sy = std::min(std::max(p[1], 0.0f), static_cast<float>(src.rows - 1));
      // sx and sy are never negative here, so truncation is the same as floor.
      const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
      const int x1 = std::min(x0 + 1, src.cols - 1), y1 = std::min(y0 + 1, src.rows - 1);
      const float fx = sx - x0, fy = sy - y0;
      const float v = (1.0f - fx) * (1.0f - fy) * src.at<uchar>(y0, x0) + fx * (1.0f - fy) * src.at<uchar>(y0, x1) +
                      (1.0f - fx) * fy * src.at<uchar>(y1, x0) + fx * fy * src.at<uchar>(y1, x1);
      // ASSERT stops at the first mismatch instead of reporting up to 47 * 71 of them.
      ASSERT_EQ(saturate_rn<uchar>(v), got.at<uchar>(y, x)) << x << "," << y;
    }
}

#ifndef ORV_GPU_BOARD
INSTANTIATE_TEST_SUITE_P(AllOrders, ThreadOrders,
                         ::testing::Values(gpu_emu::ThreadOrder::Forward, gpu_emu::ThreadOrder::Reverse,
                                           gpu_emu::ThreadOrder::Shuffled));
#endif

TEST(Launch, RefusedConfigurationsSkipTheKernelAndSetTheError) {
  struct Case {
    const char* what;
    dim3 grid, block;
  };
  // Each case breaks one limit: a zero dimension, more than 1024 threads per block (32 * 33 =
  // 1056), block z above 64, or grid y or z above 65535.
  const Case cases[] = {
      {"grid x 0", dim3(0, 1), dim3(16, 16)},        {"grid y 0", dim3(1, 0), dim3(16, 16)},
      {"grid z 0", dim3(1, 1, 0), dim3(16, 16)},     {"block x 0", dim3(1), dim3(0, 16)},
      {"block z 0", dim3(1), dim3(16, 16, 0)},       {"block x 1025", dim3(1), dim3(1025)},
      {"1056 threads", dim3(1), dim3(32, 33)},       {"block z 65", dim3(1), dim3(1, 1, 65)},
      {"grid y 65536", dim3(1, 65536), dim3(1)},     {"grid z 65536", dim3(1, 1, 65536), dim3(1)}};
  for (const Case& c : cases) {
    gpu::GpuMat counts(4, 4, CV_32SC1, cv::Scalar(0));
    EXPECT_EQ(cudaErrorInvalidConfiguration, countVisits(counts, c.grid, c.block)) << c.what;
    // Reading the error clears it, so a second cudaGetLastError must give cudaSuccess; counts
    // still being 0 shows the kernel never ran.
    EXPECT_EQ(cudaSuccess, cudaGetLastError()) << c.what << ": the error is reported once";
    EXPECT_TRUE(allEqual(download(counts), 0)) << c.what;
  }
}

// The limits are inclusive: 1024 threads per block and a grid y of 65535 must both launch.
TEST(Launch, LargestConfigurationsAreAccepted) {
  gpu::GpuMat counts(1, 1024, CV_32SC1, cv::Scalar(0));
  EXPECT_EQ(cudaSuccess, countVisits(counts, dim3(1), dim3(1024)));
  EXPECT_TRUE(allEqual(download(counts), 1));
  gpu::GpuMat rows(65535, 1, CV_32SC1, cv::Scalar(0));
  EXPECT_EQ(cudaSuccess, countVisits(rows, dim3(1, 65535), dim3(1, 1)));
  EXPECT_TRUE(allEqual(download(rows), 1));
}

TEST(Launch, ViewsOfRegionsAddressThroughTheParentStep) {
  const int h = 9, w = 21;
  gpu::GpuMat stacked(3 * h, w, CV_32SC1, cv::Scalar(0));
  // Rows 9 to 17 of the parent, and a 7x4 block at column 5, row 19; every other element of
  // stacked must stay 0.
  gpu::GpuMat lens1 = stacked.rowRange(h, 2 * h);
  gpu::GpuMat block = stacked(cv::Rect(5, 2 * h + 1, 7, 4));
  EXPECT_EQ(cudaSuccess, countVisits(lens1, dim3(16, 16)));
  EXPECT_EQ(cudaSuccess, countVisits(block, dim3(4, 4)));
  cv::Mat expected(3 * h, w, CV_32SC1, cv::Scalar(0));
  expected.rowRange(h, 2 * h).setTo(1);
  expected(cv::Rect(5, 2 * h + 1, 7, 4)).setTo(1);
  EXPECT_EQ(0, cv::countNonZero(download(stacked) != expected));
}

TEST(Launch, HostThreadsLaunchAtTheSameTime) {
  std::vector<std::thread> threads;
  std::vector<int> ok(6, 0);
  // Six threads, each with its own image of 97 + t rows and 20 rounds; each writes only its own
  // entry of ok, which is read after join.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t, &ok] {
      gpu::GpuMat counts(97 + t, 131, CV_32SC1);
      bool good = true;
      for (int i = 0; i < 20; ++i) {
        counts.setTo(cv::Scalar(0));
        good = good && countVisits(counts, dim3(16, 16)) == cudaSuccess && allEqual(download(counts), 1);
      }
      ok[t] = good ? 1 : 0;
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(1, ok[t]) << "host thread " << t;
}

#ifndef ORV_GPU_BOARD
TEST(Launch, ThreadOrderModesExposeOrderDependentKernels) {
  const gpu_emu::ThreadOrder previous = gpu_emu::threadOrder();
  gpu::GpuMat out(1, 1, CV_32SC1);
  // 8 * 4 = 32 threads, numbered 0 to 31; the last writer is 31 in forward order and 0 in reverse.
  const dim3 block(8, 4);
  gpu_emu::setThreadOrder(gpu_emu::ThreadOrder::Forward);
  gpu_layer_test::lastWriterWins(out, block);
  EXPECT_EQ(31, download(out).at<int>(0, 0));
  gpu_emu::setThreadOrder(gpu_emu::ThreadOrder::Reverse);
  gpu_layer_test::lastWriterWins(out, block);
  EXPECT_EQ(0, download(out).at<int>(0, 0));
  gpu_emu::setThreadOrder(gpu_emu::ThreadOrder::Shuffled);
  bool differs = false;
  // A shuffled order may happen to end with thread 31, so up to 10 runs are tried before a
  // different winner is required.
  for (int i = 0; i < 10 && !differs; ++i) {
    gpu_layer_test::lastWriterWins(out, block);
    differs = download(out).at<int>(0, 0) != 31;
  }
  gpu_emu::setThreadOrder(previous);
  EXPECT_TRUE(differs);
}

TEST(Launch, HostPointerInAKernelArgumentIsRefused) {
  cv::Mat host(8, 8, CV_32SC1, cv::Scalar(0));
  // A view over host memory must be refused with cudaErrorIllegalAddress, and the host image must
  // stay untouched.
  const gpu::PtrStepSz<int> view(host.rows, host.cols, host.ptr<int>(), host.step);
  EXPECT_EQ(cudaErrorIllegalAddress, countVisits(view, dim3(16, 16)));
  EXPECT_TRUE(allEqual(host, 0));
  // A view that runs past the end of its device block is refused too.
  gpu::GpuMat small(4, 4, CV_32SC1, cv::Scalar(0));
  // 40 rows over a 4-row allocation run past the end of the device block.
  const gpu::PtrStepSz<int> tooTall(40, 4, small.ptr<int>(), small.step);
  EXPECT_EQ(cudaErrorIllegalAddress, countVisits(tooTall, dim3(16, 16)));
  EXPECT_TRUE(allEqual(download(small), 0));
}

TEST(Launch, RegisteredHostMemoryCountsAsDeviceMemory) {
  cv::Mat host(8, 8, CV_32SC1, cv::Scalar(0));
  const gpu::PtrStepSz<int> view(host.rows, host.cols, host.ptr<int>(), host.step);
  // 8 * 8 ints of 4 bytes each are 256 bytes; once registered, the same host view launches
  // successfully, and every element becomes 1.
  gpu_emu::registerDeviceMemory(host.data, host.total() * host.elemSize());
  EXPECT_EQ(cudaSuccess, countVisits(view, dim3(16, 16)));
  gpu_emu::unregisterDeviceMemory(host.data);
  EXPECT_TRUE(allEqual(host, 1));
  // After unregistering, the view is refused again, and the counts from the earlier launch stay at
  // 1.
  EXPECT_EQ(cudaErrorIllegalAddress, countVisits(view, dim3(16, 16)));
  EXPECT_TRUE(allEqual(host, 1));
}
#endif

}  // namespace
}  // namespace orv
