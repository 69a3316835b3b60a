// GPU fisheye maps against their CPU twins: getMapNorm against Dewarp::getMap fed the sphere
// direction map's grid, getMap against the raw double-precision Dewarp::getMap, cudaGetMapRect against
// Dewarp::getMapRect, cuda_getMapCube against Dewarp::getMapCube, and the device lens table
// against the host one.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "llog_capture.h"
#include "Cuda/Dewarp/CudaDewarp.h"
#include "CudaTestUtil.h"
#include "Dewarp/Dewarp.h"
#include "Lens.h"
#include "kernels.h"

namespace orv {
namespace {

using s1_cuda_test::download;
using s1_cuda_test::lensRotation;

// Marks map elements that a builder left as they were.
const cv::Vec2f kUntouched(-7.f, -7.f);

struct TestLens {
  float cx, cy, radius;
  int width, height;
  float yaw, pitch, roll;
};

// A lens of the rig: a 640 by 480 picture whose image circle is cut by the picture's top and
// bottom edges, so that the map has elements inside the field of view but outside the picture.
const TestLens kLens{322.5f, 236.f, 300.f, 640, 480, 60.f, 10.f, -4.f};

cv::Mat gpuMapNorm(const TestLens& lens, int type, int mapWidth, int mapHeight, float fov, const cv::Mat& R) {
  gpu::GpuMat map(mapHeight, mapWidth, CV_32FC2, cv::Scalar(kUntouched[0], kUntouched[1]));
  gpu::GpuMat rotation(R);
  cuda_orv::getMapNorm(map, lens.cx, lens.cy, lens.radius, lens.width, lens.height, mapWidth, mapHeight, type,
                       rotation, 0, 0, 0, 0, 0.f, fov, gpu::Stream::Null());
  return download(map);
}

// The grid of the sphere direction map: first and last rows on the poles.
cv::Mat sphereDirections(int mapWidth, int mapHeight) {
  return s1_cuda_test::gpuGridDirections(mapWidth, mapHeight, mapHeight - 1);
}

// What getMapNorm must give: the CPU map on the sphere direction map's grid, positions outside
// the picture included.
cv::Mat expectedMapNorm(const TestLens& lens, int type, int mapWidth, int mapHeight, const cv::Mat& R) {
  cv::Mat cpu(mapHeight, mapWidth, CV_32FC2, cv::Scalar(kUntouched[0], kUntouched[1]));
  Dewarp::getMap(cpu, sphereDirections(mapWidth, mapHeight), lens.cx, lens.cy, lens.radius, type, lens.width,
                 lens.height, mapWidth, mapHeight, R);
  return cpu;
}

enum class Kind { Untouched, Zero, Position };
Kind kindOf(const cv::Vec2f& p) {
  if (p == kUntouched) return Kind::Untouched;
  return p == cv::Vec2f(0.f, 0.f) ? Kind::Zero : Kind::Position;
}

// Compares two maps element by element: the same kind everywhere except where `nearEdge`
// excuses it (an element on the border of the field of view, where the last bit of the
// arithmetic decides), positions within `tolerance`. Returns the number of
// elements compared as positions.
template <typename NearEdge>
int expectSameMap(const cv::Mat& expected, const cv::Mat& got, float tolerance, NearEdge nearEdge,
                  const std::string& what) {
  int positions = 0, failures = 0;
  for (int y = 0; y < expected.rows; ++y)
    for (int x = 0; x < expected.cols; ++x) {
      const cv::Vec2f e = expected.at<cv::Vec2f>(y, x), g = got.at<cv::Vec2f>(y, x);
      const Kind ke = kindOf(e), kg = kindOf(g);
      bool ok;
      if (ke != kg) {
        ok = nearEdge(y, x, e, g);
      } else {
        ok = ke != Kind::Position || (std::abs(e[0] - g[0]) <= tolerance && std::abs(e[1] - g[1]) <= tolerance);
        positions += ke == Kind::Position;
      }
      if (!ok && ++failures <= 5)
        ADD_FAILURE() << what << " at (" << y << ", " << x << "): expected " << e << ", got " << g;
    }
  return positions;
}

TEST(CudaLensMap, GetMapNormEqualsTheCpuMapForEveryLensType) {
  // Types the table lists, the default row (0, 7, 200), and 268 whose low eight bits are 12.
  const int types[] = {1, 2, 6, 8, 9, 10, 11, 12, 13, 14, 15, 0, 7, 200, 268};
  const int W = 96, H = 48;
  const cv::Mat directions = sphereDirections(W, H);
  const cv::Mat R = lensRotation(kLens.yaw, kLens.pitch, kLens.roll);
  for (int type : types) {
    const cv::Mat got = gpuMapNorm(kLens, type, W, H, 0.f, R);
    const cv::Mat expected = expectedMapNorm(kLens, type, W, H, R);
    const float halfFov = static_cast<float>(Lens::getFov(type)) / 2;
    const auto nearEdge = [&](int y, int x, const cv::Vec2f&, const cv::Vec2f&) {
      return std::abs(s1_cuda_test::lensAngle(R, directions.at<cv::Vec3f>(y, x)) - halfFov) < 1e-3f;
    };
    const int positions = expectSameMap(expected, got, 2e-6f, nearEdge, "type " + std::to_string(type));
    EXPECT_GT(positions, W * H / 5) << type;
    // The circle is cut by the picture's edges: directions inside the field of view but beyond
    // the picture keep their position (a reader clamps it to the edge) rather than (0, 0).
    int outside = 0;
    for (auto it = got.begin<cv::Vec2f>(); it != got.end<cv::Vec2f>(); ++it) {
      const cv::Vec2f p = *it;
      if (kindOf(p) != Kind::Untouched) outside += !(p[0] >= 0.f && p[0] < 1.f && p[1] >= 0.f && p[1] < 1.f);
    }
    EXPECT_GT(outside, 0) << type;
  }
}

TEST(CudaLensMap, DeviceLensTableEqualsTheHostTableNarrowedToFloat) {
  std::vector<int> types;
  for (int t = 0; t < 300; ++t) types.push_back(t);
  types.push_back(-1);
  gpu::GpuMat coeff;
  s1_cuda_test::deviceCoefficients(types, coeff);
  const cv::Mat got = download(coeff);
  std::vector<double> c;
  for (size_t t = 0; t < types.size(); ++t) {
    Lens::getCoeff(c, types[t]);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(static_cast<float>(c[k]), got.at<float>(static_cast<int>(t), k)) << types[t];
  }

  // r(theta) on the device agrees with the host's float form (the powers are taken differently).
  const std::vector<int> someTypes = {1, 12, 14, 15, 0};
  cv::Mat theta(static_cast<int>(someTypes.size()), 60, CV_32FC1);
  for (int j = 0; j < theta.cols; ++j) theta.col(j).setTo(2.f * j + 0.25f);
  gpu::GpuMat radius;
  s1_cuda_test::deviceRadius(someTypes, gpu::GpuMat(theta), radius);
  const cv::Mat r = download(radius);
  for (int i = 0; i < theta.rows; ++i)
    for (int j = 0; j < theta.cols; ++j) {
      const float host = fov2Radius<float>(theta.at<float>(i, j), someTypes[i]);
      EXPECT_NEAR(host, r.at<float>(i, j), 4e-7f * std::max(1.f, std::abs(host))) << someTypes[i];
    }
}

TEST(CudaLensMap, FieldOfViewNarrowsTheTestButNotTheScale) {
  const int W = 80, H = 40, type = 12;
  const cv::Mat R = lensRotation(kLens.yaw, kLens.pitch, kLens.roll);
  const cv::Mat own = gpuMapNorm(kLens, type, W, H, 0.f, R);
  EXPECT_TRUE(s1_cuda_test::equal(own, gpuMapNorm(kLens, type, W, H, static_cast<float>(Lens::getFov(type)), R)));

  const cv::Mat narrow = gpuMapNorm(kLens, type, W, H, 150.f, R);
  const cv::Mat directions = sphereDirections(W, H);
  int dropped = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const float angle = s1_cuda_test::lensAngle(R, directions.at<cv::Vec3f>(y, x));
      const cv::Vec2f n = narrow.at<cv::Vec2f>(y, x), o = own.at<cv::Vec2f>(y, x);
      if (angle > 75.001f) {
        EXPECT_EQ(kUntouched, n) << y << ", " << x;
        dropped += o != kUntouched;
      } else if (angle < 74.999f) {
        EXPECT_EQ(o, n) << y << ", " << x;  // same polynomial scale
      }
    }
  EXPECT_GT(dropped, 0);
}

TEST(CudaLensMap, RegionFillsOnlyItsBlockThroughAViewAtItsCorner) {
  const int W = 64, H = 32, type = 12;
  const cv::Mat R = lensRotation(-30.f, 5.f, 0.f);
  const cv::Mat whole = gpuMapNorm(kLens, type, W, H, 0.f, R);

  const cv::Rect region(9, 5, 37, 19);
  gpu::GpuMat map(H, W, CV_32FC2, cv::Scalar(kUntouched[0], kUntouched[1]));
  gpu::GpuMat view = map(region);
  gpu::GpuMat rotation(R);
  cuda_orv::getMapNorm(view, kLens.cx, kLens.cy, kLens.radius, kLens.width, kLens.height, W, H, type, rotation,
                       region.x, region.y, region.width, region.height, 0.f, 0.f, gpu::Stream::Null());
  const cv::Mat got = download(map);
  cv::Mat expected(H, W, CV_32FC2, cv::Scalar(kUntouched[0], kUntouched[1]));
  whole(region).copyTo(expected(region));
  EXPECT_TRUE(s1_cuda_test::equal(expected, got));

  // A region of width 0 means the whole map.
  gpu::GpuMat all(H, W, CV_32FC2, cv::Scalar(kUntouched[0], kUntouched[1]));
  cuda_orv::getMapNorm(all, kLens.cx, kLens.cy, kLens.radius, kLens.width, kLens.height, W, H, type, rotation, 7, 3,
                       0, 12, 0.f, 0.f, gpu::Stream::Null());
  EXPECT_TRUE(s1_cuda_test::equal(whole, download(all)));
}

TEST(CudaLensMap, RowsMeetBothPoles) {
  // The lens looks at the zenith (R = I): row r lies r * 180 / (H - 1) degrees off the axis, as
  // in the sphere direction map, so with H = 92 and half a field of view of 118 degrees rows 0
  // to 59 (116.7 degrees) are mapped and row 60 (118.7) is not; the last row lies at 180.
  const int W = 8, H = 92, type = 0;
  const TestLens centred{320.f, 240.f, 230.f, 640, 480, 0.f, 0.f, 0.f};
  const cv::Mat got = gpuMapNorm(centred, type, W, H, 0.f, cv::Mat::eye(3, 3, CV_32F));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) EXPECT_EQ(y <= 59, got.at<cv::Vec2f>(y, x) != kUntouched) << y;
  // Row r lies r * 180 / 91 degrees off the axis (row 0 on it, where r(0) = c0 is not 0).
  const cv::Vec3f nadir = sphereDirections(W, H).at<cv::Vec3f>(H - 1, 0);
  EXPECT_NEAR(180.f, s1_cuda_test::lensAngle(cv::Mat::eye(3, 3, CV_32F), nadir), 1e-3f);
  for (int row : {0, 30, 59}) {
    const cv::Vec2f p = got.at<cv::Vec2f>(row, 3);
    const float expected = 230.f * fov2Radius<float>(row * 180.f / 91, type) / fov2Radius<float>(118.f, type);
    EXPECT_NEAR(expected, std::hypot(p[0] * 640 - 320, p[1] * 480 - 240), 2e-3f) << row;
  }
}

