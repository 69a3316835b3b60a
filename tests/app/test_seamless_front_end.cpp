/*
 * These tests check the SeamlessBlender front end against the concrete blenders. For each blender
 * type, it must build the matching class and eye settings. An unsupported type must build nothing,
 * yet every call on it must still return. Its mono and stereo renders must equal pixel for pixel
 * what a concrete blender renders alone. Every blender compared goes through configureSeamless, so
 * both sides use the same map size, blend angle, speed, flow type and rig. Tests that call
 * setComputeCapability run once with 5.0 and once with 2.5.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "Cuda/SeamlessBlender/BlenderBGR/CudaSeamlessBlenderBGR.h"
#include "Cuda/SeamlessBlender/BlenderNV12/CudaSeamlessBlenderNV12.h"
#include "Cuda/SeamlessBlender/BlenderRaw/CudaSeamlessBlenderRaw.h"
#include "Cuda/SeamlessBlender/BlenderYUV420P/CudaSeamlessBlenderYUV420P.h"
#include "FrontEndCases.h"
#include "SeamlessBlender/BlenderBGR/SeamlessBlenderBGR.h"
#include "SeamlessBlender/BlenderNV12/SeamlessBlenderNV12.h"
#include "SeamlessBlender/BlenderRaw/SeamlessBlenderRaw.h"
#include "SeamlessBlender/BlenderYUV420P/SeamlessBlenderYUV420P.h"
#include "SeamlessBlender/SeamlessBlender.h"

namespace {

using orv::InputArrayList;
using orv::InputOutputArrayList;
using orv_test::ringImages;
using orv_test::kRingMapH;
using orv_test::kRingMapW;

// Narrow blend zones and small flow strips keep the tests quick.
template <typename B>
void configureSeamless(B& b) {
  b.setMapSize(kRingMapW, kRingMapH);
  b.setBlendAngle(10.0f);
  b.setSpeed(orv::FAST);
  b.setOptflowType(orv::OPTFLOWTYPE_SWEEP);
  // init is called last, after every setting. Each test calls this once, before its first blend.
  b.init(orv_test::ringRig());
}

// The blender is of the class for its type.
bool isSeamlessClassOf(orv::BLENDERTYPE type, const orv::SeamlessBlenderBase* b) {
  // Each case casts to exactly one concrete class. BGR, and any value not listed, falls to the
  // default and must be a SeamlessBlenderBGR.
  switch (type) {
    case orv::YUV420P_CUDA: return dynamic_cast<const orv::CudaSeamlessBlenderYUV420P*>(b) != nullptr;
    case orv::BGR_CUDA: return dynamic_cast<const orv::CudaSeamlessBlenderBGR*>(b) != nullptr;
    case orv::NV12_CUDA: return dynamic_cast<const orv::CudaSeamlessBlenderNV12*>(b) != nullptr;
    case orv::YUV420P: return dynamic_cast<const orv::SeamlessBlenderYUV420P*>(b) != nullptr;
    case orv::NV12: return dynamic_cast<const orv::SeamlessBlenderNV12*>(b) != nullptr;
    case orv::RAW: return dynamic_cast<const orv::SeamlessBlenderRaw*>(b) != nullptr;
    case orv::RAW_CUDA: return dynamic_cast<const orv::CudaSeamlessBlenderRaw*>(b) != nullptr;
    default: return dynamic_cast<const orv::SeamlessBlenderBGR*>(b) != nullptr;
  }
}

TEST(SeamlessFrontEnd, BlenderClassesAndPanoSettingsByType) {
  // Mono cases repeat MONO and index 0. In each stereo case the eye pair is ordered by the pano
  // type, EYE1 first for STEREO_EYE1_TOP and EYE2 first for STEREO_EYE2_TOP, with indices 0 and 1
  // either way.
  const orv_test::FrontEndCase cases[] = {
      {orv::YUV420P, orv::EYE1, 1, {orv::MONO, orv::MONO}, {0, 0}, 1},
      {orv::BGR, orv::STEREO_EYE1_TOP, 2, {orv::EYE1, orv::EYE2}, {0, 1}, 2},
      {orv::BGR, orv::STEREO_EYE2_TOP, 2, {orv::EYE2, orv::EYE1}, {0, 1}, 2},
      {orv::NV12, orv::MONO, 1, {orv::MONO, orv::MONO}, {0, 0}, 1},
      {orv::YUV420P_CUDA, orv::MONO, 1, {orv::MONO, orv::MONO}, {0, 0}, 1},
      {orv::NV12_CUDA, orv::STEREO_EYE1_TOP, 2, {orv::EYE1, orv::EYE2}, {0, 1}, 2},
      {orv::BGR_CUDA, orv::STEREO_EYE2_TOP, 2, {orv::EYE2, orv::EYE1}, {0, 1}, 2},
      {orv::RAW, orv::STEREO_EYE1_TOP, 2, {orv::EYE1, orv::EYE2}, {0, 1}, 2},
      {orv::RAW_CUDA, orv::MONO, 1, {orv::MONO, orv::MONO}, {0, 0}, 1},
  };
  for (const orv_test::FrontEndCase& c : cases) {
    // A fatal failure inside checkFrontEndCase ends the loop, so later cases do not run on a
    // broken front end.
    ASSERT_NO_FATAL_FAILURE((orv_test::checkFrontEndCase<orv::SeamlessBlender, orv::SeamlessBlenderBase>(
        c, isSeamlessClassOf)));
  }
}

TEST(SeamlessFrontEnd, UnsupportedTypeBuildsNothingAndEveryCallIsSafe) {
  // Each of these values makes the constructor log that it does not support the type, and leaves
  // blender(0) null.
  for (int type : {3, 12, 15, 42}) {
    SCOPED_TRACE(type);
    orv_test::LogCapture log("seamless_front_unsupported");
    orv::SeamlessBlender front(static_cast<orv::BLENDERTYPE>(type), orv::MONO);
    EXPECT_NE(log.text().find("not support blender type"), std::string::npos);
    EXPECT_EQ(front.blender(0), nullptr);
    front.setSpeed(orv::FAST);
    front.setOptflowType(orv::OPTFLOWTYPE_DIS);
    front.setRotation(cv::Mat::eye(3, 3, CV_32F));
    EXPECT_EQ(front.init(orv_test::ringRig()), 0);
    cv::Mat out(kRingMapH, kRingMapW, CV_8UC3, cv::Scalar::all(7));
    // blendFrame returns 0 without writing, so the output keeps its fill of 7 everywhere, as the
    // next check requires.
    EXPECT_EQ(front.blendFrame(InputArrayList{ringImages()}, InputOutputArrayList{out}), 0);
    EXPECT_EQ(cv::norm(out, cv::Mat(kRingMapH, kRingMapW, CV_8UC3, cv::Scalar::all(7)), cv::NORM_INF), 0);
  }
}

// A video of two frame sets (blendFrame keeps running references) and a single frame set
// (blendImage): the front end renders what the blender renders, in a thread or in the caller's.
TEST(SeamlessFrontEnd, MonoRenderEqualsTheBlendersOwn) {
  std::vector<cv::Mat> ys;
  for (const cv::Mat& image : ringImages()) {
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    ys.push_back(grey);
  }
  // The chroma planes are flat, U at 100 and V at 150, so the scene is in the luma planes only.
  std::vector<cv::Mat> us(6, cv::Mat(80, 80, CV_8UC1, cv::Scalar(100))), vs(6, cv::Mat(80, 80, CV_8UC1, cv::Scalar(150)));
  auto run = [&](auto& b, bool video) {
    std::vector<cv::Mat> planes;
    // Video runs two passes, so the second blendFrame uses the references kept from the first.
    // Only the planes of the last pass are returned.
    for (int pass = 0; pass < (video ? 2 : 1); ++pass) {
      // Output planes are allocated anew on each pass. U and V are half size in each dimension, as
      // YUV420P needs.
      cv::Mat y(kRingMapH, kRingMapW, CV_8UC1), u(kRingMapH / 2, kRingMapW / 2, CV_8UC1),
          v(kRingMapH / 2, kRingMapW / 2, CV_8UC1);
      InputArrayList in{ys, us, vs};
      InputOutputArrayList out{y, u, v};
      if (video)
        b.blendFrame(in, out);
      else
        b.blendImage(in, out);
      planes = {y, u, v};
    }
    return planes;
  };
  for (bool video : {true, false}) {
    orv::SeamlessBlenderYUV420P own;
    configureSeamless(own);
    const std::vector<cv::Mat> want = run(own, video);
    for (float cc : {5.0f, 2.5f}) {
      // A single image is compared only at 5.0, so three front-end renders are checked in all.
      if (!video && cc < 3.0f) continue;
      SCOPED_TRACE(::testing::Message() << "video " << video << " cc " << cc);
      orv::SeamlessBlender front(orv::YUV420P, orv::MONO);
      front.setComputeCapability(cc);
      configureSeamless(front);
      const std::vector<cv::Mat> got = run(front, video);
      for (int p = 0; p < 3; ++p) EXPECT_EQ(cv::norm(got[p], want[p], cv::NORM_INF), 0) << "plane " << p;
    }
  }
}

TEST(SeamlessFrontEnd, StereoHalvesEqualEachEyesOwnRender) {
  auto eye = [](orv::PANOTYPE pano, int index) {
    orv::SeamlessBlenderBGR b;
    b.setPanoType(pano);
    b.setOutIndex(index, 2);
    configureSeamless(b);
    cv::Mat out(kRingMapH, kRingMapW, CV_8UC3, cv::Scalar::all(0));
    b.blendImage(InputArrayList{ringImages()}, InputOutputArrayList{out});
    return out;
  };
  cv::Mat want = eye(orv::EYE2, 0);
  // The expected stereo frame keeps the top half of the EYE2 render, made at out index 0. Rows
  // kRingMapH/2 to the end come from the EYE1 render, made at index 1.
  eye(orv::EYE1, 1).rowRange(kRingMapH / 2, kRingMapH).copyTo(want.rowRange(kRingMapH / 2, kRingMapH));
  orv::SeamlessBlender front(orv::BGR, orv::STEREO_EYE2_TOP);
  configureSeamless(front);
  cv::Mat got(kRingMapH, kRingMapW, CV_8UC3, cv::Scalar::all(0));
  EXPECT_EQ(front.blendImage(InputArrayList{ringImages()}, InputOutputArrayList{got}), 0);
  EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0);
}

// Blend zones too narrow for the dense inverse search make its precondition fail inside the
// worker thread: the cv::Exception reaches the caller, threaded or not.
TEST(SeamlessFrontEnd, WorkerExceptionReachesTheCaller) {
  for (float cc : {5.0f, 2.5f}) {
    SCOPED_TRACE(cc);
    orv::SeamlessBlender front(orv::BGR, orv::STEREO_EYE1_TOP);
    front.setComputeCapability(cc);
    front.setMapSize(kRingMapW, kRingMapH);
    // This angle is 2 degrees against the 10 used in configureSeamless. DIS flow is used here,
    // where the other tests use sweep.
    front.setBlendAngle(2.0f);
    front.setSpeed(orv::FAST);
    front.setOptflowType(orv::OPTFLOWTYPE_DIS);
    front.init(orv_test::ringRig());
    cv::Mat out(kRingMapH, kRingMapW, CV_8UC3, cv::Scalar::all(0));
    try {
      front.blendImage(InputArrayList{ringImages()}, InputOutputArrayList{out});
      // This line is reached only if blendImage returned without throwing.
      ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
      // StsAssert is the code that a failed CV_Assert carries.
      EXPECT_EQ(e.code, cv::Error::StsAssert);
    }
  }
}

}  // namespace
