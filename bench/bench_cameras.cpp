// Camera models against OpenCV doing the same job.
//   radius2Fov (closed-form quartic)       vs cv::solvePoly on the same quartic
//   FisheyeCamera<float>::projection(P, R)  vs cv::fisheye::projectPoints with the same R
// Both sides process the same 4096 inputs per iteration; compare items_per_second.

#include "geometry.h"
#include "Lens.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <vector>

namespace {

// Times lens-model work in this library against OpenCV doing the same job on the same fixed
// inputs. Each pair builds its inputs once, outside the timed loop, and reports kCount items per
// iteration so items_per_second can be compared directly. The first pair inverts the lens
// polynomial from image radius back to angle. The second pair projects unit directions through one
// shared rotation.
constexpr int kCount = 4096;

// Coefficients of lens type 12, as filled in by Lens::getCoeff; both inversion benchmarks read
// c[0] to c[4].
std::vector<double> typeTwelve() {
  std::vector<double> c;
  orv::Lens::getCoeff(c, 12);
  return c;
}

std::vector<double> radii() {
  const auto c = typeTwelve();
  std::vector<double> out(kCount);
  // Angles run from 0.5 to just under 99.5 (0.5 + 99 * 4095 / 4096), so each radius has a root
  // inside the [0, 100] window that BM_solvePoly searches.
  for (int i = 0; i < kCount; ++i) out[i] = orv::fov2Radius(0.5 + 99.0 * i / kCount, c.data());
  return out;
}

void BM_radius2Fov(benchmark::State& state) {
  const auto c = typeTwelve();
  const auto r = radii();
  for (auto _ : state) {
    double sum = 0;
    for (double radius : r) sum += orv::radius2Fov(radius, c.data(), 200.0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_radius2Fov);

// The same inversion through OpenCV: all four roots, then the real one in [0, 100].
void BM_solvePoly(benchmark::State& state) {
  const auto c = typeTwelve();
  const auto r = radii();
  cv::Mat roots;
  for (auto _ : state) {
    double sum = 0;
    for (double radius : r) {
      // cv::solvePoly takes coefficients from the lowest degree up, so this is the lens polynomial
      // minus the radius, whose root is the angle.
      const double q[5] = {c[0] - radius, c[1], c[2], c[3], c[4]};
      cv::solvePoly(cv::Mat(1, 5, CV_64F, const_cast<double*>(q)), roots);
      for (int k = 0; k < roots.rows; ++k) {
        const cv::Vec2d z = roots.at<cv::Vec2d>(k);
        // A root counts as real when its imaginary part is below 1e-7 of its real part; only the
        // first such root in range is summed.
        if (std::abs(z[1]) < 1e-7 * std::abs(z[0]) && z[0] >= 0 && z[0] <= 100) {
          sum += z[0];
          break;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_solvePoly);

std::vector<cv::Point3f> directions() {
  std::vector<cv::Point3f> out(kCount);
  for (int i = 0; i < kCount; ++i) {
    // Polar angle sweeps from 0.01 to about 1.71, while the 0.37 azimuth step scatters the points
    // around the axis.
    const double polar = 0.01 + 1.7 * i / kCount, azimuth = 0.37 * i;
    out[i] = cv::Point3f(static_cast<float>(std::sin(polar) * std::cos(azimuth)),
                         static_cast<float>(std::sin(polar) * std::sin(azimuth)),
                         static_cast<float>(std::cos(polar)));
  }
  return out;
}

// The rotation both projection sides share: ours converts it to a matrix with Rodrigues, while
// OpenCV takes the vector with zero translation.
const cv::Vec3d kRotationVector(0.2, -0.4, 0.1);

void BM_FisheyeCameraProjection(benchmark::State& state) {
  const orv::FisheyeCamera<float> cam(12, 7, 1280.f, 1280.f, 720.f);
  const auto P = directions();
  cv::Mat R;
  cv::Rodrigues(kRotationVector, R);
  // A float copy of the rotation, to match FisheyeCamera<float>.
  const cv::Mat_<float> Rf = R;
  std::vector<cv::Point2f> p(kCount);
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) cam.projection(P[i], Rf, p[i]);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_FisheyeCameraProjection);

void BM_cvFisheyeProjectPoints(benchmark::State& state) {
  const auto P = directions();
  const cv::Matx33d K(407.6, 0, 1280, 0, 407.6, 720, 0, 0, 1);
  const cv::Vec4d D(0.01, -0.002, 0.0005, -0.0001);
  std::vector<cv::Point2f> p;
  for (auto _ : state) {
    cv::fisheye::projectPoints(P, p, kRotationVector, cv::Vec3d(0, 0, 0), K, D);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_cvFisheyeProjectPoints);

}  // namespace
