#include <gtest/gtest.h>

#include "SeamlessBlender/BlenderBGR/SeamlessBlenderBGR.h"
#include "SeamlessRig.h"
#include "TemplateBlender/BlenderBGR/TemplateBlenderBGR.h"

namespace {

using Seamless = orv_test::SeamlessInspector<orv::SeamlessBlenderBGR>;
using Generic = orv_test::SeamlessInspector<orv::SeamlessBlenderImpl>;
using orv::InputArrayList;
using orv::InputOutputArrayList;
using orv_test::configureRing;
using orv_test::kMapH;
using orv_test::kMapW;

cv::Mat renderTemplate(const std::vector<cv::Mat>& images) {
  orv::TemplateBlenderBGR t;
  t.setMapSize(kMapW, kMapH);
  t.init(orv_test::ringRig());
  cv::Mat out(kMapH, kMapW, CV_8UC3);
  EXPECT_EQ(t.blendImage(InputArrayList{images}, InputOutputArrayList{out}), 0);
  return out;
}

template <typename B>
cv::Mat renderSeamless(B& b, const std::vector<cv::Mat>& images, bool video = false) {
  cv::Mat out(kMapH, kMapW, CV_8UC3);
  const int rc = video ? b.blendFrame(InputArrayList{images}, InputOutputArrayList{out})
                       : b.blendImage(InputArrayList{images}, InputOutputArrayList{out});
  EXPECT_EQ(rc, 0);
  return out;
}

// Mean absolute error against the texture over the middle of the blend zones (both weights
// between 0.25 and 0.75), away from the poles.
double zoneError(const cv::Mat& pano, const Seamless& b) {
  double sum = 0;
  long count = 0;
  for (int y = kMapH * 30 / 180; y < kMapH * 150 / 180; ++y)
    for (int x = 0; x < kMapW; ++x) {
      bool mid = false;
      for (const cv::Rect& lens : b.sphereRois) {
        const float a = b.rightSphereAlpha(lens).at<float>(y, x);
        mid = mid || (a > 0.25f && a < 0.75f);
      }
      if (!mid) continue;
      const cv::Vec3d want = orv_test::texture(orv_test::directionAt(x, y, kMapW, kMapH));
      for (int k = 0; k < 3; ++k) sum += std::abs(pano.at<cv::Vec3b>(y, x)[k] - want[k]);
      count += 3;
    }
  EXPECT_GT(count, 3 * 6 * 100);
  return sum / count;
}

double meanAbsFlow(const cv::Mat& flow) {
  const int top = flow.rows * 35 / 190, bottom = flow.rows * 155 / 190;
  const cv::Mat a = cv::abs(flow.rowRange(top, bottom));
  return cv::mean(a.reshape(1))[0];
}

// The known answer: neighbouring lenses disagree by 4 degrees about the vertical. The template
// blender overlays both views (ghosting); the seamless blender moves each lens toward its
// neighbour, so that in the middle of the zones both show the scene where it is.
TEST(SeamlessBlend, ParallaxIsRemovedInTheBlendZones) {
  for (orv::OPTFLOWTYPE flow : {orv::OPTFLOWTYPE_DIS, orv::OPTFLOWTYPE_SWEEP}) {
    Seamless b;
    configureRing(b, flow);
    const double seamless = zoneError(renderSeamless(b, orv_test::parallaxRing()), b);
    const double plain = zoneError(renderTemplate(orv_test::parallaxRing()), b);
    EXPECT_LT(seamless, 0.6 * plain) << "flow " << flow << ": " << seamless << " vs " << plain;
    // The flows measure the disagreement: 4 degrees are about 4 strip columns.
    for (const cv::Rect& roi : b.stripRois) {
      const cv::Mat lr = b.flowLR(roi);
      const int mid = lr.rows / 2;
      const cv::Scalar m = cv::mean(lr.rowRange(mid - 40, mid + 40).colRange(26, 46));
      EXPECT_NEAR(std::abs(m[0]), 4, 1) << "flow " << flow;
      EXPECT_LT(std::abs(m[1]), 0.5) << "flow " << flow;
    }
  }
}

TEST(SeamlessBlend, AlignedLensesGiveTheTemplateResult) {
  Seamless b;
  configureRing(b);
  const cv::Mat seamless = renderSeamless(b, orv_test::alignedRing());
  const cv::Mat plain = renderTemplate(orv_test::alignedRing());
  for (const cv::Rect& roi : b.stripRois) {
    EXPECT_LT(meanAbsFlow(b.flowLR(roi)), 0.3);
    EXPECT_LT(meanAbsFlow(b.flowRL(roi)), 0.3);
  }
  const cv::Rect body(0, kMapH * 20 / 180, kMapW, kMapH * 140 / 180);
  cv::Mat diff;
  cv::absdiff(seamless(body), plain(body), diff);
  EXPECT_LT(cv::mean(diff.reshape(1))[0], 0.5);
  EXPECT_LE(cv::norm(diff, cv::NORM_INF), 24);
}

// Zero flow: every zone pixel becomes the fisheye-to-strip map read at its own strip position,
// which is the map of init up to two bilinear resamplings; other pixels keep their values.
TEST(SeamlessBlend, ZeroFlowKeepsTheMapOfInit) {
  Generic b;
  configureRing(b);
  const cv::Mat before = b.fisheye2SphereMap.clone();
  const std::vector<cv::Mat> grey = orv_test::greyOf(orv_test::alignedRing());
  // An unknown flow method computes nothing, so the flows stay zero.
  b.setOptflowType(static_cast<orv::OPTFLOWTYPE>(5));
  b.getOpFisheye2SphereMap(grey, b.fisheye2SphereMap, 0);
  int zone = 0;
  for (int i = 0; i < b.circleNum; ++i) {
    const cv::Rect lens = b.sphereRois[i];
    const cv::Mat l = b.leftSphereAlpha(lens), r = b.rightSphereAlpha(lens);
    for (int y = kMapH / 9; y < kMapH - kMapH / 9; ++y)
      for (int x = 0; x < kMapW; ++x) {
        const cv::Vec2f was = before(lens).at<cv::Vec2f>(y, x);
        const cv::Vec2f now = b.fisheye2SphereMap(lens).at<cv::Vec2f>(y, x);
        const bool inZone = (l.at<float>(y, x) > 0.f) || (r.at<float>(y, x) > 0.f);
        if (inZone) {
          ++zone;
          // a thousandth of the fisheye width is a fifth of a lens pixel here
          EXPECT_LT(cv::norm(was - now), 1e-3) << i << " " << y << "," << x;
        } else {
          EXPECT_EQ(was, now);
        }
      }
  }
  EXPECT_GT(zone, 1000);
}

// Nothing accumulates: the same images give the same map every frame, and the rewrite depends
// on the flow only.
TEST(SeamlessBlend, FramesDoNotAccumulate) {
  Seamless b;
  configureRing(b);
  const cv::Mat first = renderSeamless(b, orv_test::parallaxRing(), true);
  const cv::Mat mapAfterFirst = b.fisheye2SphereMap.clone();
  const cv::Mat second = renderSeamless(b, orv_test::parallaxRing(), true);
  EXPECT_LT(cv::norm(mapAfterFirst, b.fisheye2SphereMap, cv::NORM_INF), 2e-3);
  cv::Mat diff;
  cv::absdiff(first, second, diff);
  EXPECT_LT(cv::mean(diff.reshape(1))[0], 0.3);
  // The still path on the same blender gives the first frame's result again.
  const cv::Mat still = renderSeamless(b, orv_test::parallaxRing());
  cv::absdiff(first, still, diff);
  EXPECT_LT(cv::mean(diff.reshape(1))[0], 0.3);
}

// Settings changed after init apply at the next init; frames in between keep the sizes of the
// maps they have.
TEST(SeamlessBlend, SettingsChangedAfterInitWaitForTheNextInit) {
  Seamless b;
  configureRing(b);
  b.setSpeed(orv::FULL);
  b.setBlendAngle(30);
  b.setTopFixer(true);
  const cv::Mat out = renderSeamless(b, orv_test::alignedRing());
  EXPECT_EQ(b.flowLR.cols, 72);
  EXPECT_EQ(b.fixer, nullptr);
  const cv::Mat plain = renderTemplate(orv_test::alignedRing());
  cv::Mat diff;
  cv::absdiff(out, plain, diff);
  EXPECT_LT(cv::mean(diff.reshape(1))[0], 1.0);
}

TEST(SeamlessBlendDeathTest, LensImageCountMustMatchTheRig) {
  Seamless b;
  configureRing(b);
  std::vector<cv::Mat> five(orv_test::alignedRing().begin(), orv_test::alignedRing().begin() + 5);
  cv::Mat out(kMapH, kMapW, CV_8UC3);
  EXPECT_DEATH(b.blendImage(InputArrayList{five}, InputOutputArrayList{out}), "size");
  EXPECT_DEATH(b.blendImage(InputArrayList{orv_test::alignedRing(), orv_test::alignedRing()},
                            InputOutputArrayList{out}),
               "1 == imageVect_.size()");
}

}  // namespace

