// Seam tools against OpenCV doing the same job:
//  - orv::copyMakeBorder (mirrored / repeated borders) vs cv::copyMakeBorder (BORDER_REFLECT /
//    BORDER_REPLICATE), 1920 by 960 three-channel bytes, 64-pixel borders;
//  - orv::inner::SeamCut (colour graph cut of an overlap region) vs
//    cv::detail::GraphCutSeamFinder (COST_COLOR) on the same pair of 200 by 100 images.

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>

#include "SeamCut.h"
#include "SeamCut/warpper/warpper.h"

namespace {

cv::Mat randomImage(cv::Size size, int type, int seed) {
  cv::Mat m(size, type);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 255);
  return m;
}

void BM_BorderCopy_Orv(benchmark::State& state) {
  const cv::Mat src = randomImage({1920, 960}, CV_8UC3, 1);
  const auto type = state.range(0) ? cv::BORDER_WRAP : cv::BORDER_REPLICATE;
  cv::Mat dst;
  for (auto _ : state) {
    // Each 64-pixel border grows the 1920x960 source to 2048x1088; dst keeps that size after the
    // first pass, so later iterations reuse its buffer and time only the copy.
    orv::copyMakeBorder<unsigned char, 3>(src, dst, 64, 64, 64, 64, type, type);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_BorderCopy_Orv)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BorderCopy_OpenCV(benchmark::State& state) {
  const cv::Mat src = randomImage({1920, 960}, CV_8UC3, 1);
  // Arg 0 gives the replicate run on both sides, which is the one directly comparable case.
  const int type = state.range(0) ? cv::BORDER_REFLECT : cv::BORDER_REPLICATE;
  cv::Mat dst;
  for (auto _ : state) {
    cv::copyMakeBorder(src, dst, 64, 64, 64, 64, type);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_BorderCopy_OpenCV)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The second image is 0.6 of the first plus 0.4 of other noise, so the two differ yet stay
// correlated. The masks cover columns 0 to 139 and 60 to 199, which leaves an 80-column overlap
// (60 to 139) for the cut.
struct Pair {
  cv::Mat img1, img2, mask1, mask2;
  Pair() {
    const cv::Size size(200, 100);
    img1 = randomImage(size, CV_8UC3, 2);
    img2 = img1.clone();
    cv::Mat noise = randomImage(size, CV_8UC3, 3);
    cv::addWeighted(img2, 0.6, noise, 0.4, 0, img2);
    mask1 = cv::Mat::zeros(size, CV_8UC1);
    mask2 = cv::Mat::zeros(size, CV_8UC1);
    mask1.colRange(0, 140).setTo(255);
    mask2.colRange(60, 200).setTo(255);
  }
};

void BM_PairCut_Orv(benchmark::State& state) {
  const Pair pair;
  for (auto _ : state) {
    // Copying the image headers and cloning the masks stays out of the timing, and each iteration
    // starts again from the untouched masks.
    state.PauseTiming();
    cv::Mat img1 = pair.img1, img2 = pair.img2;
    cv::Mat m1 = pair.mask1.clone(), m2 = pair.mask2.clone();
    cv::Point2f tl(0, 0);
    cv::Rect roi(0, 0, 200, 100);
    state.ResumeTiming();
    orv::inner::SeamCut(img1, img2, tl, tl, m1, m2, roi);
    benchmark::DoNotOptimize(m1.data);
  }
}
BENCHMARK(BM_PairCut_Orv)->Unit(benchmark::kMillisecond);

void BM_PairCut_OpenCV(benchmark::State& state) {
  const Pair pair;
  cv::Mat f1, f2;
  // The 8-bit pictures are converted once to three-channel float outside the loop, so that cost is
  // charged to neither side.
  pair.img1.convertTo(f1, CV_32FC3);
  pair.img2.convertTo(f2, CV_32FC3);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<cv::UMat> src{f1.getUMat(cv::ACCESS_READ), f2.getUMat(cv::ACCESS_READ)};
    cv::Mat m1 = pair.mask1.clone(), m2 = pair.mask2.clone();
    std::vector<cv::UMat> masks{m1.getUMat(cv::ACCESS_RW), m2.getUMat(cv::ACCESS_RW)};
    // Both corners are at the origin, as tl is for the orv cut, so the two images cover the same
    // panorama area.
    const std::vector<cv::Point> corners{{0, 0}, {0, 0}};
    state.ResumeTiming();
    // The finder is built inside the timed region, so its construction is counted as well. Its
    // arguments are the terminal cost and the bad-region penalty.
    cv::detail::GraphCutSeamFinder finder(cv::detail::GraphCutSeamFinderBase::COST_COLOR,
                                          10000.f, 1000.f);
    finder.find(src, corners, masks);
    benchmark::DoNotOptimize(m1.data);
  }
}
BENCHMARK(BM_PairCut_OpenCV)->Unit(benchmark::kMillisecond);

}  // namespace