TEST(CudaLensMap, ScaleOfTypes14And15UsesTheirOwnPolynomial) {
  // The lens looks at the zenith; the radius of each mapped row follows the type's own
  // polynomial, which holds only when the device table has the type's row.
  const TestLens centred{320.f, 240.f, 200.f, 640, 480, 0.f, 0.f, 0.f};
  const int H = 362;  // about half a degree per row
  for (int type : {14, 15}) {
    const float halfFov = static_cast<float>(Lens::getFov(type)) / 2;
    const int rim = static_cast<int>(halfFov * (H - 1) / 180);  // the last row inside the field of view
    const cv::Mat got = gpuMapNorm(centred, type, 4, H, 0.f, cv::Mat::eye(3, 3, CV_32F));
    for (int row : {rim / 3, 2 * rim / 3, rim}) {
      const cv::Vec2f p = got.at<cv::Vec2f>(row, 0);
      ASSERT_NE(kUntouched, p) << type;
      const float expected =
          200.f * fov2Radius<float>(row * 180.f / (H - 1), type) / fov2Radius<float>(halfFov, type);
      EXPECT_NEAR(expected, std::hypot(p[0] * 640 - 320, p[1] * 480 - 240), 2e-3f) << type << " row " << row;
    }
    EXPECT_EQ(kUntouched, got.at<cv::Vec2f>(rim + 1, 0)) << type;
  }
}

