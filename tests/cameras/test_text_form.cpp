// The text form of the calibration records: offset strings read into record lists and
// written back.

#include "CameraParams.h"
#include "CameraTestUtil.h"
#include "Lens.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orv {
namespace {

using test::kPi;
using test::kSixLensRig;

template <typename T>
struct Rig {
  std::vector<tagFisheyeIntrincParams<T>> intrinsics;
  std::vector<tagExtrincParams<T>> extrinsics;
  std::vector<cv::Size_<int>> sizes;
  int read(const std::string& text) { return fromString(text, intrinsics, extrinsics, sizes); }
};

std::vector<std::string> tokens(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string token; std::getline(in, token, '_');) out.push_back(token);
  return out;
}

template <typename T>
void checkBuiltInRig(const Rig<T>& rig, double tolerance) {
  ASSERT_EQ(rig.intrinsics.size(), 6u);
  ASSERT_EQ(rig.extrinsics.size(), 6u);
  ASSERT_EQ(rig.sizes.size(), 6u);
  std::vector<double> c12;
  Lens::getCoeff(c12, 12);
  // Version 7 makes every stored rotation a turn about the x axis.
  const double turns[6] = {0, kPi / 3, 2 * kPi / 3, kPi, -2 * kPi / 3, -kPi / 3};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(testing::Message() << "lens " << i);
    const auto& in = rig.intrinsics[i];
    EXPECT_EQ(rig.sizes[i], cv::Size(2560, 1440));
    EXPECT_EQ(in.center, cv::Point_<T>(1280, 720));
    EXPECT_EQ(in.radius, 1280);
    EXPECT_EQ(in.lensType, 12);
    EXPECT_EQ(in.version, 7);
    EXPECT_EQ(in.fov, 200);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(in.coeffs[k], static_cast<T>(c12[k]));
    const T* v = rig.extrinsics[i].axisAngle;
    EXPECT_NEAR(std::abs(v[0]), std::abs(turns[i]), tolerance);
    if (i != 3) {  // pi and -pi are the same turn
      EXPECT_NEAR(v[0], turns[i], tolerance);
    }
    EXPECT_NEAR(v[1], 0, tolerance);
    EXPECT_NEAR(v[2], 0, tolerance);
  }
}

TEST(TextForm, ReadsTheBuiltInRig) {
  Rig<float> rig;
  EXPECT_EQ(rig.read(kSixLensRig), 6);
  checkBuiltInRig(rig, 1e-6);
  Rig<double> rigd;
  EXPECT_EQ(rigd.read(kSixLensRig), 6);
  checkBuiltInRig(rigd, 1e-6);  // the angles are read as floats in both instances
}

// Read, written and read again: the same rig, token by token where the angles allow.
template <typename T>
void checkWriteBack() {
  Rig<T> rig;
  ASSERT_EQ(rig.read(kSixLensRig), 6);
  std::string text = "old text";
  ASSERT_EQ(toString(text, rig.intrinsics, rig.extrinsics, cv::Size(2560, 1440)), 6);
  const auto written = tokens(text), original = tokens(kSixLensRig);
  ASSERT_EQ(written.size(), 56u);
  // Count, circles, sizes, lens types and version come back token for token; the angles
  // (fields 3 to 5 of a group) may come back as another triple of the same rotation, which
  // is checked below.
  for (size_t k = 0; k < written.size(); ++k) {
    const size_t field = (k - 1) % 9;
    if (k == 0 || k == 55 || field < 3 || field > 5) {
      EXPECT_EQ(written[k], original[k]) << k;
    }
  }
  Rig<T> again;
  ASSERT_EQ(again.read(text), 6);
  checkBuiltInRig(again, 1e-5);
  for (int i = 0; i < 6; ++i) {
    T a[9], b[9];
    rig.extrinsics[i].getRotation(a);
    again.extrinsics[i].getRotation(b);
    EXPECT_LT(test::maxDifference(a, b), 1e-5) << "lens " << i;
  }
}

TEST(TextForm, WriteBackDescribesTheSameRig) {
  checkWriteBack<float>();
  checkWriteBack<double>();
}

