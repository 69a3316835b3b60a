// GPU images and streams, and OpenCV's CUDA functions against OpenCV's CPU functions.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "mat_checks.h"
#include "orv_gpu.h"

namespace orv {
namespace {

#ifdef ORV_GPU_BOARD
constexpr double kFunctionTolerance = 1.0;  // CUDA kernels may round differently
#else
constexpr double kFunctionTolerance = 0.0;  // the stand-in runs OpenCV's CPU functions
#endif

using orv_test::download;

// Float images get uniform values in [-10, 10) and other depths get [0, 256); the same seed always
// gives the same image.
cv::Mat randomImage(int rows, int cols, int type, uint64_t seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(seed);
  if (CV_MAT_DEPTH(type) == CV_32F) rng.fill(m, cv::RNG::UNIFORM, -10.0, 10.0);
  else rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

double maxDiff(const cv::Mat& a, const cv::Mat& b) {
  // A size or type mismatch returns 1e30, so that EXPECT_EQ(0.0, ...) and EXPECT_LE(...,
  // tolerance) fail instead of cv::norm raising an error.
  if (a.size() != b.size() || a.type() != b.type()) return 1e30;
  return cv::norm(a, b, cv::NORM_INF);
}

// create with an unchanged size and type must keep the allocation; Size(20, 10) means 20 columns
// by 10 rows, the same shape as before.
TEST(GpuMat, CreateKeepsMatchingStorage) {
  gpu::GpuMat m;
  EXPECT_TRUE(m.empty());
  m.create(10, 20, CV_32FC2);
  ASSERT_FALSE(m.empty());
  const uchar* data = m.data;
  m.create(cv::Size(20, 10), CV_32FC2);
  EXPECT_EQ(data, m.data);
  gpu::GpuMat view = m.rowRange(2, 5);
  const uchar* viewData = view.data;
  // 3 rows by 20 columns of CV_32FC2 match the view, so it stays a view into m; switching to
  // CV_8UC1 must give it new storage.
  view.create(3, 20, CV_32FC2);
  EXPECT_EQ(viewData, view.data) << "a matching view stays a view";
  view.create(3, 20, CV_8UC1);
  EXPECT_NE(viewData, view.data);
  EXPECT_EQ(CV_8UC1, view.type());
  m.release();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(0, m.rows);
}

TEST(GpuMat, ShapeAndTypeQueries) {
  const gpu::GpuMat m(7, 9, CV_16UC3);
  EXPECT_EQ(cv::Size(9, 7), m.size());
  EXPECT_EQ(CV_16UC3, m.type());
  EXPECT_EQ(CV_16U, m.depth());
  EXPECT_EQ(3, m.channels());
  // CV_16UC3 has 3 channels of 2 bytes each, 6 bytes per element; step1 counts in 2-byte units,
  // hence step / 2.
  EXPECT_EQ(6u, m.elemSize());
  EXPECT_EQ(2u, m.elemSize1());
  EXPECT_GE(m.step, 9u * 6u);
  EXPECT_EQ(m.step / 2, m.step1());
  // The typed views take the same data pointer and keep step in bytes.
  const gpu::PtrStepSz<ushort3> v = m;
  EXPECT_EQ(m.data, reinterpret_cast<uchar*>(v.data));
  EXPECT_EQ(m.step, v.step);
  EXPECT_EQ(9, v.cols);
  EXPECT_EQ(7, v.rows);
  const gpu::PtrStep<ushort> p = m;
  EXPECT_EQ(m.step, p.step);
}

#ifndef ORV_GPU_BOARD
TEST(GpuMat, RowsArePaddedAsOnTheDevice) {
  const gpu::GpuMat m(100, 100, CV_8UC1);
  EXPECT_EQ(512u, m.step);
  EXPECT_FALSE(m.isContinuous());
  // 128 floats fill exactly 512 bytes, so no padding is needed and the rows are contiguous.
  const gpu::GpuMat wide(3, 128, CV_32FC1);
  EXPECT_EQ(512u, wide.step);
  EXPECT_TRUE(wide.isContinuous());
  // A single row gets a step of exactly its width, 100 bytes.
  const gpu::GpuMat row(1, 100, CV_8UC1);
  EXPECT_EQ(100u, row.step);
  EXPECT_TRUE(row.isContinuous());
}
#endif

TEST(GpuMat, RegionsShareTheParentsMemoryAndStep) {
  const gpu::GpuMat m(12, 30, CV_32FC1);
  struct Case {
    const char* what;
    gpu::GpuMat view;
    int x, y, cols, rows;
  };
  const Case cases[] = {{"rowRange", m.rowRange(4, 8), 0, 4, 30, 4},
                        {"rowRange(Range)", m.rowRange(cv::Range(0, 12)), 0, 0, 30, 12},
                        {"colRange", m.colRange(3, 10), 3, 0, 7, 12},
                        {"Rect", m(cv::Rect(5, 6, 4, 2)), 5, 6, 4, 2},
                        {"Ranges", m(cv::Range(1, 2), cv::Range(29, 30)), 29, 1, 1, 1},
                        {"row", m.row(11), 0, 11, 30, 1},
                        {"col", m.col(2), 2, 0, 1, 12}};
  for (const Case& c : cases) {
    // Each view must start at parent data + y * step + x * 4 bytes; for example, Rect(5, 6, ...)
    // starts 6 steps plus 20 bytes in.
    EXPECT_EQ(m.data + c.y * m.step + c.x * sizeof(float), c.view.data) << c.what;
    EXPECT_EQ(m.step, c.view.step) << c.what;
    EXPECT_EQ(c.cols, c.view.cols) << c.what;
    EXPECT_EQ(c.rows, c.view.rows) << c.what;
  }
  // Seven columns are narrower than the parent's step, so the rows of the view are not contiguous.
  EXPECT_FALSE(m.colRange(3, 10).isContinuous());
  // The Rect would reach column 31 of 30, and the row range would reach row 13 of 12; both must
  // throw.
  EXPECT_THROW(m(cv::Rect(25, 0, 6, 1)), cv::Exception);
  EXPECT_THROW(m.rowRange(5, 13), cv::Exception);
}

TEST(GpuMat, UploadIntoARegionLeavesItsNeighboursAlone) {
  gpu::GpuMat m(6, 8, CV_8UC1, cv::Scalar(7));
  const cv::Mat ones(3, 4, CV_8UC1, cv::Scalar(1));
  gpu::GpuMat region = m(cv::Rect(2, 1, 4, 3));
  // The sizes match, so upload writes through the view in place; the rest of m must stay 7.
  region.upload(ones);
  EXPECT_EQ(m.data + m.step + 2, region.data) << "uploaded in place";
  cv::Mat expected(6, 8, CV_8UC1, cv::Scalar(7));
  expected(cv::Rect(2, 1, 4, 3)).setTo(1);
  EXPECT_EQ(0.0, maxDiff(expected, download(m)));
}

TEST(GpuMat, DownloadIntoAHostRegionWritesOnlyThatRegion) {
  const gpu::GpuMat m(2, 3, CV_8UC1, cv::Scalar(5));
  cv::Mat host(4, 6, CV_8UC1, cv::Scalar(0));
  cv::Mat region = host(cv::Rect(1, 1, 3, 2));
  // The host region is already 3x2, so download writes into it, and the zeros around it in host
  // must survive.
  m.download(region);
  cv::Mat expected(4, 6, CV_8UC1, cv::Scalar(0));
  expected(cv::Rect(1, 1, 3, 2)).setTo(5);
  EXPECT_EQ(0.0, maxDiff(expected, host));
}

TEST(GpuMat, CloneAndCopyTo) {
  const cv::Mat h = randomImage(5, 6, CV_8UC2, 1);
  const gpu::GpuMat m(h);
  // clone must allocate new memory, which is checked by the differing pointer.
  const gpu::GpuMat c = m.clone();
  EXPECT_NE(m.data, c.data);
  EXPECT_EQ(0.0, maxDiff(h, download(c)));
  gpu::GpuMat big(9, 9, CV_8UC2, cv::Scalar::all(0));
  // big(Rect) is a temporary view of the right 6x5 size, so copyTo fills that area of big.
  m.copyTo(big(cv::Rect(2, 3, 6, 5)));
  cv::Mat expected(9, 9, CV_8UC2, cv::Scalar::all(0));
  h.copyTo(expected(cv::Rect(2, 3, 6, 5)));
  EXPECT_EQ(0.0, maxDiff(expected, download(big))) << "copied into the existing view";
  // Unlike create on a view, copyTo into a view whose size differs from the source throws.
  EXPECT_THROW(m.copyTo(big(cv::Rect(0, 0, 2, 2))), cv::Exception) << "a view of another size";
  gpu::GpuMat fresh;
  m.copyTo(fresh);
  EXPECT_EQ(0.0, maxDiff(h, download(fresh)));
}

TEST(GpuMat, SetToAndConvertToFollowOpenCV) {
  gpu::GpuMat m(3, 4, CV_8UC3);
  // Each channel saturates to the 8-bit range: 300 becomes 255 and -2 becomes 0.
  m.setTo(cv::Scalar(1, 300, -2));
  EXPECT_EQ(0.0, maxDiff(cv::Mat(3, 4, CV_8UC3, cv::Scalar(1, 255, 0)), download(m)));
  struct Case {
    int srcType, rtype;
    double alpha, beta;
  };
  // 1/255 scales bytes into [0, 1]; 0.0625 divides by 16; rtype -1 keeps CV_8U, where 2 * v - 100
  // turns 0..255 into -100..410 and saturates to 0..255.
  const Case cases[] = {{CV_8UC1, CV_32F, 1.0 / 255, 0.0}, {CV_32FC2, CV_8U, 10.0, 3.5}, {CV_16UC1, CV_8U, 0.0625, 0.0},
                        {CV_8UC1, -1, 2.0, -100.0},     {CV_32FC1, CV_16S, 1000.0, 0.0}};
  for (const Case& c : cases) {
    const cv::Mat h = randomImage(6, 7, c.srcType, 3);
    cv::Mat expected;
    h.convertTo(expected, c.rtype, c.alpha, c.beta);
    gpu::GpuMat out;
    gpu::GpuMat(h).convertTo(out, c.rtype, c.alpha, c.beta);
    EXPECT_EQ(0.0, maxDiff(expected, download(out))) << c.srcType << " -> " << c.rtype;
  }
  gpu::GpuMat self(randomImage(4, 4, CV_8UC1, 4));
  const cv::Mat before = download(self);
  // Source and destination are one object whose type changes from CV_8U to CV_32F; the expected
  // result comes from a copy downloaded beforehand.
  self.convertTo(self, CV_32F, 0.5);
  cv::Mat expected;
  before.convertTo(expected, CV_32F, 0.5);
  EXPECT_EQ(0.0, maxDiff(expected, download(self))) << "converted onto itself";
}

TEST(GpuMat, HeaderOverExternalDeviceMemory) {
  void* p = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaSuccess, cudaMallocPitch(&p, &pitch, 10 * sizeof(float), 4));
  {
    // The header wraps memory from cudaMallocPitch and uses its pitch as the step.
    gpu::GpuMat m(4, 10, CV_32FC1, p, pitch);
    EXPECT_EQ(pitch, m.step);
    m.setTo(cv::Scalar(2.5));
    // Neither releasing the copy nor the end of this scope may free p, because cudaMemcpy2D and
    // cudaFree below still use it.
    gpu::GpuMat copy = m;
    copy.release();
  }
  // 40 floats are 4 rows of 10; the host copy has no padding, so its pitch is 10 * sizeof(float).
  std::vector<float> back(40);
  ASSERT_EQ(cudaSuccess, cudaMemcpy2D(back.data(), 10 * sizeof(float), p, pitch, 10 * sizeof(float), 4,
                                      cudaMemcpyDeviceToHost));
  for (float v : back) EXPECT_EQ(2.5f, v);
  EXPECT_EQ(cudaSuccess, cudaFree(p)) << "the header does not own the memory";
}

TEST(GpuMat, MovedFromImagesAreEmpty) {
  gpu::GpuMat a(3, 3, CV_8UC1, cv::Scalar(1));
  const uchar* data = a.data;
  // A move hands over the buffer itself, with the same data pointer, and leaves the source empty.
  gpu::GpuMat b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(data, b.data);
  gpu::GpuMat c;
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(data, c.data);
}

TEST(Stream, NullAndOwnStreams) {
  // The null stream has a null handle and converts to false; a constructed stream has its own
  // handle, and copies share it.
  EXPECT_EQ(nullptr, gpu::StreamAccessor::getStream(gpu::Stream::Null()));
  EXPECT_FALSE(static_cast<bool>(gpu::Stream::Null()));
  gpu::Stream s;
  EXPECT_NE(nullptr, gpu::StreamAccessor::getStream(s));
  EXPECT_TRUE(static_cast<bool>(s));
  const gpu::Stream copy = s;
  EXPECT_EQ(gpu::StreamAccessor::getStream(s), gpu::StreamAccessor::getStream(copy));
  gpu::GpuMat m(4, 4, CV_8UC1);
  m.setTo(cv::Scalar(3), s);
  // Waits for the queued setTo, after which queryIfComplete must report true.
  s.waitForCompletion();
  EXPECT_TRUE(s.queryIfComplete());
  EXPECT_EQ(0.0, maxDiff(cv::Mat(4, 4, CV_8UC1, cv::Scalar(3)), download(m)));
}

TEST(Functions, MatchOpenCVsCpuFunctions) {
  const cv::Mat a = randomImage(31, 47, CV_32FC1, 10), b = randomImage(31, 47, CV_32FC1, 11);
  const cv::Mat u8 = randomImage(31, 47, CV_8UC3, 12);
  // Comparing with 128 gives 255 where a pixel is above 128 and 0 elsewhere, which is the mask for
  // the masked add.
  const cv::Mat mask = randomImage(31, 47, CV_8UC1, 13) > 128;
  const gpu::GpuMat dA(a), dB(b), dU8(u8), dMask(mask);
  cv::Mat expected;
  gpu::GpuMat out;

  cv::add(a, b, expected);
  gpu::add(dA, dB, out);
  EXPECT_LE(maxDiff(expected, download(out)), kFunctionTolerance) << "add";

  // cv::add with a mask leaves unmasked pixels of the destination alone, so both destinations
  // start as copies of a.
  expected = a.clone();
  cv::add(a, b, expected, mask);
  gpu::GpuMat masked = dA.clone();
  gpu::add(dA, dB, masked, gpu_array::input(dMask));
  EXPECT_LE(maxDiff(expected, download(masked)), kFunctionTolerance) << "add with a mask";

  cv::multiply(a, cv::Scalar(0.25), expected);
  gpu::multiply(dA, cv::Scalar(0.25), out);
  EXPECT_LE(maxDiff(expected, download(out)), kFunctionTolerance) << "multiply by a scalar";

  const cv::Mat flow = randomImage(9, 11, CV_32FC2, 14);
  gpu::GpuMat dFlow(flow);
  const uchar* flowData = dFlow.data;
  // Source and destination are the same image; the data pointer must not change, and Scalar(0.5,
  // 0.5) scales both flow channels.
  gpu::multiply(dFlow, cv::Scalar(0.5, 0.5), dFlow);
  cv::multiply(flow, cv::Scalar(0.5, 0.5), expected);
  EXPECT_EQ(flowData, dFlow.data) << "in place";
  EXPECT_LE(maxDiff(expected, download(dFlow)), kFunctionTolerance) << "multiply in place";

  cv::resize(a, expected, cv::Size(20, 13), 0, 0, cv::INTER_LINEAR);
  // A 26-row image of -1 whose lower 13 rows receive the resize; the upper half must still be
  // exactly -1 afterwards.
  gpu::GpuMat stacked(2 * 13, 20, CV_32FC1, cv::Scalar(-1));
  gpu::resize(dA, stacked.rowRange(13, 26), cv::Size(20, 13), 0, 0, cv::INTER_LINEAR);
  EXPECT_LE(maxDiff(expected, download(stacked.rowRange(13, 26))), 1e-5) << "resize into a region";
  EXPECT_EQ(0.0, maxDiff(cv::Mat(13, 20, CV_32FC1, cv::Scalar(-1)), download(stacked.rowRange(0, 13))));

  cv::resize(u8, expected, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  gpu::resize(dU8, out, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  EXPECT_LE(maxDiff(expected, download(out)), kFunctionTolerance) << "resize area";

  cv::cvtColor(u8, expected, cv::COLOR_BGR2GRAY);
  gpu::cvtColor(dU8, out, cv::COLOR_BGR2GRAY);
  EXPECT_LE(maxDiff(expected, download(out)), kFunctionTolerance) << "cvtColor";

  const cv::Mat raw = randomImage(8, 10, CV_16UC1, 15);
  // A border of 2 on every side turns 8x10 into 12x14; REFLECT_101 mirrors without repeating the
  // edge pixel, and the result must match exactly.
  cv::copyMakeBorder(raw, expected, 2, 2, 2, 2, cv::BORDER_REFLECT_101);
  gpu::copyMakeBorder(gpu::GpuMat(raw), out, 2, 2, 2, 2, cv::BORDER_REFLECT_101);
  EXPECT_EQ(0.0, maxDiff(expected, download(out))) << "copyMakeBorder";
}

TEST(Functions, ReportBadArgumentsAsOpenCVDoes) {
  const gpu::GpuMat a(4, 4, CV_32FC1, cv::Scalar(1)), b(5, 4, CV_32FC1, cv::Scalar(1));
  gpu::GpuMat out;
  // Inputs of 4 and 5 rows do not match, so add must throw cv::Exception as OpenCV's functions do.
  EXPECT_THROW(gpu::add(a, b, out), cv::Exception);
}

}  // namespace
}  // namespace orv