TEST(CudaLensMap, PixelMapEqualsTheRawCpuMap) {
  const int W = 96, H = 48, type = 12;
  // The circle is given in a 1280 by 960 calibration picture; the map is wanted for 640 by 480.
  const float cx = 645.f, cy = 472.f, radius = 600.f;
  const cv::Mat R = lensRotation(120.f, -8.f, 3.f);
  gpu::GpuMat map(H, W, CV_32FC2, cv::Scalar::all(0));
  gpu::GpuMat rotation(R);
  cuda_orv::getMap(map, cx, cy, radius, 1280, 960, 640, 480, W, H, type, rotation, 0, 0, 0, 0, 0.f, 0.f,
                   gpu::Stream::Null());
  const cv::Mat got = download(map);
  cv::Mat expected(H, W, CV_32FC2);
  Dewarp::getMap(expected.ptr<float>(), cx, cy, radius, 1280, 960, 640, 480, W, H, type, R.ptr<float>(), 0, 0, 0, 0,
                 0.f, 0.f, PIXEL);
  const cv::Mat directions = s1_cuda_test::gpuGridDirections(W, H, H);
  // The CPU twin runs in double precision: positions agree to a few thousandths of a pixel.
  const auto nearEdge = [&](int y, int x, const cv::Vec2f& e, const cv::Vec2f& g) {
    if (std::abs(s1_cuda_test::lensAngle(R, directions.at<cv::Vec3f>(y, x)) - 100.f) < 1e-3f) return true;
    const cv::Vec2f p = kindOf(e) == Kind::Position ? e : g;
    return std::min({std::abs(p[0]), std::abs(639 - p[0]), std::abs(p[1]), std::abs(479 - p[1])}) < 1e-2f;
  };
  EXPECT_GT(expectSameMap(expected, got, 5e-3f, nearEdge, "pixel map"), W * H / 5);
}