// Angles that the fix-up of version 2 leaves unique come back as written.
TEST(TextForm, LensGroupWritesItsAngles) {
  std::vector<tagFisheyeIntrincParams<double>> in(1, tagFisheyeIntrincParams<double>(12, 2));
  in[0].radius = 900.5;
  in[0].center = {960.25, 540};
  std::vector<tagExtrincParams<double>> ex(1, tagExtrincParams<double>(-35, 50, 120, 12, 2));
  std::string text;
  ASSERT_EQ(toString(text, in, ex, cv::Size(1920, 1080)), 1);
  EXPECT_EQ(text, "1_900.500_960.250_540.000_50.000_-35.000_120.000_1920_1080_12_2");

  std::string appended = "x_";
  toString(appended, in[0], ex[0], cv::Size(1, 2));
  EXPECT_EQ(appended, "x_900.500_960.250_540.000_50.000_-35.000_120.000_1_2_12_");
}

TEST(TextForm, ListWriterRefusesBadLists) {
  std::vector<tagFisheyeIntrincParams<float>> in;
  std::vector<tagExtrincParams<float>> ex;
  std::string text = "kept";
  EXPECT_EQ(toString(text, in, ex, cv::Size(10, 10)), -1);
  EXPECT_EQ(text, "kept");
  in.resize(2, tagFisheyeIntrincParams<float>(12, 7));
  ex.resize(1);
  EXPECT_EQ(toString(text, in, ex, cv::Size(10, 10)), -1);
  EXPECT_EQ(text, "kept");
}

TEST(TextForm, VersionText) {
  Rig<double> rig;
  const std::string oneLens = "1_100_50_60_0_0_0_200_100_12_";
  EXPECT_EQ(rig.read(oneLens), 1);  // nothing after the last "_"
  EXPECT_EQ(rig.intrinsics[0].version, -1);
  EXPECT_EQ(rig.read(oneLens + "  "), 1);
  EXPECT_EQ(rig.intrinsics[0].version, -1);
  EXPECT_EQ(rig.read(oneLens + "v8"), 1);
  EXPECT_EQ(rig.intrinsics[0].version, 0);
  EXPECT_EQ(rig.read(oneLens + "8abc"), 1);
  EXPECT_EQ(rig.intrinsics[0].version, 8);
  EXPECT_EQ(rig.sizes[0], cv::Size(200, 100));
  EXPECT_EQ(rig.intrinsics[0].center, cv::Point2d(50, 60));
}

TEST(TextForm, EmptyAndZeroCounts) {
  Rig<float> rig;
  ASSERT_EQ(rig.read(kSixLensRig), 6);
  EXPECT_EQ(rig.read(""), 0);
  EXPECT_TRUE(rig.intrinsics.empty());
  EXPECT_TRUE(rig.extrinsics.empty());
  EXPECT_TRUE(rig.sizes.empty());
  ASSERT_EQ(rig.read(kSixLensRig), 6);
  EXPECT_EQ(rig.read("0_7"), 0);
  EXPECT_TRUE(rig.sizes.empty());
  ASSERT_EQ(rig.read(kSixLensRig), 6);
  EXPECT_EQ(rig.read("abc_7"), 0);
  EXPECT_TRUE(rig.intrinsics.empty());
}

// Malformed texts are rejected with -1 and leave the lists as they were.
TEST(TextForm, MalformedTextsFailCleanly) {
  const std::string sixLensNoVersion = kSixLensRig.substr(0, kSixLensRig.size() - 1);
  const std::string cases[] = {
      "-1_",
      "-1_7",
      "99999999_",
      "2147483647_1_2_3",
      "7" + kSixLensRig.substr(1),             // one group missing
      kSixLensRig.substr(0, 200),              // truncated inside a group
      sixLensNoVersion.substr(0, sixLensNoVersion.size() - 4),  // last group lacks its type
      "1_100_50_60_0_0_x_200_100_12_7",        // a field that is not a number
      "1_",
      "3_1_1_1_1_1_1_1_1_1_1_1_1_1_1_1_1_1_1_1_1_1_1_1_1_1_1",  // 26 fields for 27
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    Rig<float> rig;
    ASSERT_EQ(rig.read(kSixLensRig), 6);
    EXPECT_EQ(rig.read(text), -1);
    checkBuiltInRig(rig, 1e-6);
  }
}

