#include <gtest/gtest.h>

#include "Cuda/TemplateBlender/BlenderRaw/CudaTemplateBlenderRawCu.h"
#include "RawFrames.h"
#include "TemplateBlender/BlenderRaw/TemplateBlenderRaw.h"
#include "mat_checks.h"
#include "orv_gpu.h"

namespace {

namespace raw_gpu = orv::cuda_orv_raw;
using orv::TemplateBlenderRaw;
namespace gpu = orv::gpu;

using orv_test::download;
using orv_test::maxAbsDiff;

// Frames full of hot samples, side by side and at the edges, and calm ones; even and odd
// sizes, down to frames too small for any sample to be tested.
struct Frame {
  const char* what;
  cv::Mat raw;
};

std::vector<Frame> frames() {
  return {{"noise 48x34", orv_test::noisyRaw(34, 48, 1)},   {"noise 37x21", orv_test::noisyRaw(21, 37, 2)},
          {"noise 5x4", orv_test::noisyRaw(4, 5, 3)},      {"noise 3x3", orv_test::noisyRaw(3, 3, 4)},
          {"calm 20x18", orv_test::calmRaw(18, 20, 5)},    {"noise 2x9", orv_test::noisyRaw(9, 2, 6)}};
}

TEST(RawGpu, SplitAndMergeEqualTheCpuBitForBit) {
  for (const Frame& f : frames()) {
    SCOPED_TRACE(f.what);
    cv::Mat green, red, blue;
    TemplateBlenderRaw::splitRaw(f.raw, green, red, blue, 6);

    const gpu::GpuMat raw(f.raw);
    gpu::GpuMat g, r, b;
    raw_gpu::cuda_splitRaw(raw, g, r, b, gpu::Stream::Null());
    EXPECT_EQ(maxAbsDiff(download(g), green), 0);
    EXPECT_EQ(maxAbsDiff(download(r), red), 0);
    EXPECT_EQ(maxAbsDiff(download(b), blue), 0);
    EXPECT_EQ(maxAbsDiff(download(raw), f.raw), 0) << "the input is not modified";

    // Merge into a new output, and in place over the green plane.
    cv::Mat merged(2 * red.rows, 2 * red.cols, CV_16UC1);
    TemplateBlenderRaw::mergeRaw(green, red, blue, merged, 6);
    gpu::GpuMat out;
    raw_gpu::cuda_mergeRaw(g, r, b, out, gpu::Stream::Null());
    EXPECT_EQ(maxAbsDiff(download(out), merged), 0);
    raw_gpu::cuda_mergeRaw(g, r, b, g, gpu::Stream::Null());
    EXPECT_EQ(maxAbsDiff(download(g), merged), 0);

    // The same on a stream of its own.
    gpu::Stream stream;
    gpu::GpuMat gs, rs, bs, outs;
    raw_gpu::cuda_splitRaw(raw, gs, rs, bs, stream);
    raw_gpu::cuda_mergeRaw(gs, rs, bs, outs, stream);
    stream.waitForCompletion();
    EXPECT_EQ(maxAbsDiff(download(rs), red), 0);
    EXPECT_EQ(maxAbsDiff(download(bs), blue), 0);
    EXPECT_EQ(maxAbsDiff(download(outs), merged), 0);
  }
}

TEST(RawGpu, FixBadPixelsEqualsTheCpu) {
  for (const Frame& f : frames()) {
    SCOPED_TRACE(f.what);
    cv::Mat fixed = f.raw.clone();
    TemplateBlenderRaw::fixBadPixels(fixed, 1.6f, 6);
    gpu::GpuMat raw(f.raw);
    raw_gpu::cuda_fixBadPixels(raw, 1.6f);
    EXPECT_EQ(maxAbsDiff(download(raw), fixed), 0);
  }
}

// Planes and outputs passed allocated are used where they are: a region of a larger image
// receives the result and the rest of it stays as it was.
TEST(RawGpu, AllocatedPlanesAreFilledInPlace) {
  const cv::Mat host = orv_test::noisyRaw(16, 24, 9);
  cv::Mat green, red, blue;
  TemplateBlenderRaw::splitRaw(host, green, red, blue, 6);

  gpu::GpuMat bigGreen(20, 30, CV_16UC1, cv::Scalar(7)), r(8, 12, CV_16UC1), b(8, 12, CV_16UC1);
  gpu::GpuMat g(bigGreen, cv::Rect(3, 2, 24, 16));
  const void* before = g.data;
  raw_gpu::cuda_splitRaw(gpu::GpuMat(host), g, r, b, gpu::Stream::Null());
  EXPECT_EQ(static_cast<const void*>(g.data), before);
  EXPECT_EQ(maxAbsDiff(download(g), green), 0);
  cv::Mat whole = download(bigGreen);
  whole(cv::Rect(3, 2, 24, 16)).setTo(7);
  EXPECT_EQ(cv::countNonZero(whole != 7), 0) << "nothing outside the region changes";

  cv::Mat expected(20, 30, CV_16UC1, cv::Scalar(7));
  cv::Mat region = expected(cv::Rect(3, 2, 24, 16));
  TemplateBlenderRaw::mergeRaw(green, red, blue, region, 6);
  gpu::GpuMat out(20, 30, CV_16UC1, cv::Scalar(7));
  gpu::GpuMat outRegion(out, cv::Rect(3, 2, 24, 16));
  raw_gpu::cuda_mergeRaw(g, r, b, outRegion, gpu::Stream::Null());
  EXPECT_EQ(maxAbsDiff(download(out), expected), 0);
}

TEST(RawGpu, PlanesOfTheWrongSizeStop) {
  const gpu::GpuMat raw(orv_test::calmRaw(8, 8, 1));
  gpu::GpuMat g, r(3, 4, CV_16UC1), b;
  EXPECT_DEATH(raw_gpu::cuda_splitRaw(raw, g, r, b, gpu::Stream::Null()), "plane.rows == rows");
}

}  // namespace