TEST(CudaLensMap, RectilinearViewEqualsTheCpuView) {
  _LenParam lens;
  lens.fov = static_cast<float>(Lens::getFov(12));
  lens.cx = 1282.f;
  lens.cy = 716.f;
  lens.radius = 1250.f;
  lens.width = 2560;
  lens.height = 1440;
  lens.type = 12;
  _Euler euler;
  euler.yaw = 35.f;
  euler.pitch = -12.f;
  euler.roll = 4.f;
  const cv::Mat extra = lensRotation(10.f, -20.f, 5.f);
  const int outW = 72, outH = 40;
  for (int lensesPerImage : {1, 2, 3}) {
    lens.lensesPerImage = lensesPerImage;
    for (const bool withR : {false, true}) {
      gpu::GpuMat map(outH, outW, CV_32FC2, cv::Scalar::all(-5));
      const cudaError_t error =
          cuda_orv::cudaGetMapRect(map, lens, euler, 1280, 720, outW, outH, 90.f,
                                   withR ? gpu::GpuMat(extra) : gpu::GpuMat(), 15.f, gpu::Stream::Null());
      ASSERT_EQ(cudaSuccess, error);
      const cv::Mat got = download(map);
      float* cpu = Dewarp::getMapRect(lens, euler, 1280, 720, outW, outH, 90.f, withR ? extra.ptr<float>() : nullptr,
                                      15.f, PIXEL);
      const cv::Mat expected = cv::Mat(outH, outW, CV_32FC2, cpu).clone();
      delete[] cpu;
      const auto nearEdge = [](int, int, const cv::Vec2f& e, const cv::Vec2f& g) {
        const cv::Vec2f p = kindOf(e) == Kind::Position ? e : g;
        return std::min({std::abs(p[0]), std::abs(p[0] - 640), std::abs(p[0] - 1279), std::abs(p[1]),
                         std::abs(p[1] - 719)}) < 1e-2f;
      };
      const int positions = expectSameMap(expected, got, 2e-3f, nearEdge,
                                          "lenses per image " + std::to_string(lensesPerImage));
      if (lensesPerImage == 3)
        EXPECT_EQ(0, positions);
      else
        EXPECT_GT(positions, outW * outH / 10) << lensesPerImage;
    }
  }
}

