#include <gtest/gtest.h>

#include <type_traits>

#include "SeamlessBlender/BlenderBGR/SeamlessBlenderBGR.h"
#include "SeamlessBlender/BlenderNV12/SeamlessBlenderNV12.h"
#include "SeamlessBlender/BlenderYUV420P/SeamlessBlenderYUV420P.h"
#include "SeamlessRig.h"
#include "TemplateBlender/BlenderBGR/TemplateBlenderBGR.h"
#include "TemplateBlender/BlenderNV12/TemplateBlenderNV12.h"
#include "TemplateBlender/BlenderYUV420P/TemplateBlenderYUV420P.h"

namespace {

using orv::InputArrayList;
using orv::InputOutputArrayList;
using orv_test::configureRing;
using orv_test::kMapH;
using orv_test::kMapW;

using orv_test::Planes420;
using orv_test::toI420;

double meanAbs(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  return cv::mean(d.reshape(1))[0];
}

template <typename B = orv_test::SeamlessInspector<orv::SeamlessBlenderBGR>>
cv::Mat blendBGR(const std::vector<cv::Mat>& images, cv::Size size) {
  B b;
  configureRing(b);
  cv::Mat out(size, CV_8UC3);
  EXPECT_EQ(b.blendImage(InputArrayList{images}, InputOutputArrayList{out}), 0);
  return out;
}

// The planar and semi-planar blenders measure flow on the Y planes, the BGR blender on grey
// copies of the same pictures; both warp the same zones, so the panoramas agree up to rounding.
// Chroma planes are rendered at half size: they are compared with the BGR panorama rendered at
// that size (each pixel repeated 2 by 2 before conversion, so that 4:2:0 averaging keeps it).
// The lens chroma planes are themselves averaged 2 by 2, which softens a fine texture; the
// template blenders, compared the same way, show how much that alone accounts for.
TEST(SeamlessFormats, YUVBlendersAgreeWithTheConvertedBGRPanorama) {
  {
    const std::vector<cv::Mat>* images = &orv_test::parallaxRing();
    const cv::Mat wantY = toI420(blendBGR(*images, cv::Size(kMapW, kMapH))).y;
    cv::Mat halfRepeated;
    cv::resize(blendBGR(*images, cv::Size(kMapW / 2, kMapH / 2)), halfRepeated, cv::Size(kMapW, kMapH), 0, 0,
               cv::INTER_NEAREST);
    const Planes420 wantChroma = toI420(halfRepeated);
    cv::resize(blendBGR<orv::TemplateBlenderBGR>(*images, cv::Size(kMapW / 2, kMapH / 2)), halfRepeated,
               cv::Size(kMapW, kMapH), 0, 0, cv::INTER_NEAREST);
    const Planes420 templateChroma = toI420(halfRepeated);
    std::vector<cv::Mat> ys, us, vs, uvs;
    for (const cv::Mat& image : *images) {
      const Planes420 p = toI420(image);
      ys.push_back(p.y);
      us.push_back(p.u);
      vs.push_back(p.v);
      cv::Mat uv;
      cv::merge(std::vector<cv::Mat>{p.u, p.v}, uv);
      uvs.push_back(uv);
    }
    orv_test::SeamlessInspector<orv::SeamlessBlenderYUV420P> yuv;
    configureRing(yuv);
    cv::Mat y(kMapH, kMapW, CV_8UC1), u(kMapH / 2, kMapW / 2, CV_8UC1), v(kMapH / 2, kMapW / 2, CV_8UC1);
    ASSERT_EQ(yuv.blendImage(InputArrayList{ys, us, vs}, InputOutputArrayList{y, u, v}), 0);
    EXPECT_LT(meanAbs(y, wantY), 1.0);
    orv::TemplateBlenderYUV420P plain;
    configureRing(plain);
    cv::Mat ty(kMapH, kMapW, CV_8UC1), tu(kMapH / 2, kMapW / 2, CV_8UC1), tv(kMapH / 2, kMapW / 2, CV_8UC1);
    ASSERT_EQ(plain.blendImage(InputArrayList{ys, us, vs}, InputOutputArrayList{ty, tu, tv}), 0);
    // (with parallax the template ghosts the texture, which the averaging then softens less)
    EXPECT_LT(meanAbs(u, wantChroma.u), 1.2 * meanAbs(tu, templateChroma.u) + 0.1);
    EXPECT_LT(meanAbs(v, wantChroma.v), 1.2 * meanAbs(tv, templateChroma.v) + 0.1);

    orv_test::SeamlessInspector<orv::SeamlessBlenderNV12> nv12;
    configureRing(nv12);
    cv::Mat y2(kMapH, kMapW, CV_8UC1), uv(kMapH / 2, kMapW / 2, CV_8UC2);
    ASSERT_EQ(nv12.blendImage(InputArrayList{ys, uvs}, InputOutputArrayList{y2, uv}), 0);
    std::vector<cv::Mat> split;
    cv::split(uv, split);
    // Same Y planes, same flows: the NV12 panorama is the planar one.
    EXPECT_EQ(cv::norm(y2, y, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(split[0], u, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(split[1], v, cv::NORM_INF), 0);
  }
}

template <typename Seamless, typename Template>
void expectTemplateOfFormat() {
  orv_test::SeamlessInspector<Seamless> b;
  EXPECT_EQ(b.templateBlender, nullptr);
  configureRing(b);
  EXPECT_NE(dynamic_cast<Template*>(b.templateBlender.get()), nullptr);
  // A second init replaces the template blender and keeps the map shared with the new one.
  b.init(orv_test::ringRig());
  EXPECT_EQ(b.fisheye2SphereMap.data, b.templateBlender->getFisheye2SphereMap().data);
}

TEST(SeamlessFormats, EachFormatRendersThroughItsTemplateBlender) {
  expectTemplateOfFormat<orv::SeamlessBlenderBGR, orv::TemplateBlenderBGR>();
  expectTemplateOfFormat<orv::SeamlessBlenderYUV420P, orv::TemplateBlenderYUV420P>();
  expectTemplateOfFormat<orv::SeamlessBlenderNV12, orv::TemplateBlenderNV12>();
}

TEST(SeamlessFormats, LogoIsForwardedToTheTemplateBlender) {
  // A white opaque logo over the bottom of the panorama, on the BGR blender.
  orv_test::SeamlessInspector<orv::SeamlessBlenderBGR> b;
  configureRing(b);
  const cv::Mat logo(20, 400, CV_8UC3, cv::Scalar::all(255));
  b.setLogoImage(logo);
  cv::Mat out(kMapH, kMapW, CV_8UC3);
  ASSERT_EQ(b.blendImage(InputArrayList{orv_test::alignedRing()}, InputOutputArrayList{out}), 0);
  EXPECT_EQ(cv::norm(out.row(kMapH - 1), cv::Mat(1, kMapW, CV_8UC3, cv::Scalar::all(255)), cv::NORM_INF),
            0);
}

}  // namespace
