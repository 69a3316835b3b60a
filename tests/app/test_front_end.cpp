/*
 * Checks that orv::TemplateBlender, a front end built from a blender type and a pano type, builds
 * the matching blender class and renders exactly what that class renders on its own. Each render
 * test sets up a reference blender with the same map size and ring rig and renders the shared ring
 * images through it. It then renders the same input through the front end and requires a zero
 * NORM_INF difference on every plane. Outputs are pre-filled with 7, so a call that writes nothing
 * shows up. The front end's blendImage reports success as 1, while the blender classes used
 * directly report 0.
 */
#include <gtest/gtest.h>

#include "Cuda/TemplateBlender/BlenderRaw/CudaTemplateBlenderRaw.h"
#include "Cuda/TemplateBlender/BlenderYUV420P/CudaTemplateBlenderYUV420P.h"
#include "FrontEndCases.h"
#include "TemplateBlender/BlenderBGR/TemplateBlenderBGR.h"
#include "TemplateBlender/BlenderRaw/TemplateBlenderRaw.h"
#include "TemplateBlender/BlenderYUV420P/TemplateBlenderYUV420P.h"
#include "TemplateBlender/TemplateBlender.h"
#include "orv_gpu.h"

namespace {

using orv::InputArrayList;
using orv::InputOutputArrayList;
using orv_test::ringImages;
using orv_test::kRingMapH;
using orv_test::kRingMapW;

struct Planes {
  std::vector<cv::Mat> y, u, v;
};

// Built once on the first call as a function-local static, so every test shares the same planes;
// entry i of y, u and v comes from ringImages()[i] through toI420.
const Planes& ringPlanes() {
  static const Planes planes = [] {
    Planes p;
    for (const cv::Mat& image : ringImages()) {
      const orv_test::Planes420 planes = orv_test::toI420(image);
      p.y.push_back(planes.y);
      p.u.push_back(planes.u);
      p.v.push_back(planes.v);
    }
    return p;
  }();
  return planes;
}

cv::Mat renderBGR(orv::TemplateBlender& front) {
  // Filled with 7 so that pixels the blender leaves untouched stay visible; on this path the front
  // end's blendImage must return 1, unlike the class overload below.
  cv::Mat out(kRingMapH, kRingMapW, CV_8UC3, cv::Scalar::all(7));
  EXPECT_EQ(front.blendImage(InputArrayList{ringImages()}, InputOutputArrayList{out}), 1);
  return out;
}

cv::Mat renderBGR(orv::TemplateBlenderBGR& b) {
  cv::Mat out(kRingMapH, kRingMapW, CV_8UC3, cv::Scalar::all(7));
  // A TemplateBlenderBGR used directly must return 0 from blendImage.
  EXPECT_EQ(b.blendImage(InputArrayList{ringImages()}, InputOutputArrayList{out}), 0);
  return out;
}

template <typename B>
void configure(B& b) {
  // Map size is set before init, the order every blender and front end in these tests follows.
  b.setMapSize(kRingMapW, kRingMapH);
  b.init(orv_test::ringRig());
}

// The blender is of the class for its type.
bool isTemplateClassOf(orv::BLENDERTYPE type, const orv::TemplateBlenderBase* b) {
  // BGR falls under default, so for any type not listed here the built blender must be a
  // TemplateBlenderBGR.
  switch (type) {
    case orv::YUV420P_CUDA: return dynamic_cast<const orv::CudaTemplateBlenderYUV420P*>(b) != nullptr;
    case orv::RAW: return dynamic_cast<const orv::TemplateBlenderRaw*>(b) != nullptr;
    case orv::RAW_CUDA: return dynamic_cast<const orv::CudaTemplateBlenderRaw*>(b) != nullptr;
    default: return dynamic_cast<const orv::TemplateBlenderBGR*>(b) != nullptr;
  }
}

TEST(TemplateFrontEnd, BlenderClassesAndPanoSettingsByType) {
  const orv_test::FrontEndCase cases[] = {
      {orv::YUV420P_CUDA, orv::MONO, 1, {orv::MONO, orv::MONO}, {0, 0}, 1},
      {orv::RAW, orv::STEREO_EYE1_TOP, 2, {orv::EYE1, orv::EYE2}, {0, 1}, 2},
      {orv::RAW, orv::STEREO_EYE2_TOP, 2, {orv::EYE2, orv::EYE1}, {0, 1}, 2},
      {orv::BGR, orv::EYE2, 1, {orv::MONO, orv::MONO}, {0, 0}, 1},
      {orv::RAW_CUDA, orv::MONO, 1, {orv::MONO, orv::MONO}, {0, 0}, 1},
  };
  for (const orv_test::FrontEndCase& c : cases) {
    ASSERT_NO_FATAL_FAILURE((orv_test::checkFrontEndCase<orv::TemplateBlender, orv::TemplateBlenderBase>(
        c, isTemplateClassOf)));
  }
}

// Types without a blender class: an ERROR line, no blender, and every call is harmless.
TEST(TemplateFrontEnd, UnsupportedTypeBuildsNothingAndEveryCallIsSafe) {
  // For each of these values the constructor logs the unsupported-type text. Every setter still
  // runs, init and blendImage still return 1, and the output keeps its fill of 7.
  for (int type : {2, 3, 6, 11, 15, 99}) {
    SCOPED_TRACE(type);
    orv_test::LogCapture log("front_unsupported");
    orv::TemplateBlender front(static_cast<orv::BLENDERTYPE>(type), orv::STEREO_EYE1_TOP);
    EXPECT_NE(log.text().find("not support blender type"), std::string::npos);
    EXPECT_EQ(front.blender(0), nullptr);
    EXPECT_EQ(front.blender(1), nullptr);
    front.setComputeCapability(5.0f);
    front.setTransformType(orv::SPHERE);
    front.setMapSize(kRingMapW, kRingMapH);
    front.setRotation(cv::Mat::eye(3, 3, CV_32F));
    EXPECT_EQ(front.init(orv_test::ringRig()), 1);
    cv::Mat out(kRingMapH, kRingMapW, CV_8UC3, cv::Scalar::all(7));
    EXPECT_EQ(front.blendImage(InputArrayList{ringImages()}, InputOutputArrayList{out}), 1);
    EXPECT_EQ(cv::norm(out, cv::Mat(kRingMapH, kRingMapW, CV_8UC3, cv::Scalar::all(7)), cv::NORM_INF), 0);
  }
}

// The front end renders what its blender renders, threaded or in the calling thread.
TEST(TemplateFrontEnd, MonoRenderEqualsTheBlendersOwn) {
  orv::TemplateBlenderYUV420P own;
  configure(own);
  const Planes& in = ringPlanes();
  // 4:2:0 output: the u and v planes are half the map size in each direction, for example 64 by 32
  // for a 128 by 64 map.
  cv::Mat wy(kRingMapH, kRingMapW, CV_8UC1), wu(kRingMapH / 2, kRingMapW / 2, CV_8UC1),
      wv(kRingMapH / 2, kRingMapW / 2, CV_8UC1);
  ASSERT_EQ(own.blendImage(InputArrayList{in.y, in.u, in.v}, InputOutputArrayList{wy, wu, wv}), 0);
  // The front end must give the same render under compute capability 5.0 and 2.5.
  for (float cc : {5.0f, 2.5f}) {
    SCOPED_TRACE(cc);
    orv::TemplateBlender front(orv::YUV420P, orv::MONO);
    front.setComputeCapability(cc);
    front.setMapSize(kRingMapW, kRingMapH);
    EXPECT_EQ(front.init(orv_test::ringRig()), 1);
    cv::Mat y(kRingMapH, kRingMapW, CV_8UC1), u(kRingMapH / 2, kRingMapW / 2, CV_8UC1),
        v(kRingMapH / 2, kRingMapW / 2, CV_8UC1);
    EXPECT_EQ(front.blendImage(InputArrayList{in.y, in.u, in.v}, InputOutputArrayList{y, u, v}), 1);
    EXPECT_EQ(cv::norm(y, wy, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(u, wu, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(v, wv, cv::NORM_INF), 0);
  }
}

// A stereo pair: the top half is eye 1's (or eye 2's) own render, the bottom half the other's.
TEST(TemplateFrontEnd, StereoHalvesEqualEachEyesOwnRender) {
  orv::TemplateBlenderBGR eye1, eye2;
  eye1.setPanoType(orv::EYE1);
  // setOutIndex(0, 2) puts eye 1 in the top of two output slots and setOutIndex(1, 2) puts eye 2
  // in the bottom. The wanted pair therefore takes eye 1's top rows and eye 2's bottom rows.
  eye1.setOutIndex(0, 2);
  eye2.setPanoType(orv::EYE2);
  eye2.setOutIndex(1, 2);
  configure(eye1);
  configure(eye2);
  cv::Mat want = renderBGR(eye1);
  renderBGR(eye2).rowRange(kRingMapH / 2, kRingMapH).copyTo(want.rowRange(kRingMapH / 2, kRingMapH));
  // The two eyes differ, so a swapped pair would show.
  ASSERT_GT(cv::norm(want.rowRange(0, kRingMapH / 2), want.rowRange(kRingMapH / 2, kRingMapH), cv::NORM_L1), 0);
  for (float cc : {5.0f, 2.5f}) {
    SCOPED_TRACE(cc);
    orv::TemplateBlender front(orv::BGR, orv::STEREO_EYE1_TOP);
    front.setComputeCapability(cc);
    front.setMapSize(kRingMapW, kRingMapH);
    // init's return value is not checked here; the render comparison alone decides the test.
    front.init(orv_test::ringRig());
    EXPECT_EQ(cv::norm(renderBGR(front), want, cv::NORM_INF), 0);
  }
  // With eye 2 on top, only the top half is compared, against an EYE2 blender given output slot 0.
  orv::TemplateBlender swapped(orv::BGR, orv::STEREO_EYE2_TOP);
  swapped.setMapSize(kRingMapW, kRingMapH);
  swapped.init(orv_test::ringRig());
  const cv::Mat got = renderBGR(swapped);
  orv::TemplateBlenderBGR top2;
  top2.setPanoType(orv::EYE2);
  top2.setOutIndex(0, 2);
  configure(top2);
  EXPECT_EQ(cv::norm(got.rowRange(0, kRingMapH / 2), renderBGR(top2).rowRange(0, kRingMapH / 2), cv::NORM_INF), 0);
}

TEST(TemplateFrontEnd, CudaRenderEqualsTheCudaBlendersOwn) {
  using orv::gpu::GpuMat;
  const Planes& in = ringPlanes();
  // One GpuMat per plane for each of the six lenses, uploaded from the shared host planes.
  std::vector<GpuMat> ys(6), us(6), vs(6);
  for (int i = 0; i < 6; ++i) {
    ys[i].upload(in.y[i]);
    us[i].upload(in.u[i]);
    vs[i].upload(in.v[i]);
  }
  // want is the return code expected from blendImage: 0 for the CUDA blender itself, 1 for the
  // front end. The planes are downloaded so that cv::norm compares them on the host.
  auto render = [&](auto& b, int want) {
    GpuMat y(kRingMapH, kRingMapW, CV_8UC1), u(kRingMapH / 2, kRingMapW / 2, CV_8UC1),
        v(kRingMapH / 2, kRingMapW / 2, CV_8UC1);
    EXPECT_EQ(b.blendImage(InputArrayList{orv::gpu_array::input(ys), orv::gpu_array::input(us),
                                          orv::gpu_array::input(vs)},
                           InputOutputArrayList{orv::gpu_array::inputOutput(y), orv::gpu_array::inputOutput(u),
                                                orv::gpu_array::inputOutput(v)}),
              want);
    std::vector<cv::Mat> host(3);
    y.download(host[0]);
    u.download(host[1]);
    v.download(host[2]);
    return host;
  };
  orv::CudaTemplateBlenderYUV420P own;
  configure(own);
  const std::vector<cv::Mat> want = render(own, 0);
  orv::TemplateBlender front(orv::YUV420P_CUDA, orv::MONO);
  front.setMapSize(kRingMapW, kRingMapH);
  front.init(orv_test::ringRig());
  const std::vector<cv::Mat> got = render(front, 1);
  // Each plane must match exactly; the message names the plane that differs.
  for (int p = 0; p < 3; ++p) EXPECT_EQ(cv::norm(got[p], want[p], cv::NORM_INF), 0) << "plane " << p;
}

}  // namespace
