// GPU rotations, map composition and sphere-to-cube maps against orv::Transform.

#include <gtest/gtest.h>

#include <cmath>

#include "Cuda/Dewarp/CudaTransform.h"
#include "CudaTestUtil.h"
#include "Transform/Transform.h"

namespace orv {
namespace {

using s1_cuda_test::download;

// Each GPU rotation, applied in place to a nontrivial start matrix, must equal the host function
// applied in place to a copy. Angles beyond ±360 and negative ones check that both reduce angles
// the same way.
TEST(CudaTransform, RotationsEqualTheHostRotations) {
  const cv::Mat start = s1_cuda_test::lensRotation(33.f, -12.f, 7.f);
  struct Case {
    void (*gpu)(float, gpu::GpuMat&);
    void (*host)(float, float*);
  };
  const Case cases[] = {{cudaTransform::cuda_rotRoll, Transform::rotRoll},
                        {cudaTransform::cuda_rotPitch, Transform::rotPitch},
                        {cudaTransform::cuda_rotYaw, Transform::rotYaw}};
  for (const Case& c : cases)
    for (float angle : {90.f, 450.f, -90.f, 17.5f, -725.f}) {
      gpu::GpuMat R(start);
      c.gpu(angle, R);
      cv::Mat expected = start.clone();
      // The host version rotates the nine floats of the continuous 3x3 copy in place through its
      // data pointer.
      c.host(angle, expected.ptr<float>());
      EXPECT_TRUE(s1_cuda_test::equal(expected, download(R))) << angle;
    }
}

// From the identity, a yaw of 90 degrees must give rows (0, -1, 0), (1, 0, 0), (0, 0, 1) within
// 1e-7. A yaw of 450 degrees must match the 90-degree result under the same equality check.
TEST(CudaTransform, YawOfNinetyDegrees) {
  gpu::GpuMat R(cv::Mat::eye(3, 3, CV_32F));
  cudaTransform::cuda_rotYaw(90.f, R);
  const cv::Mat got = download(R);
  const cv::Mat expected = (cv::Mat_<float>(3, 3) << 0, -1, 0, 1, 0, 0, 0, 0, 1);
  EXPECT_LT(cv::norm(got, expected, cv::NORM_INF), 1e-7);
  gpu::GpuMat R450(cv::Mat::eye(3, 3, CV_32F));
  cudaTransform::cuda_rotYaw(450.f, R450);
  EXPECT_TRUE(s1_cuda_test::equal(got, download(R450)));
}

TEST(CudaTransform, RotationOfAMatrixThatIsNotThreeByThreeThrows) {
  gpu::GpuMat R(cv::Mat::eye(2, 3, CV_32F));
  // A 2x3 matrix must be rejected with cv::Exception rather than rotated.
  EXPECT_THROW(cudaTransform::cuda_rotRoll(10.f, R), cv::Exception);
}

// Runs the GPU merge and the CPU merge on the same a and b.
void expectMergeEqualsCpu(const cv::Mat& a, const cv::Mat& b) {
  gpu::GpuMat out;
  // The sizes go in as a's width and height, then b's. Passing an empty out lets the call create
  // it as CV_32FC2 of a's size.
  cudaTransform::mapMerge(gpu::GpuMat(a), gpu::GpuMat(b), out, a.cols, a.rows, b.cols, b.rows, gpu::Stream::Null());
  ASSERT_EQ(CV_32FC2, out.type());
  ASSERT_EQ(a.size(), out.size());
  // a and b are const, so writable clones supply the plain float pointers for the CPU call.
  cv::Mat aCopy = a.clone(), bCopy = b.clone();
  cv::Mat expected(a.size(), CV_32FC2);
  Transform::mapMerge(aCopy.ptr<float>(), bCopy.ptr<float>(), expected.ptr<float>(), a.cols, a.rows, b.cols, b.rows);
  EXPECT_TRUE(s1_cuda_test::equal(expected, download(out)));
}

TEST(CudaTransform, MapMergeEqualsTheCpuMerge) {
  // b has 41 rows and 83 columns. The first a holds positions inside b; the second spans -200 to
  // 300, so most entries fall outside b and go through the wrap and the clamp.
  const cv::Mat b = s1_cuda_test::randomMap(41, 83, 0.f, 1.f, 11);
  // Positions inside b, beyond its edges both ways, and a few wraps around its width.
  expectMergeEqualsCpu(s1_cuda_test::randomMap(37, 61, 0.f, 83.f, 12), b);
  expectMergeEqualsCpu(s1_cuda_test::randomMap(37, 61, -200.f, 300.f, 13), b);
  // Edge positions: the seam of the wrap, its exact multiples and the clamped rows.
  const cv::Mat edges = (cv::Mat_<cv::Vec2f>(2, 5) << cv::Vec2f(-0.5f, 3.f), cv::Vec2f(82.5f, 3.f),
                         cv::Vec2f(83.f, 0.f), cv::Vec2f(-83.f, 40.f), cv::Vec2f(10.f, -7.f),
                         cv::Vec2f(-1e-8f, 2.5f), cv::Vec2f(166.f, 41.f), cv::Vec2f(0.f, 39.5f),
                         cv::Vec2f(82.999f, 100.f), cv::Vec2f(-0.f, 0.f));
  expectMergeEqualsCpu(edges, b);
}

TEST(CudaTransform, MapMergeWrapsXAndClampsY) {
  cv::Mat b(5, 4, CV_32FC2);
  // b's first channel holds the column index and its second holds 10 times the row, so each output
  // value shows where in b it was sampled.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 4; ++x) b.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(x), static_cast<float>(10 * y));
  const cv::Mat a = (cv::Mat_<cv::Vec2f>(1, 2) << cv::Vec2f(-0.5f, 3.f), cv::Vec2f(2.f, -7.f));
  gpu::GpuMat out;
  cudaTransform::mapMerge(gpu::GpuMat(a), gpu::GpuMat(b), out, 2, 1, 4, 5, gpu::Stream::Null());
  const cv::Mat got = download(out);
  // (-0.5, 3): halfway between the last column (3) and the first (0), on row 3.
  EXPECT_FLOAT_EQ(1.5f, got.at<cv::Vec2f>(0, 0)[0]);
  EXPECT_FLOAT_EQ(30.f, got.at<cv::Vec2f>(0, 0)[1]);
  // (2, -7): row 0, column 2.
  EXPECT_FLOAT_EQ(2.f, got.at<cv::Vec2f>(0, 1)[0]);
  EXPECT_FLOAT_EQ(0.f, got.at<cv::Vec2f>(0, 1)[1]);
}

TEST(CudaTransform, MapMergeWritesIntoAGivenOutputOnly) {
  const cv::Mat a = s1_cuda_test::randomMap(6, 9, 0.f, 9.f, 21);
  const cv::Mat b = s1_cuda_test::randomMap(6, 9, 0.f, 1.f, 22);
  // A preallocated 10 by 12 output must keep its size. Only the top-left 6 by 9 block may change;
  // the test checks that the rest stays at -3.
  gpu::GpuMat out(10, 12, CV_32FC2, cv::Scalar::all(-3));
  cudaTransform::mapMerge(gpu::GpuMat(a), gpu::GpuMat(b), out, 9, 6, 9, 6, gpu::Stream::Null());
  ASSERT_EQ(cv::Size(12, 10), out.size());
  const cv::Mat got = download(out);
  cv::Mat aCopy = a.clone(), bCopy = b.clone(), expected(6, 9, CV_32FC2);
  Transform::mapMerge(aCopy.ptr<float>(), bCopy.ptr<float>(), expected.ptr<float>(), 9, 6, 9, 6);
  EXPECT_TRUE(s1_cuda_test::equal(expected, got(cv::Rect(0, 0, 9, 6))));
  // reshape(1) splits the two channels so every float, not every pixel, is compared with -3.
  EXPECT_EQ(0, cv::countNonZero(got.colRange(9, 12).reshape(1) != -3));
  EXPECT_EQ(0, cv::countNonZero(got.rowRange(6, 10).reshape(1) != -3));
}

TEST(CudaTransform, SphereToCubeEqualsTheCpuMap) {
  const int outW = 96, outH = 64;
  const cv::Mat R = s1_cuda_test::lensRotation(40.f, 15.f, -20.f);
  // Both map types, each with and without a rotation, must equal the CPU map for a 512 by 256
  // source and a 96 by 64 output.
  for (const MAPTYPE type : {PIXEL, NORMALIZED})
    for (const bool withR : {false, true}) {
      gpu::GpuMat map;
      // An empty GpuMat is the GPU side's "no rotation", matching the nullptr passed to the CPU
      // version.
      cudaTransform::sphere2Cube(map, 512, 256, outW, outH, withR ? gpu::GpuMat(R) : gpu::GpuMat(), type,
                                 gpu::Stream::Null());
      ASSERT_EQ(cv::Size(outW, outH), map.size());
      cv::Mat expected(outH, outW, CV_32FC2);
      cv::Mat Rcopy = R.clone();
      Transform::sphere2Cube(expected.ptr<float>(), 512, 256, outW, outH, withR ? Rcopy.ptr<float>() : nullptr, type);
      EXPECT_TRUE(s1_cuda_test::equal(expected, download(map))) << type << " " << withR;
    }
}

TEST(CudaTransform, SphereToCubeWithAnEmptyRotationIsTheIdentity) {
  gpu::GpuMat none, identity;
  // An empty rotation must give the same map as an explicit 3x3 identity.
  cudaTransform::sphere2Cube(none, 300, 150, 48, 32, gpu::GpuMat(), NORMALIZED, gpu::Stream::Null());
  cudaTransform::sphere2Cube(identity, 300, 150, 48, 32, gpu::GpuMat(cv::Mat::eye(3, 3, CV_32F)), NORMALIZED,
                             gpu::Stream::Null());
  EXPECT_TRUE(s1_cuda_test::equal(download(none), download(identity)));
}

// For an angle inside one turn, cos_wrap must return exactly what std::cos returns.
TEST(CudaTransform, CosWrap) { EXPECT_EQ(std::cos(0.7f), cudaTransform::cos_wrap(0.7f)); }

}  // namespace
}  // namespace orv
