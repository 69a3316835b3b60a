/*
 * Checks that the YUV420P and NV12 template blenders agree with the BGR one and with each other on
 * the ring rig, and how setLogoImage splits a logo into per-plane images and alphas for each
 * format. Lens pictures become I420 planes through toI420 and are passed as one list per plane,
 * with Y outputs at map size and chroma outputs at half size.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "SyntheticRig.h"
#include "TemplateBlender/BlenderBGR/TemplateBlenderBGR.h"
#include "TemplateBlender/BlenderNV12/TemplateBlenderNV12.h"
#include "TemplateBlender/BlenderYUV420P/TemplateBlenderYUV420P.h"

namespace {

using orv::InputArrayList;
using orv::InputOutputArrayList;
using orv_test::kRingMapH;
using orv_test::kRingMapW;

using orv_test::ringImages;

template <typename B>
void configure(B& b) {
  b.setMapSize(kRingMapW, kRingMapH);
  b.init(orv_test::ringRig());
}

using orv_test::Planes420;
using orv_test::toI420;

double meanAbs(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  // First channel only; every caller passes single-channel planes.
  return cv::mean(d)[0];
}

struct Blended420 {
  cv::Mat y, u, v;
};

Blended420 blendYUV420P(orv::TemplateBlenderYUV420P& b) {
  std::vector<cv::Mat> ys, us, vs;
  for (const cv::Mat& image : ringImages()) {
    const Planes420 p = toI420(image);
    ys.push_back(p.y);
    us.push_back(p.u);
    vs.push_back(p.v);
  }
  // 4:2:0 chroma is half the map each way, 100 by 50 on a 200 by 100 map.
  Blended420 out{cv::Mat(kRingMapH, kRingMapW, CV_8UC1), cv::Mat(kRingMapH / 2, kRingMapW / 2, CV_8UC1),
                 cv::Mat(kRingMapH / 2, kRingMapW / 2, CV_8UC1)};
  // Lists go in Y, U, V order for both inputs and outputs.
  EXPECT_EQ(b.blendImage(InputArrayList{ys, us, vs}, InputOutputArrayList{out.y, out.u, out.v}), 0);
  return out;
}

cv::Mat blendBGR(orv::TemplateBlenderBGR& b, cv::Size size = cv::Size(kRingMapW, kRingMapH)) {
  cv::Mat out(size, CV_8UC3);
  EXPECT_EQ(b.blendImage(InputArrayList{ringImages()}, InputOutputArrayList{out}), 0);
  return out;
}

// Blending is linear, so blending the planes of the lens pictures agrees with converting the
// blended BGR panorama (up to rounding and the chroma siting of 4:2:0).
TEST(TemplateFormats, YUV420PAgreesWithTheConvertedBGRPanorama) {
  orv::TemplateBlenderYUV420P yuv;
  orv::TemplateBlenderBGR bgr;
  configure(yuv);
  configure(bgr);
  const Blended420 got = blendYUV420P(yuv);
  const Planes420 want = toI420(blendBGR(bgr));
  const int edge = kRingMapH * 15 / 180;
  EXPECT_LT(meanAbs(got.y.rowRange(edge, kRingMapH - edge), want.y.rowRange(edge, kRingMapH - edge)), 1.0);
  EXPECT_LE(cv::norm(got.y.rowRange(edge, kRingMapH - edge), want.y.rowRange(edge, kRingMapH - edge), cv::NORM_INF), 6);
  // Half the luma edge, 8 / 2 = 4 chroma rows; chroma also gets looser limits.
  const int cedge = edge / 2;
  // Each pair is a blended plane and its wanted plane from the converted BGR panorama.
  for (auto [g, w] : {std::pair{got.u, want.u}, {got.v, want.v}}) {
    EXPECT_LT(meanAbs(g.rowRange(cedge, kRingMapH / 2 - cedge), w.rowRange(cedge, kRingMapH / 2 - cedge)), 1.5);
    EXPECT_LE(
        cv::norm(g.rowRange(cedge, kRingMapH / 2 - cedge), w.rowRange(cedge, kRingMapH / 2 - cedge), cv::NORM_INF), 8);
  }
}

TEST(TemplateFormats, NV12ChromaIsTheInterleavedYUV420PChroma) {
  orv::TemplateBlenderYUV420P yuv;
  orv::TemplateBlenderNV12 nv12;
  configure(yuv);
  configure(nv12);
  const Blended420 planar = blendYUV420P(yuv);
  std::vector<cv::Mat> ys, uvs;
  // The interleaved UV input is merged from the same I420 chroma, so Y and the split UV output
  // must match the planar results exactly.
  for (const cv::Mat& image : ringImages()) {
    const Planes420 p = toI420(image);
    cv::Mat uv;
    cv::merge(std::vector<cv::Mat>{p.u, p.v}, uv);
    ys.push_back(p.y);
    uvs.push_back(uv);
  }
  cv::Mat y(kRingMapH, kRingMapW, CV_8UC1), uv(kRingMapH / 2, kRingMapW / 2, CV_8UC2);
  ASSERT_EQ(nv12.blendImage(InputArrayList{ys, uvs}, InputOutputArrayList{y, uv}), 0);
  std::vector<cv::Mat> split;
  cv::split(uv, split);
  EXPECT_EQ(cv::norm(y, planar.y, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(split[0], planar.u, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(split[1], planar.v, cv::NORM_INF), 0);
}

// A BGRA logo, transparent on its left half and opaque on its right half; 400 by 32 on a
// 200 by 100 map, so that it covers map rows from 84 on, opaque from map column 100 on.
cv::Mat halfOpaqueLogo(const cv::Scalar& bgr) {
  cv::Mat logo(32, 400, CV_8UC4, cv::Scalar(bgr[0], bgr[1], bgr[2], 255));
  // The left 200 columns keep the colour but get alpha 0, so only alpha decides what shows.
  logo.colRange(0, 200).setTo(cv::Scalar(bgr[0], bgr[1], bgr[2], 0));
  return logo;
}

TEST(TemplateFormats, BGRALogoShowsOnlyWhereItIsOpaque) {
  const cv::Scalar colour(20, 180, 240);
  cv::Mat logo = halfOpaqueLogo(colour);
  const cv::Mat logoCopy = logo.clone();
  cv::Mat yuvColour;
  // Expected Y, U and V of the logo colour, from OpenCV's BGR to YUV conversion of one pixel.
  cv::cvtColor(cv::Mat(1, 1, CV_8UC3, colour), yuvColour, cv::COLOR_BGR2YUV);
  const cv::Vec3b yuvLogo = yuvColour.at<cv::Vec3b>(0, 0);

  orv::TemplateBlenderBGR bgr;
  configure(bgr);
  const cv::Mat plain = blendBGR(bgr);
  bgr.setLogoImage(logo);
  const cv::Mat marked = blendBGR(bgr);
  EXPECT_EQ(cv::norm(marked.rowRange(0, 84), plain.rowRange(0, 84), cv::NORM_INF), 0);
  // The transparent left half of the logo band must stay as the logo-free blend.
  EXPECT_EQ(cv::norm(marked(cv::Rect(0, 84, 100, 16)), plain(cv::Rect(0, 84, 100, 16)), cv::NORM_INF), 0);
  const cv::Mat opaque = marked(cv::Rect(100, 84, 100, 16));
  EXPECT_EQ(cv::norm(opaque, cv::Mat(opaque.size(), CV_8UC3, colour), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(logo, logoCopy, cv::NORM_INF), 0);  // the caller's logo is untouched

  orv::TemplateBlenderYUV420P yuv;
  configure(yuv);
  const Blended420 before = blendYUV420P(yuv);
  yuv.setLogoImage(logo);
  const Blended420 after = blendYUV420P(yuv);
  // Y: as BGR. Chroma planes (100 by 50): map x = 2j, map y = i * 99 / 49 >= 84 from row 42.
  EXPECT_EQ(cv::norm(after.y(cv::Rect(0, 0, 100, kRingMapH)), before.y(cv::Rect(0, 0, 100, kRingMapH)), cv::NORM_INF),
            0);
  EXPECT_EQ(cv::norm(after.y(cv::Rect(100, 84, 100, 16)), cv::Mat(16, 100, CV_8UC1, cv::Scalar(yuvLogo[0])),
                     cv::NORM_INF), 0);
  // Chroma row 42 maps to 42 * 99 / 49 = 84.9, inside the logo band, while row 41 gives 82.8;
  // columns from 50 reach map column 100, the opaque half.
  EXPECT_EQ(cv::norm(after.u(cv::Rect(50, 42, 50, 8)), cv::Mat(8, 50, CV_8UC1, cv::Scalar(yuvLogo[1])),
                     cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(after.v(cv::Rect(50, 42, 50, 8)), cv::Mat(8, 50, CV_8UC1, cv::Scalar(yuvLogo[2])),
                     cv::NORM_INF), 0);
  // Chroma left of column 50 and above row 42 must be untouched.
  EXPECT_EQ(cv::norm(after.u(cv::Rect(0, 0, 50, 50)), before.u(cv::Rect(0, 0, 50, 50)), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(after.u.rowRange(0, 42), before.u.rowRange(0, 42), cv::NORM_INF), 0);
}

TEST(TemplateFormats, LogosBecomeOnePerPlane) {
  const cv::Mat grey(16, 64, CV_8UC1, cv::Scalar(90));
  orv_test::Inspector<orv::TemplateBlenderYUV420P> yuv;
  // A grey logo becomes a Y plane of its values and neutral U and V of 128, all at the logo's full
  // size, with one shared opaque alpha.
  yuv.setLogoImage(grey);
  ASSERT_EQ(yuv.logos.size(), 3u);
  ASSERT_EQ(yuv.logoAlphas.size(), 3u);
  EXPECT_EQ(cv::norm(yuv.logos[0], cv::Mat(grey.size(), CV_8UC1, cv::Scalar(90)), cv::NORM_INF), 0);
  for (int p : {1, 2}) EXPECT_EQ(cv::norm(yuv.logos[p], cv::Mat(grey.size(), CV_8UC1, cv::Scalar(128)), cv::NORM_INF), 0);
  for (const cv::Mat& a : yuv.logoAlphas) {
    EXPECT_EQ(a.data, yuv.logoAlphas[0].data);  // one shared alpha
    EXPECT_EQ(cv::norm(a, cv::Mat(grey.size(), CV_8UC1, cv::Scalar(255)), cv::NORM_INF), 0);
  }

  const cv::Mat colour(16, 64, CV_8UC3, cv::Scalar(30, 60, 200));
  cv::Mat yuvColour;
  cv::cvtColor(colour, yuvColour, cv::COLOR_BGR2YUV);
  std::vector<cv::Mat> yuvPlanes;
  cv::split(yuvColour, yuvPlanes);
  orv_test::Inspector<orv::TemplateBlenderNV12> nv12;
  // NV12 keeps one Y logo and one interleaved two-channel UV logo, both at the logo's full size,
  // with U and V as BGR to YUV gives them.
  nv12.setLogoImage(colour);
  ASSERT_EQ(nv12.logos.size(), 2u);
  EXPECT_EQ(nv12.logos[0].type(), CV_8UC1);
  EXPECT_EQ(nv12.logos[1].type(), CV_8UC2);
  EXPECT_EQ(nv12.logos[0].size(), colour.size());
  EXPECT_EQ(nv12.logos[1].size(), colour.size());
  std::vector<cv::Mat> uv;
  cv::split(nv12.logos[1], uv);
  EXPECT_EQ(cv::norm(uv[0], yuvPlanes[1], cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(uv[1], yuvPlanes[2], cv::NORM_INF), 0);
  EXPECT_EQ(nv12.logoAlphas.size(), 2u);

  orv_test::Inspector<orv::TemplateBlenderBGR> bgr;
  // BGR keeps the caller's buffer and adds a single-channel alpha.
  bgr.setLogoImage(colour);
  ASSERT_EQ(bgr.logos.size(), 1u);
  EXPECT_EQ(bgr.logos[0].data, colour.data);  // shares the caller's buffer
  EXPECT_EQ(bgr.logoAlphas[0].type(), CV_8UC1);
}

TEST(TemplateFormats, LogoListWithoutAlphasTakesTheFourthChannel) {
  cv::Mat bgra(8, 16, CV_8UC4, cv::Scalar(1, 2, 3, 40)), grey(8, 16, CV_8UC1, cv::Scalar(5));
  orv_test::Inspector<orv::TemplateBlenderImpl> b;
  // With no alpha list, a BGRA logo gets its fourth channel copied out as alpha (40 here), and a
  // grey logo is fully opaque at 255.
  b.setLogoImage(InputArrayList{bgra, grey});
  ASSERT_EQ(b.logos.size(), 2u);
  ASSERT_EQ(b.logoAlphas.size(), 2u);
  EXPECT_EQ(b.logos[0].data, bgra.data);
  EXPECT_EQ(b.logos[1].data, grey.data);
  EXPECT_EQ(cv::norm(b.logoAlphas[0], cv::Mat(8, 16, CV_8UC1, cv::Scalar(40)), cv::NORM_INF), 0);
  EXPECT_NE(b.logoAlphas[0].data, bgra.data);
  EXPECT_EQ(cv::norm(b.logoAlphas[1], cv::Mat(8, 16, CV_8UC1, cv::Scalar(255)), cv::NORM_INF), 0);
}

TEST(TemplateFormats, UnsupportedLogoChannelsAreReportedAndChangeNothing) {
  const cv::Mat colour(16, 64, CV_8UC3, cv::Scalar(30, 60, 200));
  orv_test::Inspector<orv::TemplateBlenderBGR> bgr;
  bgr.setLogoImage(colour);
  orv_test::LogCapture log("logo2");
  // A two-channel logo is rejected with an INFO message, and the earlier logo stays.
  bgr.setLogoImage(cv::Mat(16, 64, CV_8UC2, cv::Scalar::all(1)));
  ASSERT_EQ(bgr.logos.size(), 1u);
  EXPECT_EQ(bgr.logos[0].data, colour.data);
  const std::string text = log.text();
  EXPECT_NE(text.find("INFO"), std::string::npos);
  EXPECT_NE(text.find("setLogoImage channels = 2, not supported!"), std::string::npos);
}

}  // namespace
