// The device samplers of the seamless kernels against their host twins: orv::Transform's
// slerpFloat (x wrapped, y clamped, floats), slerp10 (8-bit, truncated) and slerp00 (both axes
// clamped), with known answers at the edges where wrapping and clamping part.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Transform/Transform.h"
#include "kernels.h"
#include "sampler_ladder.h"

namespace orv {
namespace {

using seamless_cuda_test::deviceSample;

// Each device sampler named in kSamplers is sampled through deviceSample, and sample i, channel c
// is read back with channel. The samples are checked twice: against hand-worked values on a fixed
// ladder image, and, with exact equality over random and edge points, against the host Transform
// sampler that hostSample picks for the sampler's type and rule. A first test also requires that
// kSamplers lists exactly the names deviceSamplers reports, in the same order.
enum class Rule { Wrap, Clamp };

struct Sampler {
  const char* name;
  int type;
  Rule rule;
};

const Sampler kSamplers[] = {
    {"cuda_slerpFloat", CV_32FC1, Rule::Wrap},  {"cuda_slerpFloat2", CV_32FC2, Rule::Wrap},
    {"cuda_slerpFloat3", CV_32FC3, Rule::Wrap}, {"cuda_slerpUchar3", CV_8UC3, Rule::Wrap},
    {"cuda_slerpUchar4", CV_8UC4, Rule::Wrap},  {"cuda_slerpFloat2_00", CV_32FC2, Rule::Clamp},
};

TEST(CudaSeamlessSamplers, EveryNameIsChecked) {
  std::vector<std::string> checked;
  for (const Sampler& s : kSamplers) checked.push_back(s.name);
  // Vector equality, so a device sampler missing here, or one listed in another order, fails the
  // test.
  EXPECT_EQ(checked, seamless_cuda_test::deviceSamplers());
}

// The host twin of each sampler, channel c of the sample at (x, y) as a float.
float hostSample(const Sampler& s, const cv::Mat& image, float x, float y, int c) {
  const cv::Vec2f p(x, y);
  // 8-bit types go to slerp10 whatever their rule. Of the float types, only the clamped one uses
  // slerp00, whose Vec2f output fits just the two-channel CV_32FC2 entry.
  switch (s.type) {
    case CV_8UC3: {
      cv::Vec3b v;
      Transform::slerp10(image, p, v, 3);
      return v[c];
    }
    case CV_8UC4: {
      cv::Vec4b v;
      Transform::slerp10(image, p, v, 4);
      return v[c];
    }
    default:
      if (s.rule == Rule::Clamp) {
        cv::Vec2f v;
        Transform::slerp00(image, p, v, 2);
        return v[c];
      }
      // Four floats hold any listed float sampler, as these have at most three channels.
      float v[4];
      Transform::slerpFloat(image.ptr<float>(), x, y, v, image.cols, image.rows, image.channels());
      return v[c];
  }
}

float channel(const cv::Mat& m, int i, int c) {
  const int cn = m.channels();
  // Sample i is read as the i-th pixel counted from the start of row 0, so the device result must
  // hold its samples consecutively there.
  return m.depth() == CV_8U ? m.ptr<uchar>(0)[i * cn + c] : m.ptr<float>(0)[i * cn + c];
}

TEST(CudaSeamlessSamplers, WrapAndClampAtTheEdges) {
  struct Case {
    cv::Point2f p;
    float wrapped, clamped;  // channel 0; 8-bit samples are truncated
  };
  const Case cases[] = {
      {{-0.5f, 1.f}, 115.f, 100.f}, {{3.5f, 0.f}, 15.f, 30.f}, {{4.f, 2.5f}, 200.f, 230.f},
      {{1.25f, -3.f}, 12.5f, 12.5f}, {{2.f, 1.5f}, 170.f, 170.f},
  };
  std::vector<cv::Point2f> points;
  for (const Case& c : cases) points.push_back(c.p);
  for (const Sampler& s : kSamplers) {
    const cv::Mat got = deviceSample(s.name, orv_test::ladder(s.type), points);
    ASSERT_EQ(s.type, got.type()) << s.name;
    for (size_t i = 0; i < points.size(); ++i)
      for (int c = 0; c < got.channels(); ++c) {
        // Expected channel c is channel 0 plus c. For 8-bit samplers the casts truncate, so the
        // 12.5 of the (1.25, -3) case becomes 12.
        float want = (s.rule == Rule::Wrap ? cases[i].wrapped : cases[i].clamped) + c;
        if (got.depth() == CV_8U) want = static_cast<float>(static_cast<int>(want));
        EXPECT_FLOAT_EQ(want, channel(got, static_cast<int>(i), c)) << s.name << " at " << points[i];
      }
  }
}

TEST(CudaSeamlessSamplers, EqualTheHostTwinsBitForBit) {
  cv::RNG rng(8);
  std::vector<cv::Point2f> points;
  // Seed 8 makes the points repeatable. The ranges reach past both edges of the 17 by 24 image on
  // each axis, so both wrapping and clamping are met.
  for (int i = 0; i < 300; ++i) points.emplace_back(rng.uniform(-40.f, 60.f), rng.uniform(-5.f, 30.f));
  // An x of -17 is exactly minus the image width.
  points.emplace_back(-17.f, 2.f);
  // The device and host are also compared on a NaN x.
  points.emplace_back(std::numeric_limits<float>::quiet_NaN(), 4.f);
  for (const Sampler& s : kSamplers) {
    cv::Mat image(24, 17, s.type);
    // Float images span -1000 to 1000. 8-bit ones get 0 to 255, as the upper bound 256 is
    // excluded.
    if (CV_MAT_DEPTH(s.type) == CV_32F)
      rng.fill(image, cv::RNG::UNIFORM, -1000.f, 1000.f);
    else
      rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat got = deviceSample(s.name, image, points);
    for (size_t i = 0; i < points.size(); ++i)
      for (int c = 0; c < image.channels(); ++c)
        ASSERT_EQ(hostSample(s, image, points[i].x, points[i].y, c), channel(got, static_cast<int>(i), c))
            << s.name << " at " << points[i] << " channel " << c;
  }
}

}  // namespace
}  // namespace orv