namespace {

// At full speed the strips are remapped straight at the flow size (no area shrink).
TEST(SeamlessBlend, FullSpeedStripsRemoveParallaxToo) {
  Seamless b;
  b.setMapSize(kMapW, kMapH);
  b.stripHeight = 190;
  b.setSpeed(orv::FULL);
  b.setOptflowType(orv::OPTFLOWTYPE_DIS);
  b.init(orv_test::ringRig());
  ASSERT_EQ(b.flowLR.cols, 216);
  ASSERT_EQ(b.flowLR.rows, 6 * 190);
  const double seamless = zoneError(renderSeamless(b, orv_test::parallaxRing()), b);
  const double plain = zoneError(renderTemplate(orv_test::parallaxRing()), b);
  EXPECT_LT(seamless, 0.6 * plain) << seamless << " vs " << plain;
}

// An error inside a pair worker (here: lens images the remap does not take) reaches the caller
// after all workers have finished, before any zone of the map is rewritten.
TEST(SeamlessBlend, WorkerErrorsReachTheCallerAndLeaveTheMap) {
  Generic b;
  configureRing(b);
  const cv::Mat before = b.fisheye2SphereMap.clone();
  std::vector<cv::Mat> floats;
  for (const cv::Mat& g : orv_test::greyOf(orv_test::alignedRing())) {
    cv::Mat f;
    g.convertTo(f, CV_32F);
    floats.push_back(f);
  }
  cv::Mat out(kMapH, kMapW, CV_8UC1);
  EXPECT_ANY_THROW(b.blendImage(InputArrayList{floats}, InputOutputArrayList{out}));
  EXPECT_EQ(cv::norm(before, b.fisheye2SphereMap, cv::NORM_INF), 0);
}

}  // namespace
