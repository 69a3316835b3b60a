// Rotation conversions of the extrinsic record and the Euler angles of six axis sequences.

#include "CameraParams.h"
#include "CameraTestUtil.h"
#include "rotation_transform.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orv {
namespace {

using test::kPi;
using test::radians;

TEST(Rotation, MatrixOfRotationVector) {
  const double quarter[3] = {0, 0, kPi / 2};
  double R[9];
  tagExtrincParams<double>(quarter).getRotation(R);
  const double expected[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_LT(test::maxDifference(R, expected), 1e-15);

  float Rf[9];
  tagExtrincParams<float>().getRotation(Rf);
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(test::maxDifference(Rf, identity), 0);
}

TEST(Rotation, AxisAngleGetAndSet) {
  const double t[3] = {7, 8, 9}, v[3] = {0.1, 0.2, 0.3};
  tagExtrincParams<double> e(v, t);
  const double w[3] = {-1, 0.5, 2};
  e.setAxisAngle(w);
  double out[3];
  e.getAxisAngle(out);
  EXPECT_EQ(out[0], -1);
  EXPECT_EQ(out[2], 2);
  EXPECT_EQ(e.translation[1], 8);  // left alone
}

TEST(Rotation, Quaternion) {
  struct Case {
    double vector[3];
    double expected[4];
  } const cases[] = {
      {{0, 0, 0}, {0, 0, 0, 1}},
      {{kPi / 3, 0, 0}, {0.5, 0, 0, 0.8660254}},
      {{0.5, 0, 0}, {0.247404, 0, 0, 0.968912}},
      {{0, 0, -kPi}, {0, 0, -1, 0}},
  };
  for (const auto& c : cases) {
    double q[4];
    tagExtrincParams<double>(c.vector).getQuaternion(q);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(q[k], c.expected[k], 1e-6);
  }
  // A float vector shorter than 2^-23 counts as no rotation.
  const float tiny[3] = {1e-7f, 0, 0};
  float q[4];
  tagExtrincParams<float>(tiny).getQuaternion(q);
  EXPECT_EQ(q[0], 0.0f);
  EXPECT_EQ(q[3], 1.0f);
}

// getEuler gives back the constructor's angles for every fix-up that it can undo.
TEST(Rotation, EulerUndoesTheRigFixUp) {
  struct Case {
    int lensType;
    int version;
  };
  std::vector<Case> cases = {{12, 7}, {12, 8}, {12, 6}, {12, 2}, {12, 7 | kFirstLensFlag}};
  for (int v = 0; v <= 10; ++v) cases.push_back({13, v});
  cases.push_back({13, 7 | kFirstLensFlag});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lens type " << c.lensType << " version " << c.version);
    double pitch, yaw, roll;
    tagExtrincParams<double>(10, 20, 30, c.lensType, c.version)
        .getEuler(pitch, yaw, roll, c.lensType, c.version);
    EXPECT_NEAR(pitch, 0.174533, 1e-6);
    EXPECT_NEAR(yaw, 0.349066, 1e-6);
    EXPECT_NEAR(roll, 0.523599, 1e-6);
    float fp, fy, fr;
    tagExtrincParams<float>(10, 20, 30, c.lensType, c.version)
        .getEuler(fp, fy, fr, c.lensType, c.version);
    EXPECT_NEAR(fp, radians(10), 1e-5);
    EXPECT_NEAR(fy, radians(20), 1e-5);
    EXPECT_NEAR(fr, radians(30), 1e-5);
  }
}

// Lens type 13 with an unflagged version of 9 or more: the factor B that the constructor
// puts on is taken off again, so the angles come back as given (not as -170, -20, 150).
TEST(Rotation, EulerUndoesFactorBForLensType13Version9) {
  for (int version : {9, 12}) {
    double pitch, yaw, roll;
    tagExtrincParams<double>(10, 20, 30, 13, version).getEuler(pitch, yaw, roll, 13, version);
    EXPECT_NEAR(pitch, radians(10), 1e-12);
    EXPECT_NEAR(yaw, radians(20), 1e-12);
    EXPECT_NEAR(roll, radians(30), 1e-12);
  }
}

// The refined rotation of a record built from angles is Ry(pitch) Rz(yaw) Rx(roll).
TEST(Rotation, RefinedRotationIsTheEulerProduct) {
  const cv::Matx33d M = test::Ry(radians(-35)) * test::Rz(radians(50)) * test::Rx(radians(120));
  for (int version : {2, 6, 7, 8}) {
    double R[9];
    tagExtrincParams<double>(-35, 50, 120, 12, version).getRefinedRotation(R, 12, version);
    EXPECT_LT(test::maxDifference(R, M.val), 1e-12) << "version " << version;
  }
}

cv::Matx33d sequenceMatrix(tagEuler_SEQUENCE s, double a, double b, double c) {
  using test::Rx;
  using test::Ry;
  using test::Rz;
  switch (s) {
    case EULER_XYZ: return Rx(a) * Ry(b) * Rz(c);
    case EULER_XZY: return Rx(a) * Rz(b) * Ry(c);
    case EULER_YXZ: return Ry(a) * Rx(b) * Rz(c);
    case EULER_YZX: return Ry(a) * Rz(b) * Rx(c);
    case EULER_ZXY: return Rz(a) * Rx(b) * Ry(c);
    case EULER_ZYX: return Rz(a) * Ry(b) * Rx(c);
  }
  return cv::Matx33d::eye();
}

// Matrix -> angles -> matrix gives the same matrix for every sequence, over angles that
// cover all quadrants (the angle triples themselves need not come back).
TEST(Rotation, DCM2EulerRoundTripAllSequences) {
  const double angles[] = {-170, -100, -45, -5, 0, 30, 89, 91, 135, 179};
  const double middles[] = {-89, -60, -10, 0, 25, 70, 89};
  for (int s = EULER_XYZ; s <= EULER_ZYX; ++s) {
    const auto seq = static_cast<tagEuler_SEQUENCE>(s);
    for (double a : angles)
      for (double b : middles)
        for (double c : angles) {
          const cv::Matx33d M = sequenceMatrix(seq, radians(a), radians(b), radians(c));
          double out[3];
          DCM2Euler(M.val, out, seq);
          const cv::Matx33d back = sequenceMatrix(seq, out[0], out[1], out[2]);
          ASSERT_LT(test::maxDifference(back.val, M.val), 1e-12)
              << "sequence " << s << " angles " << a << " " << b << " " << c;
          // The float instance agrees to float precision.
          const cv::Matx33f Mf = M;
          float outf[3];
          DCM2Euler(Mf.val, outf, seq);
          const cv::Matx33d backf = sequenceMatrix(seq, outf[0], outf[1], outf[2]);
          ASSERT_LT(test::maxDifference(backf.val, M.val), 2e-5);
        }
  }
}

// With the middle angle at +-90 degrees the first and last axes coincide: the whole turn
// goes to the first angle and the matrix still comes back.
TEST(Rotation, DCM2EulerGimbalLock) {
  const double quarter[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};  // Rz(90)
  double out[3] = {9, 9, 9};
  DCM2Euler(quarter, out, EULER_YZX);
  EXPECT_NEAR(out[0], 0, 1e-15);
  EXPECT_NEAR(out[1], kPi / 2, 1e-15);
  EXPECT_EQ(out[2], 0);

  for (int s = EULER_XYZ; s <= EULER_ZYX; ++s) {
    const auto seq = static_cast<tagEuler_SEQUENCE>(s);
    for (double middle : {90.0, -90.0}) {
      const cv::Matx33d M = sequenceMatrix(seq, radians(40), radians(middle), radians(-25));
      DCM2Euler(M.val, out, seq);
      EXPECT_EQ(out[2], 0);
      const cv::Matx33d back = sequenceMatrix(seq, out[0], out[1], out[2]);
      EXPECT_LT(test::maxDifference(back.val, M.val), 1e-12) << "sequence " << s;
    }
  }
}

// A sine a hair beyond 1, as floating-point products leave it, still gives +-pi/2.
TEST(Rotation, DCM2EulerSineBeyondOne) {
  const double R[9] = {0, -1, 0, 1 + 2e-16, 0, 0, 0, 0, 1};
  double out[3];
  DCM2Euler(R, out, EULER_YZX);
  EXPECT_DOUBLE_EQ(out[1], kPi / 2);
  const float Rf[9] = {0, 1, 0, -1.0000001f, 0, 0, 0, 0, 1};
  float outf[3];
  DCM2Euler(Rf, outf, EULER_YZX);
  EXPECT_FLOAT_EQ(outf[1], static_cast<float>(-kPi / 2));
}

// Such a record: yaw 90 degrees, whose refined matrix carries m21 = 1 + 2^-52.
TEST(Rotation, EulerAtYawNinetyIsFinite) {
  const tagExtrincParams<double> e(-180, 90, -115, 12, 7);
  double R[9];
  e.getRefinedRotation(R, 12, 7);
  ASSERT_GT(R[3], 1.0);
  double pitch, yaw, roll;
  e.getEuler(pitch, yaw, roll, 12, 7);
  EXPECT_DOUBLE_EQ(yaw, kPi / 2);
  ASSERT_TRUE(std::isfinite(pitch));
  const cv::Matx33d back = test::Ry(pitch) * test::Rz(yaw) * test::Rx(roll);
  EXPECT_LT(test::maxDifference(back.val, R), 1e-12);
}

TEST(Rotation, DCM2EulerUnknownSequenceWritesNothing) {
  const double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int s : {6, 7, -1, 1000}) {
    double out[3] = {1, 2, 3};
    DCM2Euler(R, out, static_cast<tagEuler_SEQUENCE>(s));
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], 3);
  }
}

}  // namespace
}  // namespace orv
