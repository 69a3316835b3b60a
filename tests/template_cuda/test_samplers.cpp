// The device samplers of the blend kernels: each name against the host bilinear rule (x
// clamped or wrapped, y clamped) at positions inside, between and beyond the pixels, and known
// answers at the edges where wrapping and clamping part.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "BlendReference.h"
#include "kernels.h"
#include "sampler_ladder.h"

namespace orv {
namespace {

using namespace template_cuda_test;

struct Sampler {
  const char* name;
  int type;   // element type of the image
  bool wrap;  // x wraps (else clamped)
};

const Sampler kSamplers[] = {
    {"cuda_slerpFloat", CV_32FC1, true},        {"cuda_slerpFloat2", CV_32FC2, true},
    {"cuda_slerpFloat3", CV_32FC3, true},       {"cuda_slerpFloat4", CV_32FC4, true},
    {"cuda_slerpUchar", CV_8UC1, true},         {"cuda_slerpUchar2", CV_8UC2, true},
    {"cuda_slerpUchar3", CV_8UC3, true},        {"cuda_slerpUchar4", CV_8UC4, true},
    {"cuda_slerpUchar_00", CV_8UC1, false},     {"cuda_slerpUchar2_00", CV_8UC2, false},
    {"cuda_slerpUchar3_00", CV_8UC3, false},    {"cuda_slerpUchar4_00", CV_8UC4, false},
    {"cuda_slerpUshort_00", CV_16UC1, false},   {"cuda_slerpFloat_00", CV_32FC1, false},
    {"cuda_slerpUchar_10", CV_8UC1, true},      {"cuda_slerpUchar2_10", CV_8UC2, true},
    {"cuda_slerpUchar3_10", CV_8UC3, true},     {"cuda_slerpUchar4_10", CV_8UC4, true},
    {"cuda_slerpUshort_10", CV_16UC1, true},    {"cuda_slerpFloat_10", CV_32FC1, true},
    {"cuda_slerpFloat2_10", CV_32FC2, true},    {"cuda_slerpFloat4_10", CV_32FC4, true},
};

TEST(CudaTemplateSamplers, EveryNameIsChecked) {
  std::vector<std::string> checked;
  for (const Sampler& s : kSamplers) checked.push_back(s.name);
  EXPECT_EQ(checked, deviceSamplers());
}

// Host bilinear sample of any element type, as floats.
void hostSample(const cv::Mat& image, float x, float y, bool wrap, float* out) {
  switch (image.depth()) {
    case CV_8U:
      switch (image.channels()) {
        case 1: return sample<uchar, 1>(image, x, y, wrap, out);
        case 2: return sample<uchar, 2>(image, x, y, wrap, out);
        case 3: return sample<uchar, 3>(image, x, y, wrap, out);
        default: return sample<uchar, 4>(image, x, y, wrap, out);
      }
    case CV_16U: return sample<ushort, 1>(image, x, y, wrap, out);
    default:
      switch (image.channels()) {
        case 1: return sample<float, 1>(image, x, y, wrap, out);
        case 2: return sample<float, 2>(image, x, y, wrap, out);
        case 3: return sample<float, 3>(image, x, y, wrap, out);
        default: return sample<float, 4>(image, x, y, wrap, out);
      }
  }
}

TEST(CudaTemplateSamplers, WrapAndClampAtTheEdges) {
  struct Case {
    cv::Point2f p;
    float wrapped, clamped;  // channel 0
  };
  const Case cases[] = {
      {{-0.5f, 1.f}, 115.f, 100.f},  // wrapped: half column 3, half column 0
      {{3.5f, 0.f}, 15.f, 30.f},     // past the last column: wraps to column 0, or stays on column 3
      {{4.f, 2.5f}, 200.f, 230.f},   // x = width is column 0 when wrapped; y beyond the last row
      {{1.25f, -3.f}, 12.5f, 12.5f}, // above the first row
      {{2.f, 1.5f}, 170.f, 170.f},   // between rows, on a column
  };
  std::vector<cv::Point2f> points;
  for (const Case& c : cases) points.push_back(c.p);
  for (const Sampler& s : kSamplers) {
    const cv::Mat got = deviceSample(s.name, orv_test::ladder(s.type), points);
    const int cn = got.channels();
    ASSERT_EQ(CV_MAT_CN(s.type), cn) << s.name;
    for (size_t i = 0; i < points.size(); ++i)
      for (int c = 0; c < cn; ++c)
        EXPECT_FLOAT_EQ((s.wrap ? cases[i].wrapped : cases[i].clamped) + c, got.ptr<float>(0)[i * cn + c])
            << s.name << " at " << points[i] << " channel " << c;
  }
}

TEST(CudaTemplateSamplers, EqualTheHostRuleBitForBit) {
  cv::RNG rng(5);
  std::vector<cv::Point2f> points;
  for (int i = 0; i < 300; ++i) points.emplace_back(rng.uniform(-40.f, 60.f), rng.uniform(-5.f, 30.f));
  points.emplace_back(17.f, 3.f);                                   // on a pixel
  points.emplace_back(-17.f, 0.f);                                  // a multiple of the width below 0
  points.emplace_back(std::numeric_limits<float>::quiet_NaN(), 4.f);  // reads column 0
  for (const Sampler& s : kSamplers) {
    cv::Mat image(24, 17, s.type);
    if (CV_MAT_DEPTH(s.type) == CV_32F)
      rng.fill(image, cv::RNG::UNIFORM, -1000.f, 1000.f);
    else
      rng.fill(image, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(s.type) == CV_16U ? 65536 : 256);
    const cv::Mat got = deviceSample(s.name, image, points);
    const int cn = image.channels();
    for (size_t i = 0; i < points.size(); ++i) {
      float want[4];
      hostSample(image, points[i].x, points[i].y, s.wrap, want);
      for (int c = 0; c < cn; ++c)
        ASSERT_EQ(want[c], got.ptr<float>(0)[i * cn + c]) << s.name << " at " << points[i] << " channel " << c;
    }
  }
}

}  // namespace
}  // namespace orv
