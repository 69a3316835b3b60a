#include <gtest/gtest.h>

#include <vector>

#include "RawFrames.h"
#include "mat_checks.h"
#include "TemplateBlender/BlenderRaw/TemplateBlenderRaw.h"

namespace {

using orv::TemplateBlenderRaw;

using orv_test::maxAbsDiff;

struct Planes {
  cv::Mat green, red, blue;
};

Planes split(const cv::Mat& raw, int threads = 6) {
  Planes p;
  TemplateBlenderRaw::splitRaw(raw, p.green, p.red, p.blue, threads);
  return p;
}

// Splitting and merging a frame without hot pixels gives it back; the planes hold the samples
// of their colour; an odd last column or row is dropped and left as it was in the output.
TEST(RawSplitMerge, RoundTripGivesTheFrameBack) {
  const cv::Size sizes[] = {{32, 24}, {9, 7}, {10, 5}, {4, 4}, {2, 2}, {3, 3}};
  for (const cv::Size& size : sizes) {
    SCOPED_TRACE(testing::Message() << size);
    const cv::Mat raw = orv_test::calmRaw(size.height, size.width, 7);
    const cv::Mat original = raw.clone();
    const Planes p = split(raw);
    EXPECT_EQ(maxAbsDiff(raw, original), 0) << "the input is not modified";
    const int hc = size.width / 2, hr = size.height / 2;
    ASSERT_EQ(p.green.size(), cv::Size(2 * hc, 2 * hr));
    ASSERT_EQ(p.red.size(), cv::Size(hc, hr));
    ASSERT_EQ(p.blue.size(), cv::Size(hc, hr));
    for (int a = 0; a < hr; ++a)
      for (int i = 0; i < hc; ++i) {
        ASSERT_EQ(p.red.at<ushort>(a, i), raw.at<ushort>(2 * a, 2 * i));
        ASSERT_EQ(p.blue.at<ushort>(a, i), raw.at<ushort>(2 * a + 1, 2 * i + 1));
        ASSERT_EQ(p.green.at<ushort>(2 * a, 2 * i + 1), raw.at<ushort>(2 * a, 2 * i + 1));
        ASSERT_EQ(p.green.at<ushort>(2 * a + 1, 2 * i), raw.at<ushort>(2 * a + 1, 2 * i));
      }

    cv::Mat out(size, CV_16UC1, cv::Scalar(4321));
    TemplateBlenderRaw::mergeRaw(p.green, p.red, p.blue, out, 6);
    const cv::Rect even(0, 0, 2 * hc, 2 * hr);
    EXPECT_EQ(maxAbsDiff(out(even), raw(even)), 0);
    for (int r = 0; r < size.height; ++r)
      for (int c = 0; c < size.width; ++c) {
        if (!even.contains(cv::Point(c, r))) {
          EXPECT_EQ(out.at<ushort>(r, c), 4321) << r << "," << c;
        }
      }

    // In place: the green plane becomes the mosaic.
    cv::Mat green = p.green.clone();
    TemplateBlenderRaw::mergeRaw(green, p.red, p.blue, green, 6);
    EXPECT_EQ(maxAbsDiff(green, raw(even)), 0);
  }
}

// Green at red and blue sites: the mean of the four green neighbours, to nearest; at the edge
// the mirrored neighbours stand in for the missing ones.
TEST(RawSplitMerge, GreenIsInterpolatedAtRedAndBlueSites) {
  const cv::Mat raw = orv_test::calmRaw(8, 10, 3);
  const Planes p = split(raw);
  auto at = [&](int r, int c) { return static_cast<int>(raw.at<ushort>(r, c)); };
  // Interior red site (2, 4) and blue site (3, 5).
  EXPECT_EQ(p.green.at<ushort>(2, 4), (at(1, 4) + at(2, 5) + at(3, 4) + at(2, 3) + 2) / 4);
  EXPECT_EQ(p.green.at<ushort>(3, 5), (at(2, 5) + at(3, 6) + at(4, 5) + at(3, 4) + 2) / 4);
  // Corner red site (0, 0): row -1 mirrors row 1, column -1 mirrors column 1.
  EXPECT_EQ(p.green.at<ushort>(0, 0), (2 * at(1, 0) + 2 * at(0, 1) + 2) / 4);
  // Last blue site (7, 9): row 8 mirrors row 6, column 10 mirrors column 8.
  EXPECT_EQ(p.green.at<ushort>(7, 9), (2 * at(6, 9) + 2 * at(7, 8) + 2) / 4);
  // Rounding to nearest: neighbours summing to 4k + 2 round up.
  cv::Mat flat(4, 4, CV_16UC1, cv::Scalar(100));
  flat.at<ushort>(1, 2) = 102;  // a green neighbour of the red site (2, 2) and of the blue (1, 1)
  const Planes q = split(flat);
  EXPECT_EQ(q.green.at<ushort>(2, 2), 101);
  EXPECT_EQ(q.green.at<ushort>(1, 1), 101);
}

struct HotCase {
  const char* what;
  int r, c;
  int expected;  // the repaired value in a frame whose background is background(r, c)
};

// A raised sample on a textured background: every site has a value of its own, so the repair
// shows which neighbours it averaged.
cv::Mat background(int rows, int cols) {
  cv::Mat m(rows, cols, CV_16UC1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m.at<ushort>(r, c) = static_cast<ushort>(1000 + 10 * r + c);
  return m;
}

TEST(RawHotPixels, APlantedHotPixelIsRepairedEverywhere) {
  const int rows = 10, cols = 12;
  const cv::Mat bg = background(rows, cols);
  auto v = [&](int r, int c) { return static_cast<int>(bg.at<ushort>(r, c)); };
  const HotCase cases[] = {
      {"red, inside", 4, 6, (v(2, 6) + v(6, 6) + v(4, 4) + v(4, 8)) / 4},
      {"blue, inside", 5, 7, (v(3, 7) + v(7, 7) + v(5, 5) + v(5, 9)) / 4},
      {"green, inside", 4, 5, (v(3, 4) + v(3, 6) + v(5, 4) + v(5, 6)) / 4},
      {"green on a blue row", 5, 6, (v(4, 5) + v(4, 7) + v(6, 5) + v(6, 7)) / 4},
      // Edges: the mirrored border gives the missing neighbours.
      {"red, corner", 0, 0, (v(2, 0) + v(2, 0) + v(0, 2) + v(0, 2)) / 4},
      {"green, first row", 0, 3, (v(1, 2) + v(1, 4) + v(1, 2) + v(1, 4)) / 4},
      {"blue, last corner", 9, 11, (v(7, 11) + v(7, 11) + v(9, 9) + v(9, 9)) / 4},
      {"green, last column", 8, 11, (v(7, 10) + v(9, 10) + v(7, 10) + v(9, 10)) / 4},
  };
  for (const HotCase& k : cases) {
    SCOPED_TRACE(k.what);
    cv::Mat raw = bg.clone();
    raw.at<ushort>(k.r, k.c) = 60000;
    const Planes p = split(raw);
    cv::Mat out(rows, cols, CV_16UC1);
    TemplateBlenderRaw::mergeRaw(p.green, p.red, p.blue, out, 6);
    EXPECT_EQ(out.at<ushort>(k.r, k.c), k.expected);
    cv::Mat others = out.clone(), want = bg.clone();
    others.at<ushort>(k.r, k.c) = want.at<ushort>(k.r, k.c) = 0;
    EXPECT_EQ(maxAbsDiff(others, want), 0) << "only the hot sample changes";
    EXPECT_EQ(raw.at<ushort>(k.r, k.c), 60000) << "the input is not modified";
  }
}

TEST(RawHotPixels, TheTestIsStrict) {
  cv::Mat raw(8, 8, CV_16UC1, cv::Scalar(1000));
  raw.at<ushort>(4, 4) = 1600;  // exactly 1.6 times its neighbours
  raw.at<ushort>(2, 3) = 1601;  // just above
  TemplateBlenderRaw::fixBadPixels(raw, 1.6f, 1);
  EXPECT_EQ(raw.at<ushort>(4, 4), 1600);
  EXPECT_EQ(raw.at<ushort>(2, 3), 1000);
}

// Every test reads the frame as it was before the repair: a hot sample next to a hotter one is
// not repaired (the hotter one still counts as its neighbour), whatever the band layout.
TEST(RawHotPixels, RepairReadsTheFrameBeforeRepair) {
  cv::Mat raw(12, 12, CV_16UC1, cv::Scalar(100));
  raw.at<ushort>(5, 4) = 2000;
  raw.at<ushort>(5, 5) = 1000;  // hot against the background, not against (5, 4)
  raw.at<ushort>(6, 4) = 900;   // below the first one, on the next row (a band border for 2 bands)
  for (int threads : {1, 2, 3, 12}) {
    cv::Mat fixed = raw.clone();
    TemplateBlenderRaw::fixBadPixels(fixed, 1.6f, threads);
    EXPECT_EQ(fixed.at<ushort>(5, 4), 100) << threads;
    EXPECT_EQ(fixed.at<ushort>(5, 5), 1000) << threads;
    EXPECT_EQ(fixed.at<ushort>(6, 4), 900) << threads;
  }
}

TEST(RawHotPixels, ResultDoesNotDependOnTheThreadCount) {
  const cv::Mat raw = orv_test::noisyRaw(37, 29, 11);
  cv::Mat one = raw.clone();
  TemplateBlenderRaw::fixBadPixels(one, 1.6f, 1);
  EXPECT_GT(cv::countNonZero(one != raw), 20) << "the noise has hot samples";
  for (int threads : {2, 6, 8, 40}) {
    cv::Mat fixed = raw.clone();
    TemplateBlenderRaw::fixBadPixels(fixed, 1.6f, threads);
    EXPECT_EQ(maxAbsDiff(fixed, one), 0) << threads;
    const Planes a = split(raw, 1), b = split(raw, threads);
    EXPECT_EQ(maxAbsDiff(a.green, b.green), 0) << threads;
    EXPECT_EQ(maxAbsDiff(a.red, b.red), 0) << threads;
    EXPECT_EQ(maxAbsDiff(a.blue, b.blue), 0) << threads;
  }
}

TEST(RawSplitMerge, WrongTypesStop) {
  cv::Mat green(4, 4, CV_16UC1), red(2, 2, CV_16UC1), blue(2, 2, CV_16UC1);
  cv::Mat small(3, 4, CV_16UC1);
  EXPECT_DEATH(TemplateBlenderRaw::mergeRaw(green, red, blue, small, 1), "out.rows >= 2 \\* red.rows");
  cv::Mat eight(4, 4, CV_8UC1, cv::Scalar(1)), g, r, b;
  EXPECT_DEATH(TemplateBlenderRaw::splitRaw(eight, g, r, b, 1), "CV_16UC1");
}

}  // namespace
