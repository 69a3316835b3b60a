/*
 * Checks the templated border copy against known one-row answers and against two chained OpenCV
 * border calls, for every element type and channel count it is instantiated with here. Each call
 * takes left, right, top and bottom widths, then a horizontal and a vertical border type. Only
 * BORDER_WRAP mirrors, like OpenCV's BORDER_REFLECT with the edge pixel included; every other type
 * tested repeats the edge. The tests also cover writing into the source itself, rejecting a source
 * whose type differs from the instance's, and refusing widths a mirror cannot fill, leaving the
 * destination untouched in both failure cases.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "SeamCut/warpper/warpper.h"

namespace {

using BorderFn = void (*)(const cv::Mat&, cv::Mat&, int, int, int, int, cv::BorderTypes,
                          cv::BorderTypes);

// Pairs each instance with the OpenCV type it accepts, so the type-mismatch test can feed every
// instance every other type.
struct Instance {
  const char* name;
  int type;
  BorderFn fn;
};

const Instance kInstances[] = {
    {"float1", CV_32FC1, &orv::copyMakeBorder<float, 1>},
    {"float2", CV_32FC2, &orv::copyMakeBorder<float, 2>},
    {"float3", CV_32FC3, &orv::copyMakeBorder<float, 3>},
    {"uchar1", CV_8UC1, &orv::copyMakeBorder<unsigned char, 1>},
    {"uchar2", CV_8UC2, &orv::copyMakeBorder<unsigned char, 2>},
    {"uchar3", CV_8UC3, &orv::copyMakeBorder<unsigned char, 3>},
    {"int1", CV_32SC1, &orv::copyMakeBorder<int, 1>},
    {"int2", CV_32SC2, &orv::copyMakeBorder<int, 2>},
    {"int3", CV_32SC3, &orv::copyMakeBorder<int, 3>},
};

// Samples stay in [0, 200), below the 255 marker used to find unwritten pixels, so a leftover
// marker never equals real data.
cv::Mat randomImage(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(200));
  return m;
}

// Equal only when size, type and every element match exactly.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The vector becomes an N-by-1 column, so transposing it gives a 1-by-N float row.
cv::Mat row(std::initializer_list<float> v) { return cv::Mat(std::vector<float>(v), true).t(); }

TEST(BorderCopy, OneRowKnownAnswers) {
  const cv::Mat src = row({1, 2, 3});
  struct Case {
    cv::BorderTypes x;
    cv::Mat expected;
  } cases[] = {
      {cv::BORDER_WRAP, row({2, 1, 1, 2, 3, 3, 2})},
      {cv::BORDER_REFLECT, row({1, 1, 1, 2, 3, 3, 3})},
      {cv::BORDER_REFLECT_101, row({1, 1, 1, 2, 3, 3, 3})},
      {cv::BORDER_CONSTANT, row({1, 1, 1, 2, 3, 3, 3})},
  };
  // Widths 2 and 2 on {1, 2, 3} under BORDER_WRAP mirror with the edge repeated: 2 1 | 1 2 3 | 3
  // 2. The three other types repeat the end samples. Zero vertical widths make the vertical type
  // irrelevant.
  for (const Case& c : cases) {
    cv::Mat dst;
    orv::copyMakeBorder<float, 1>(src, dst, 2, 2, 0, 0, c.x, cv::BORDER_CONSTANT);
    EXPECT_TRUE(same(dst, c.expected)) << "border type " << c.x << ": " << dst;
  }
}

// Mirroring (type 3) is OpenCV's BORDER_REFLECT, repetition its BORDER_REPLICATE; the two
// directions are independent, and every new pixel, corners included, is written.
TEST(BorderCopy, MatchesOpenCvForEveryInstanceAndBorderPair) {
  struct Widths {
    int l, r, t, b;
  } widths[] = {{0, 0, 0, 0}, {1, 1, 1, 1}, {3, 2, 4, 1}, {7, 7, 5, 5}, {0, 4, 2, 0}};
  // The first of each pair goes to the tested function, the second is the OpenCV type it must
  // match: BORDER_WRAP mirrors, while both BORDER_REPLICATE and BORDER_REFLECT only repeat.
  const std::pair<cv::BorderTypes, int> kinds[] = {{cv::BORDER_WRAP, cv::BORDER_REFLECT},
                                                   {cv::BORDER_REPLICATE, cv::BORDER_REPLICATE},
                                                   {cv::BORDER_REFLECT, cv::BORDER_REPLICATE}};
  for (const Instance& inst : kInstances) {
    const cv::Mat src = randomImage(5, 7, inst.type);
    for (const Widths& w : widths)
      for (const auto& kx : kinds)
        for (const auto& ky : kinds) {
          cv::Mat mid, expected;
          // The horizontal border goes on first, then the vertical one on the widened image, so
          // the corners follow both rules in that order.
          cv::copyMakeBorder(src, mid, 0, 0, w.l, w.r, kx.second);
          cv::copyMakeBorder(mid, expected, w.t, w.b, 0, 0, ky.second);
          // A reused destination full of a marker shows any pixel left unwritten.
          cv::Mat dst(expected.size(), expected.type(), cv::Scalar::all(255));
          inst.fn(src, dst, w.l, w.r, w.t, w.b, kx.first, ky.first);
          EXPECT_TRUE(same(dst, expected))
              << inst.name << " widths " << w.l << "," << w.r << "," << w.t << "," << w.b
              << " types " << kx.first << "," << ky.first;
        }
  }
}

TEST(BorderCopy, WidthOneMirrorEqualsRepeat) {
  const cv::Mat src = randomImage(4, 6, CV_8UC3);
  cv::Mat mirrored, repeated;
  orv::copyMakeBorder<unsigned char, 3>(src, mirrored, 1, 1, 1, 1, cv::BORDER_WRAP,
                                        cv::BORDER_WRAP);
  orv::copyMakeBorder<unsigned char, 3>(src, repeated, 1, 1, 1, 1, cv::BORDER_REPLICATE,
                                        cv::BORDER_REPLICATE);
  EXPECT_TRUE(same(mirrored, repeated));
}

TEST(BorderCopy, DestinationMayBeTheSource) {
  cv::Mat img = randomImage(3, 4, CV_32SC2);
  const cv::Mat original = img.clone();
  cv::Mat expected;
  cv::copyMakeBorder(original, expected, 2, 1, 3, 3, cv::BORDER_REFLECT);
  // Widths come horizontal first, so 3, 3, 2, 1 here is cv::copyMakeBorder's top 2, bottom 1, left
  // 3, right 3. The mirrored result must appear even though source and destination are the same
  // matrix.
  orv::copyMakeBorder<int, 2>(img, img, 3, 3, 2, 1, cv::BORDER_WRAP, cv::BORDER_WRAP);
  EXPECT_TRUE(same(img, expected));
}

TEST(BorderCopy, WrongSourceTypeThrowsAndLeavesDestination) {
  for (const Instance& srcKind : kInstances) {
    const cv::Mat src = randomImage(3, 3, srcKind.type);
    for (const Instance& inst : kInstances) {
      // A matching type would be accepted, so only mismatched pairs are tried.
      if (inst.type == srcKind.type) continue;
      cv::Mat dst(2, 2, CV_8UC1, cv::Scalar(9));
      const cv::Mat before = dst.clone();
      try {
        inst.fn(src, dst, 1, 1, 1, 1, cv::BORDER_WRAP, cv::BORDER_WRAP);
        ADD_FAILURE() << inst.name << " accepted " << srcKind.name;
      } catch (const cv::Exception& e) {
        // Code, message, function, file and line are all pinned, so changing any of them in the
        // border copy fails this test.
        EXPECT_EQ(e.code, -17);
        EXPECT_EQ(e.err, "Not match to the template data type");
        EXPECT_EQ(e.func, "copyMakeBorder");
        EXPECT_EQ(e.file, "SeamCut/warpper/warpper");
        EXPECT_EQ(e.line, 107);
      }
      // The 2-by-2 marker destination must survive the throw unchanged.
      EXPECT_TRUE(same(dst, before));
    }
  }
}

TEST(BorderCopy, RefusesBordersItCannotFill) {
  // With 3 rows and 4 columns, a mirror allows at most 4 columns on each side and 3 rows on top
  // and bottom.
  const cv::Mat src = randomImage(3, 4, CV_32FC1);
  const cv::Mat empty(0, 0, CV_32FC1);
  struct Case {
    const char* what;
    const cv::Mat* src;
    int l, r, t, b;
    cv::BorderTypes x, y;
  } cases[] = {
      {"mirrored left wider than the image", &src, 5, 0, 0, 0, cv::BORDER_WRAP, cv::BORDER_WRAP},
      {"mirrored right wider than the image", &src, 0, 5, 0, 0, cv::BORDER_WRAP, cv::BORDER_WRAP},
      {"mirrored top wider than the image", &src, 0, 0, 4, 0, cv::BORDER_WRAP, cv::BORDER_WRAP},
      {"mirrored bottom wider than the image", &src, 0, 0, 0, 4, cv::BORDER_REPLICATE,
       cv::BORDER_WRAP},
      {"negative width", &src, -1, 0, 0, 0, cv::BORDER_REPLICATE, cv::BORDER_REPLICATE},
      {"border on an empty image", &empty, 1, 0, 0, 0, cv::BORDER_REPLICATE,
       cv::BORDER_REPLICATE},
  };
  const BorderFn border = &orv::copyMakeBorder<float, 1>;
  for (const Case& c : cases) {
    // A marker of 7 shows whether the refused call wrote into the destination.
    cv::Mat dst(1, 1, CV_32FC1, cv::Scalar(7));
    EXPECT_THROW(border(*c.src, dst, c.l, c.r, c.t, c.b, c.x, c.y), cv::Exception) << c.what;
    EXPECT_EQ(dst.at<float>(0, 0), 7.f) << c.what;
  }
  // Exactly as wide as the image mirrors the whole image; repetition takes any width.
  cv::Mat dst;
  EXPECT_NO_THROW(border(src, dst, 4, 4, 3, 3, cv::BORDER_WRAP, cv::BORDER_WRAP));
  EXPECT_NO_THROW(border(src, dst, 20, 20, 20, 20, cv::BORDER_REPLICATE, cv::BORDER_REPLICATE));
  // Repeating 20 on every side gives 4 + 40 = 44 columns and 3 + 40 = 43 rows; cv::Size lists
  // width first.
  EXPECT_EQ(dst.size(), cv::Size(44, 43));
}

}  // namespace