TEST(CudaLensMap, CubeFaceEqualsTheCpuFaceInPixelsAndFractions) {
  const int sphereW = 256, sphereH = 128, side = 24;
  const cv::Mat R = lensRotation(25.f, 10.f, -5.f);
  for (int face = POS_Y; face <= POS_X; ++face) {
    for (const bool withR : {false, true}) {
      float* cpu = Dewarp::getMapCube(sphereW, sphereH, side, static_cast<CUBETYPE>(face), PIXEL,
                                      withR ? R.ptr<float>() : nullptr);
      const cv::Mat expected = cv::Mat(side, side, CV_32FC2, cpu).clone();
      delete[] cpu;
      for (const MAPTYPE type : {PIXEL, NORMALIZED}) {
        gpu::GpuMat map(side, side, CV_32FC2, cv::Scalar::all(-1));
        cuda_orv::cuda_getMapCube(map, sphereW, sphereH, side, static_cast<CUBETYPE>(face), type,
                                  withR ? gpu::GpuMat(R) : gpu::GpuMat(), gpu::Stream::Null());
        cv::Mat got = download(map);
        if (type == NORMALIZED) cv::multiply(got, cv::Scalar(sphereW, sphereH), got);
        // Columns near the seam at azimuth 0 may land on either side of it.
        for (int y = 0; y < side; ++y)
          for (int x = 0; x < side; ++x) {
            const cv::Vec2f e = expected.at<cv::Vec2f>(y, x), g = got.at<cv::Vec2f>(y, x);
            const float dx = std::abs(e[0] - g[0]);
            EXPECT_LT(std::min(dx, std::abs(dx - sphereW)), 2e-3f) << face << " " << y << ", " << x;
            EXPECT_NEAR(e[1], g[1], 2e-3f) << face << " " << y << ", " << x;
          }
      }
    }
  }
  // A value that names no face leaves the map as it was.
  gpu::GpuMat map(side, side, CV_32FC2, cv::Scalar::all(-1));
  cuda_orv::cuda_getMapCube(map, sphereW, sphereH, side, static_cast<CUBETYPE>(9), PIXEL, gpu::GpuMat(),
                            gpu::Stream::Null());
  EXPECT_EQ(0, cv::countNonZero(download(map).reshape(1) != -1));
}

TEST(CudaLensMap, RefusedLaunchIsLoggedAndReported) {
  orv_test::LogCapture log("refusedLaunch");
  // A region taller than a grid may be: the launch is refused and the map keeps its values.
  gpu::GpuMat map(16, 16, CV_32FC2, cv::Scalar(kUntouched[0], kUntouched[1]));
  gpu::GpuMat rotation(cv::Mat::eye(3, 3, CV_32F));
  cuda_orv::getMapNorm(map, 320, 240, 300, 640, 480, 16, 16, 12, rotation, 0, 0, 16, 16 * 70000, 0.f, 0.f,
                       gpu::Stream::Null());
  EXPECT_EQ(0, cv::countNonZero(download(map).reshape(1) != kUntouched[0]));
  std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("[ERROR ")) << text;
  EXPECT_NE(std::string::npos, text.find("kernel_getMapNorm fail")) << text;

  _LenParam lens;
  lens.fov = 200.f;
  lens.radius = 300.f;
  lens.width = 640;
  lens.height = 480;
  lens.type = 12;
  _Euler euler;
  EXPECT_NE(cudaSuccess, cuda_orv::cudaGetMapRect(map, lens, euler, 640, 480, 16, 16 * 70000, 90.f, gpu::GpuMat(),
                                                  0.f, gpu::Stream::Null()));
  text = log.text();
  EXPECT_NE(std::string::npos, text.find("kernerl_getMapRect fail")) << text;
}

}  // namespace
}  // namespace orv
