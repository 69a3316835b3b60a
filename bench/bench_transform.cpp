// Transform::getImageNorm against cv::remap (INTER_LINEAR, replicated border: both clamp at the
// image edge) on the same 3840x1920 map of positions into a 2560x1440 image, with the same
// number of threads; and Dewarp::getMap for a 1024x512 lens map against OpenCV's spherical
// warper building its sphere-to-camera maps (per map pixel: compare items_per_second; the
// warper runs on one thread, Dewarp::getMap on its eight workers, so BM_DewarpGetMapCpu also
// reports the CPU time summed over the workers).
//
//   build/bench/bench_transform --benchmark_repetitions=9
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include "Dewarp/Dewarp.h"
#include "Transform/Transform.h"

namespace {

constexpr int kSrcWidth = 2560, kSrcHeight = 1440;
constexpr int kMapWidth = 3840, kMapHeight = 1920;

// A smooth warp over the whole source (a 10 degree turn and a slight zoom), as normalised
// positions for getImageNorm and as pixel positions for cv::remap.
struct Maps {
  cv::Mat norm, pixel;
  Maps() : norm(kMapHeight, kMapWidth, CV_32FC2), pixel(kMapHeight, kMapWidth, CV_32FC2) {
    const double a = 10 * CV_PI / 180, s = 0.9;
    for (int i = 0; i < kMapHeight; ++i) {
      cv::Vec2f* n = norm.ptr<cv::Vec2f>(i);
      cv::Vec2f* p = pixel.ptr<cv::Vec2f>(i);
      for (int j = 0; j < kMapWidth; ++j) {
        const double x = double(j) / (kMapWidth - 1) - 0.5, y = double(i) / (kMapHeight - 1) - 0.5;
        n[j] = cv::Vec2f(float(0.5 + s * (x * std::cos(a) - y * std::sin(a))),
                         float(0.5 + s * (x * std::sin(a) + y * std::cos(a))));
        p[j] = cv::Vec2f(n[j][0] * (kSrcWidth - 1), n[j][1] * (kSrcHeight - 1));
      }
    }
  }
};

const Maps& maps() {
  static const Maps m;
  return m;
}

cv::Mat source(int type) {
  cv::Mat src(kSrcHeight, kSrcWidth, type);
  cv::randu(src, 0, 256);
  cv::GaussianBlur(src, src, cv::Size(5, 5), 0);
  return src;
}

void BM_getImageNorm(benchmark::State& state, int type) {
  const cv::Mat src = source(type);
  cv::Mat dst(kMapHeight, kMapWidth, type);
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    orv::Transform::getImageNorm(src, dst, maps().norm, threads);
    benchmark::DoNotOptimize(dst.data);
  }
  state.SetItemsProcessed(state.iterations() * kMapWidth * kMapHeight);
}

void BM_cvRemap(benchmark::State& state, int type) {
  const cv::Mat src = source(type);
  cv::Mat dst(kMapHeight, kMapWidth, type);
  const int saved = cv::getNumThreads();
  cv::setNumThreads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    cv::remap(src, dst, maps().pixel, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(dst.data);
  }
  cv::setNumThreads(saved);
  state.SetItemsProcessed(state.iterations() * kMapWidth * kMapHeight);
}

BENCHMARK_CAPTURE(BM_getImageNorm, 8UC1, CV_8UC1)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_cvRemap, 8UC1, CV_8UC1)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_getImageNorm, 8UC3, CV_8UC3)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_cvRemap, 8UC3, CV_8UC3)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Dewarp::getMap for lens 0 of the built-in rig (type 12, 2560x1440) at 1024x512.
void BM_DewarpGetMap(benchmark::State& state) {
  constexpr int W = 1024, H = 512;
  cv::Mat sphere(H, W, CV_32FC3);
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      const double polar = i * CV_PI / (H - 1), azimuth = 2 * CV_PI - j * 2 * CV_PI / W;
      sphere.at<cv::Vec3f>(i, j) = cv::Vec3f(float(std::cos(azimuth) * std::sin(polar)),
                                             float(std::sin(azimuth) * std::sin(polar)),
                                             float(std::cos(polar)));
    }
  cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  orv::Transform::rotPitch(90, R.ptr<float>());
  cv::Mat map(H, W, CV_32FC2);
  for (auto _ : state) {
    map.setTo(cv::Scalar::all(0));
    orv::Dewarp::getMap(map, sphere, 1280, 720, 1280, 12, 2560, 1440, W, H, R);
    benchmark::DoNotOptimize(map.data);
  }
  state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_DewarpGetMap)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DewarpGetMap)->Name("BM_DewarpGetMapCpu")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The peer: sphere-to-camera maps of a 2000x1000 pinhole image (f = 500), scaled to about
// 1024 map columns.
void BM_SphericalWarperBuildMaps(benchmark::State& state) {
  cv::Mat K = (cv::Mat_<float>(3, 3) << 500, 0, 1000, 0, 500, 500, 0, 0, 1);
  cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  cv::detail::SphericalWarper warper(1024 / (2 * std::atan(2.0)));
  cv::Mat xmap, ymap;
  cv::Rect roi;
  for (auto _ : state) {
    roi = warper.buildMaps(cv::Size(2000, 1000), K, R, xmap, ymap);
    benchmark::DoNotOptimize(xmap.data);
  }
  state.counters["map_pixels"] = roi.area();
  state.SetItemsProcessed(state.iterations() * roi.area());
}
BENCHMARK(BM_SphericalWarperBuildMaps)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
