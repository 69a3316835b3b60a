/*
 * Checks the bilinear samplers of Transform on small images whose values can be worked by hand.
 * ramp fills a 10 * row + column image, and the at helpers reduce a one-channel sampler call to a
 * float. The tests pin down which axis wraps and which clamps, and how NaN and infinite positions
 * are read. They also cover truncation of integer results, normalised positions, multi-channel
 * maps and the four-neighbour maximum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Transform/Transform.h"

namespace {

using namespace orv::Transform;
using Pt = cv::Vec<float, 2>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A W by H float image with value 10 * row + column.
cv::Mat ramp(int w, int h) {
  cv::Mat m(h, w, CV_32FC1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<float>(y, x) = float(10 * y + x);
  return m;
}

float at00(const cv::Mat& m, float x, float y) {
  // Starts at -1, which no sampled position of a ramp gives, so a sampler that writes nothing
  // fails the check.
  cv::Vec<float, 1> out(-1);
  slerp00(m, Pt(x, y), out, 1);
  return out[0];
}
float at10(const cv::Mat& m, float x, float y) {
  cv::Vec<float, 1> out(-1);
  slerp10(m, Pt(x, y), out, 1);
  return out[0];
}
float at01(const cv::Mat& m, float x, float y) {
  cv::Vec<float, 1> out(-1);
  slerp01(m, Pt(x, y), out, 1);
  return out[0];
}

TEST(Sampling, WrapAndClampTable) {
  const cv::Mat m = ramp(4, 3);  // W = 4, H = 3
  struct Case {
    const char* what;
    float (*sample)(const cv::Mat&, float, float);
    float x, y, expected;
  } const cases[] = {
      {"wrap x at W - 0.5 mixes last and first column", at10, 3.5f, 0, 1.5f},
      {"wrap x at -0.5 does the same", at10, -0.5f, 0, 1.5f},
      {"wrap x at W is column 0", at10, 4, 1, 10},
      {"wrap x at -W is column 0", at10, -4, 1, 10},
      {"wrap x at 2W + 1.25", at10, 9.25f, 0, 1.25f},
      {"wrap y is clamped below", at10, 1, -7, 1},
      {"clamp x at -3 reads column 0", at00, -3, 1, 10},
      {"clamp y at H + 5 reads row H - 1", at00, 2, 8, 22},
      {"clamp x at W - 1 + 0.5", at00, 3.5f, 0, 3},
      {"interior", at00, 1.25f, 0.5f, 6.25f},
      {"slerp01 at y = -0.25: three quarters row 0, one quarter row H - 1", at01, 0, -0.25f, 5},
      {"slerp01 clamps x", at01, -2, 1, 10},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(c.sample(m, c.x, c.y), c.expected) << c.what;
}

TEST(Sampling, NonFinitePositionsAreDefined) {
  const cv::Mat m = ramp(5, 4);
  // Not-a-number reads position 0; infinities clamp to an edge or wrap to column 0.
  EXPECT_EQ(at00(m, kNaN, kNaN), 0);
  // With W = 5 and H = 4, +infinity clamps x to column 4 and -infinity clamps y to row 0, giving
  // 4; y = +infinity reads row 3, giving 32.
  EXPECT_EQ(at00(m, kInf, -kInf), 4);
  EXPECT_EQ(at00(m, 2, kInf), 32);
  // On the wrapping axis, NaN and both infinities land on column 0, so row 1 reads 10.
  EXPECT_EQ(at10(m, kNaN, 1), 10);
  EXPECT_EQ(at10(m, kInf, 1), 10);
  EXPECT_EQ(at10(m, -kInf, 1), 10);
  EXPECT_EQ(at01(m, 1, kNaN), 1);
  EXPECT_EQ(at01(m, 1, -kInf), 1);
  float out[1] = {-1};
  // slerpFloat takes a raw buffer with width 5 and height 4 passed separately: NaN x reads column
  // 0 and infinite y clamps to row 3, giving 30.
  slerpFloat(m.ptr<float>(), kNaN, kInf, out, 5, 4, 1);
  EXPECT_EQ(out[0], 30);
  cv::Vec<unsigned char, 1> byte;
  // A constant image of 7 makes the expected value independent of where the non-finite position
  // lands.
  slerpNorm00(cv::Mat(3, 3, CV_8UC1, cv::Scalar(7)), Pt(kNaN, kInf), byte, 1);
  EXPECT_EQ(byte[0], 7);
  // A tiny negative position wraps to W in float and must be read as column 0.
  EXPECT_EQ(at10(m, -1e-9f, 0), 0);
}

TEST(Sampling, IntegerResultsAreTruncated) {
  cv::Mat bytes(1, 2, CV_8UC1);
  bytes.at<unsigned char>(0, 0) = 10;
  bytes.at<unsigned char>(0, 1) = 11;
  cv::Vec<unsigned char, 1> b;
  // Halfway between 10 and 11 gives 10.5, and x = 0.999 gives 10.999; both truncate to 10 rather
  // than round.
  slerp00(bytes, Pt(0.5f, 0), b, 1);
  EXPECT_EQ(b[0], 10);
  slerp00(bytes, Pt(0.999f, 0), b, 1);
  EXPECT_EQ(b[0], 10);

  cv::Mat shorts(1, 2, CV_16SC1);
  shorts.at<short>(0, 0) = -10;
  shorts.at<short>(0, 1) = -11;
  cv::Vec<short, 1> s;
  slerp00(shorts, Pt(0.5f, 0), s, 1);
  EXPECT_EQ(s[0], -10);  // -10.5 truncates toward zero

  // 16-bit unsigned samples above 32767 take part as unsigned values.
  cv::Mat words(1, 2, CV_16UC1);
  // (40000 + 60001) / 2 = 50000.5 truncates to 50000; read as signed shorts the two samples would
  // be negative.
  words.at<unsigned short>(0, 0) = 40000;
  words.at<unsigned short>(0, 1) = 60001;
  cv::Vec<unsigned short, 1> u;
  slerp00(words, Pt(0.5f, 0), u, 1);
  EXPECT_EQ(u[0], 50000);
}

TEST(Sampling, NormalisedPositions) {
  cv::Mat m(3, 3, CV_8UC3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x), uchar(10 * y), uchar(x + 3 * y));
  // (u, v) is pixel (3u, 3v): pixel centres at thirds, clamped beyond the last one.
  cv::Vec3b out;
  // (1, 1) is pixel (3, 3), clamped to (2, 2). The channels x, 10y and x + 3y there give (2, 20,
  // 8).
  slerpNorm00(m, Pt(1, 1), out, 3);
  EXPECT_EQ(out, cv::Vec3b(2, 20, 8));
  slerpNorm00(m, Pt(1.f / 3, 2.f / 3), out, 3);
  EXPECT_EQ(out, cv::Vec3b(1, 20, 7));
  // Each channel is linear in x and y, so the blend equals its value at (1.5, 1.5): 1.5, 15 and 6,
  // with 1.5 truncated to 1.
  slerpNorm00(m, Pt(0.5f, 0.5f), out, 3);  // pixel (1.5, 1.5)
  EXPECT_EQ(out, cv::Vec3b(1, 15, 6));
  // Only the leading channels asked for are written.
  out = cv::Vec3b(99, 99, 99);
  slerpNorm00(m, Pt(0, 1), out, 2);
  EXPECT_EQ(out, cv::Vec3b(0, 20, 99));
}

TEST(Sampling, MultiChannelFloatMaps) {
  cv::Mat map(2, 3, CV_32FC3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) map.at<cv::Vec3f>(y, x) = cv::Vec3f(float(x), float(y), float(x * y));
  cv::Vec3f v;
  // Columns 2 and 0 and rows 0 and 1 each get weight one half. x gives (2 + 0) / 2 = 1 and y gives
  // 0.5. x * y is 2 only at row 1, column 2, so a quarter of it is 0.5.
  slerpMap3(map, Pt(2.5f, 0.5f), v);  // wraps: columns 2 and 0 half and half
  EXPECT_EQ(v, cv::Vec3f(1.f, 0.5f, 0.5f));
  cv::Mat two(2, 3, CV_32FC2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) two.at<cv::Vec2f>(y, x) = cv::Vec2f(float(x), float(y));
  cv::Vec2f w;
  // x = -3 wraps by W = 3 to column 0 and y = 9 clamps to row 1.
  slerpMap2(two, Pt(-3.f, 9.f), w);
  EXPECT_EQ(w, cv::Vec2f(0.f, 1.f));
}

TEST(Sampling, MaxOfFourNeighbours) {
  cv::Mat m = cv::Mat::zeros(2, 4, CV_8UC1);
  m.at<unsigned char>(0, 3) = 255;
  m.at<unsigned char>(0, 0) = 3;
  unsigned char out = 0;
  // (-5, -5) clamps to (0, 0), whose neighbours hold 3 and zeros. Later, (1.5, 1) touches only
  // zero pixels, and NaN x with y = -7 reads column 0 and row 0, giving 3 again.
  slerpMaxUchar00(m, Pt(-5, -5), out);
  EXPECT_EQ(out, 3);
  // At (2.5, 0) a blend would give 127.5 at most, so 255 shows the sampler takes the largest
  // neighbour.
  slerpMaxUchar00(m, Pt(2.5f, 0), out);
  EXPECT_EQ(out, 255);
  slerpMaxUchar00(m, Pt(1.5f, 1), out);
  EXPECT_EQ(out, 0);
  slerpMaxUchar00(m, Pt(kNaN, -7), out);
  EXPECT_EQ(out, 3);
}

}  // namespace