// The lens reader on a stream: fields are read by formatted extraction, one separator
// character after each; a field that cannot be read stops the reading.
TEST(TextForm, LensReaderOnAStream) {
  std::istringstream in(" 1000.5_800_600_-0_90_0_1600_1200_13_");
  tagFisheyeIntrincParams<double> intrinsic;
  intrinsic.version = 2;
  tagExtrincParams<double> extrinsic;
  cv::Size size;
  fromString(in, intrinsic, extrinsic, size);
  EXPECT_FALSE(in.fail());
  EXPECT_EQ(intrinsic.radius, 1000.5);
  EXPECT_EQ(intrinsic.center, cv::Point2d(800, 600));
  EXPECT_EQ(size, cv::Size(1600, 1200));
  EXPECT_EQ(intrinsic.lensType, 13);
  EXPECT_EQ(intrinsic.fov, 210);
  const tagExtrincParams<double> expected(90, 0, 0, 13, 2);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(extrinsic.axisAngle[k], expected.axisAngle[k]);

  std::istringstream broken("500_1_2_3_x_5_6_7_8_");
  tagFisheyeIntrincParams<double> partial = intrinsic;
  fromString(broken, partial, extrinsic, size);
  EXPECT_TRUE(broken.fail());
  EXPECT_EQ(partial.radius, 500);
  EXPECT_EQ(partial.center, cv::Point2d(1, 2));
  EXPECT_EQ(partial.lensType, 13);  // not reached: kept
  EXPECT_EQ(size, cv::Size(1600, 1200));
}

const std::string kTwoLensRig =
    "2_960.000_960.000_960.000_0.000_0.000_0.000_"
    "955.500_2880.000_960.000_180.000_0.000_0.000_3840_1920_12_7";

TEST(TextForm, TwoLensReader) {
  tagFisheyeIntrincParams<double> first, second;
  tagExtrincParams<double> firstEx, secondEx;
  cv::Size size;
  fromString(kTwoLensRig, first, second, firstEx, secondEx, size);
  EXPECT_EQ(size, cv::Size(3840, 1920));
  EXPECT_EQ(first.radius, 960);
  EXPECT_EQ(second.radius, 955.5);
  EXPECT_EQ(second.center, cv::Point2d(2880, 960));
  for (const auto* r : {&first, &second}) {
    EXPECT_EQ(r->lensType, 12);
    EXPECT_EQ(r->version, 7);
    EXPECT_EQ(r->fov, 200);
    EXPECT_EQ(r->coeffs, first.coeffs);
  }
  // The first lens is flagged: no fix-up (R = A^T); the second gets F = A (R = identity
  // turned by the yaw, conjugated by A).
  const tagExtrincParams<double> flaggedZero(0, 0, 0, 12, 7 | kFirstLensFlag);
  EXPECT_NEAR(firstEx.axisAngle[1], kPi / 2, 1e-12);
  EXPECT_NEAR(flaggedZero.axisAngle[1], kPi / 2, 1e-12);
  const tagExtrincParams<double> expectedSecond(0, 180, 0, 12, 7);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(secondEx.axisAngle[k], expectedSecond.axisAngle[k]);

  std::istringstream stream(kTwoLensRig);
  tagFisheyeIntrincParams<float> f1, f2;
  tagExtrincParams<float> e1, e2;
  fromString(stream, f1, f2, e1, e2, size);
  EXPECT_FALSE(stream.fail());
  EXPECT_EQ(f2.version, 7);
}

// Written back, the two-lens text describes the same rotations; angles that have a single
// triple come back token for token.
TEST(TextForm, TwoLensRoundTrip) {
  tagFisheyeIntrincParams<double> first, second;
  tagExtrincParams<double> firstEx, secondEx;
  cv::Size size;
  fromString(kTwoLensRig, first, second, firstEx, secondEx, size);
  std::string text = "old";
  toString(text, first, second, firstEx, secondEx, size);
  ASSERT_EQ(tokens(text).size(), 17u);
  tagFisheyeIntrincParams<double> first2, second2;
  tagExtrincParams<double> firstEx2, secondEx2;
  fromString(text, first2, second2, firstEx2, secondEx2, size);
  double a[9], b[9];
  firstEx.getRotation(a);
  firstEx2.getRotation(b);
  EXPECT_LT(test::maxDifference(a, b), 1e-9);
  secondEx.getRotation(a);
  secondEx2.getRotation(b);
  EXPECT_LT(test::maxDifference(a, b), 1e-9);
  EXPECT_EQ(second2.radius, 955.5);
  EXPECT_EQ(size, cv::Size(3840, 1920));

  const std::string unique =
      "2_960.000_960.000_960.000_12.500_-3.000_7.250_"
      "955.500_2880.000_960.000_-45.000_170.000_-100.000_3840_1920_13_9";
  fromString(unique, first, second, firstEx, secondEx, size);
  toString(text, first, second, firstEx, secondEx, size);
  EXPECT_EQ(text, unique);
}

}  // namespace
}  // namespace orv
