// Calibration records: construction, the rig fix-up of the angle constructor and the
// file-stream form.

#include "CameraParams.h"
#include "CameraTestUtil.h"
#include "Lens.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace orv {
namespace {

using test::kPi;

TEST(IntrinsicRecord, DefaultIsAllZero) {
  tagFisheyeIntrincParams<double> r;
  EXPECT_EQ(r.center, cv::Point2d(0, 0));
  EXPECT_EQ(r.radius, 0);
  EXPECT_EQ(r.fov, 0);
  EXPECT_EQ(r.coeffs, (cv::Vec<double, 5>::all(0)));
  EXPECT_EQ(r.lensType, 0);
  EXPECT_EQ(r.version, 0);
}

// The centre stays at zero and radius is 1, while the field of view and all five coefficients come
// from the type 12 table, each rounded to float.
TEST(IntrinsicRecord, LensTableConstructor) {
  tagFisheyeIntrincParams<float> r(12, 7);
  EXPECT_EQ(r.center, cv::Point2f(0, 0));
  EXPECT_EQ(r.radius, 1.0f);
  EXPECT_EQ(r.fov, 200.0f);
  std::vector<double> c;
  Lens::getCoeff(c, 12);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(r.coeffs[k], static_cast<float>(c[k]));
  EXPECT_EQ(r.lensType, 12);
  EXPECT_EQ(r.version, 7);
}

// One rig case: lens type, version and the expected axis-angle vector of the stored rotation.
struct AngleCase {
  int lensType;
  int version;
  double expected[3];
};

// All three angles 0: the stored rotation is A^T F, F the rig fix-up.
TEST(ExtrinsicRecord, RigFixUpAtZeroAngles) {
  // For type 12 version 2 the expected (0, π/2, 0) equals A^T alone, with A from the next test,
  // since A^T is Ry(π/2); the two type 13 cases expect the same vector with and without
  // kFirstLensFlag set in the version.
  const AngleCase cases[] = {
      {12, 7, {0, 0, 0}},           {12, 8, {0, 0, 0}},
      {12, 2, {0, kPi / 2, 0}},     {12, 6, {0, 0, kPi}},
      {13, 9, {0, 0, kPi / 2}},     {13, 7 | kFirstLensFlag, {0, 0, kPi / 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lens type " << c.lensType << " version " << c.version);
    // The float record's vector is checked to 1e-6; only the double record's translation is
    // checked, and it starts at zero.
    tagExtrincParams<double> d(0, 0, 0, c.lensType, c.version);
    tagExtrincParams<float> f(0, 0, 0, c.lensType, c.version);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(d.axisAngle[k], c.expected[k], 1e-12);
      EXPECT_NEAR(f.axisAngle[k], c.expected[k], 1e-6);
      EXPECT_EQ(d.translation[k], 0);
    }
  }
}

// The stored rotation is A^T Ry(pitch) Rz(yaw) Rx(roll) F.
TEST(ExtrinsicRecord, AngleConstructorMatchesMatrixProduct) {
  const double pitch = 10, yaw = 20, roll = 30;
  // A is the matrix whose transpose multiplies the angle product on the left for type 12 version
  // 2.
  const cv::Matx33d A(0, 0, -1, 0, 1, 0, 1, 0, 0);
  const cv::Matx33d M = test::Ry(test::radians(pitch)) * test::Rz(test::radians(yaw)) *
                        test::Rx(test::radians(roll));
  tagExtrincParams<double> e(pitch, yaw, roll, 12, 2);
  double R[9];
  // getRotation writes nine doubles, compared in the row-major order of the Matx values.
  e.getRotation(R);
  EXPECT_LT(test::maxDifference(R, (A.t() * M).val), 1e-12);
}

TEST(ExtrinsicRecord, ArrayConstructorsAndTranslation) {
  const double v[3] = {0.1, 0.2, 0.3}, t[3] = {4, 5, 6};
  // Built from the axis-angle array alone the translation is zero; with a second array it is
  // copied in.
  tagExtrincParams<double> a(v), b(v, t);
  double out[3];
  a.getTranslation(out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2], 0);
  b.getTranslation(out);
  EXPECT_EQ(out[1], 5);
  EXPECT_EQ(b.axisAngle[2], 0.3);
  tagExtrincParams<double> c;
  // Copy assignment carries both arrays.
  c = b;
  EXPECT_EQ(c.translation[2], 6);
  EXPECT_EQ(c.axisAngle[0], 0.1);
}

tagFisheyeIntrincParams<double> typeTwelveRecord() {
  tagFisheyeIntrincParams<double> r(12, 7);
  r.center = {1280, 720};
  r.radius = 1280;
  return r;
}

TEST(RecordStream, IntrinsicWrittenExactly) {
  std::ostringstream out;
  EXPECT_EQ(typeTwelveRecord().write(out), 1);
  // One group per line: centre x and y, radius, fov, the five coefficients each followed by a
  // space, lens type, version; write returns 1 on success, and numbers use the stream's default
  // formatting.
  EXPECT_EQ(out.str(),
            "1280 720\n1280\n200\n-0.0010317 0.033102 -1.6306e-05 1.3047e-07 -3.2436e-09 \n"
            "12\n7\n");
}

TEST(RecordStream, ExtrinsicWrittenExactly) {
  const double v[3] = {1.0472, 0, 0};
  std::ostringstream out;
  EXPECT_EQ(tagExtrincParams<double>(v).write(out), 1);
  // Axis angle on one line, translation on the next, with zeros for the translation not given.
  EXPECT_EQ(out.str(), "1.0472 0 0\n0 0 0\n");
}

// Written to a real file and read back: the values as printed.
TEST(RecordStream, FileRoundTrip) {
  const orv_test::TempDir dir;
  const std::string path = dir.str() + "/record_round_trip.txt";
  const auto written = typeTwelveRecord();
  const float v[3] = {1.0472f, -0.5f, 0.25f}, t[3] = {1, 2, 3};
  const tagExtrincParams<float> writtenExtrinsic(v, t);
  {
    std::fstream file(path, std::ios::out | std::ios::trunc);
    ASSERT_EQ(written.write(file), 1);
    ASSERT_EQ(writtenExtrinsic.write(file), 1);
  }
  tagFisheyeIntrincParams<double> read;
  tagExtrincParams<float> readExtrinsic;
  std::fstream file(path, std::ios::in);
  ASSERT_EQ(read.read(file), 1);
  ASSERT_EQ(readExtrinsic.read(file), 1);
  EXPECT_EQ(read.center, written.center);
  EXPECT_EQ(read.radius, written.radius);
  EXPECT_EQ(read.fov, written.fov);
  // The coefficients read back equal the printed text, such as -0.0010317.
  EXPECT_EQ(read.coeffs[0], -0.0010317);
  EXPECT_EQ(read.coeffs[4], -3.2436e-09);
  EXPECT_EQ(read.lensType, 12);
  EXPECT_EQ(read.version, 7);
  for (int k = 0; k < 3; ++k) {
    // The float extrinsic values survive the text round trip exactly.
    EXPECT_EQ(readExtrinsic.axisAngle[k], v[k]);
    EXPECT_EQ(readExtrinsic.translation[k], t[k]);
  }
}

// A stream that cannot take or deliver the values is reported; the fields that could not be
// read keep their values.
TEST(RecordStream, FailedStreamReported) {
  std::ostringstream closed;
  // With badbit set every write fails, and both writers report it with 0.
  closed.setstate(std::ios::badbit);
  EXPECT_EQ(typeTwelveRecord().write(closed), 0);
  EXPECT_EQ(tagExtrincParams<double>().write(closed), 0);

  // The "x" stops the read at the third coefficient: centre, radius, fov and the first two
  // coefficients take the new values, while the rest keep the record's own.
  std::istringstream truncated("1 2\n3\n4\n0.1 0.2 x");
  tagFisheyeIntrincParams<double> r = typeTwelveRecord();
  EXPECT_EQ(r.read(truncated), 0);
  EXPECT_EQ(r.center, cv::Point2d(1, 2));
  EXPECT_EQ(r.radius, 3);
  EXPECT_EQ(r.fov, 4);
  EXPECT_EQ(r.coeffs[1], 0.2);
  EXPECT_EQ(r.coeffs[2], typeTwelveRecord().coeffs[2]);  // the field that failed is kept
  EXPECT_EQ(r.lensType, 12);
  EXPECT_EQ(r.version, 7);

  std::istringstream empty("");
  const double v[3] = {1, 2, 3};
  tagExtrincParams<double> e(v);
  // An empty stream fails at once, and the axis angle keeps its constructed values.
  EXPECT_EQ(e.read(empty), 0);
  EXPECT_EQ(e.axisAngle[2], 3);
}

}  // namespace
}  // namespace orv
