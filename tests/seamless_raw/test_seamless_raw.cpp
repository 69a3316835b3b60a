#include <gtest/gtest.h>

#include <type_traits>

#include "RawSeamlessRig.h"
#include "SeamlessBlender/BlenderBGR/SeamlessBlenderBGR.h"
#include "SeamlessBlender/BlenderRaw/SeamlessBlenderRaw.h"
#include "SeamlessRig.h"
#include "TemplateBlender/BlenderBGR/TemplateBlenderBGR.h"
#include "TemplateBlender/BlenderRaw/TemplateBlenderRaw.h"

namespace {

using namespace orv_test::raw_seamless;
using BGRSeamless = orv_test::SeamlessInspector<orv::SeamlessBlenderBGR>;
using orv::InputArrayList;
using orv::InputOutputArrayList;

template <typename B>
void configure(B& b, orv::OPTFLOWTYPE flow = orv::OPTFLOWTYPE_DIS, int index = 0, int count = 1) {
  b.setMapSize(W, H);
  b.setOutIndex(index, count);
  if constexpr (std::is_base_of_v<orv::SeamlessBlenderBase, B>) {
    orv_test::useShortStrips(b);
    b.setOptflowType(flow);
  }
  b.init(orv_test::ringRig());
}

template <typename B>
cv::Mat render(B& b, const std::vector<cv::Mat>& images, cv::Size size, int type,
               bool video = false, double fill = 0) {
  cv::Mat out(size, type, cv::Scalar::all(fill));
  int rc = -1;
  if constexpr (std::is_base_of_v<orv::SeamlessBlenderBase, B>) {
    if (video) rc = b.blendFrame(InputArrayList{images}, InputOutputArrayList{out});
  }
  if (!video) rc = b.blendImage(InputArrayList{images}, InputOutputArrayList{out});
  EXPECT_EQ(rc, 0);
  return out;
}

template <typename B>
cv::Mat renderRaw(B& b, const std::vector<cv::Mat>& frames, bool video = false) {
  return render(b, frames, cv::Size(W, H), CV_16UC1, video);
}

// The raw template blender's panorama of the parallax ring.
const cv::Mat& plainRawPanorama() {
  static const cv::Mat pano = [] {
    orv::TemplateBlenderRaw t;
    configure(t);
    return renderRaw(t, rawParallaxRing());
  }();
  return pano;
}

// Mean absolute difference (8-bit units) between the sites of one colour (BGR channel index) of
// a raw panorama and the mosaic of a BGR panorama: green sites against the full-size panorama,
// red and blue sites against the half-size one (those planes are blended at half size).
double mosaicDifference(const cv::Mat& raw, const cv::Mat& full, const cv::Mat& half, int colour) {
  double sum = 0;
  long count = 0;
  for (int r = 0; r < raw.rows; ++r)
    for (int c = 0; c < raw.cols; ++c) {
      if (orv_test::bayerChannel(r, c) != colour) continue;
      const cv::Vec3b want =
          colour == 1 ? full.at<cv::Vec3b>(r, c) : half.at<cv::Vec3b>(r / 2, c / 2);
      sum += std::abs(raw.at<ushort>(r, c) / kScale - want[colour]);
      ++count;
    }
  return sum / count;
}

// The known answer on mosaics: neighbouring lenses disagree by 4 degrees. Flow measured on the
// green guides removes the template blender's ghosting from all three colour planes (red and
// blue keep the error of their half-size sampling of a fine texture), and each colour of the raw
// panorama is the mosaic of the BGR blender's panorama of the same scene about as closely as
// the two template blenders' panoramas agree.
TEST(SeamlessRaw, AgreesWithTheSeamlessBGRPanoramaAndRemovesParallax) {
  RawSeamless raw;
  configure(raw);
  const cv::Mat seamless = renderRaw(raw, rawParallaxRing());
  const cv::Mat& plain = plainRawPanorama();

  BGRSeamless bgr, bgrHalf;
  configure(bgr);
  configure(bgrHalf);
  const cv::Mat full = render(bgr, orv_test::parallaxRing(), cv::Size(W, H), CV_8UC3);
  const cv::Mat half = render(bgrHalf, orv_test::parallaxRing(), cv::Size(W / 2, H / 2), CV_8UC3);
  orv::TemplateBlenderBGR plainBGR;
  configure(plainBGR);
  const cv::Mat plainFull = render(plainBGR, orv_test::parallaxRing(), cv::Size(W, H), CV_8UC3);
  const cv::Mat plainHalf =
      render(plainBGR, orv_test::parallaxRing(), cv::Size(W / 2, H / 2), CV_8UC3);

  struct Case {
    int colour;
    double parallaxKept;  // bound of the seamless zone error over the template's
  };
  for (const Case& c : {Case{1, 0.6}, Case{2, 0.8}, Case{0, 0.8}}) {
    SCOPED_TRACE(c.colour);
    const double seamlessError = zoneError(seamless, raw, c.colour);
    const double plainError = zoneError(plain, raw, c.colour);
    EXPECT_LT(seamlessError, c.parallaxKept * plainError) << seamlessError << " vs " << plainError;
    const double seamlessDiff = mosaicDifference(seamless, full, half, c.colour);
    const double plainDiff = mosaicDifference(plain, plainFull, plainHalf, c.colour);
    EXPECT_LT(seamlessDiff, 1.2 * plainDiff + 0.2) << seamlessDiff << " vs " << plainDiff;
    if (c.colour == 1) {
      EXPECT_LT(seamlessDiff, 1.0);
    }
  }

  // Both measure the same disagreement between the strips (grey copies against green guides).
  for (const cv::Rect& roi : raw.stripRois) {
    const cv::Rect core(26, roi.y + roi.height / 2 - 40, 20, 80);
    const cv::Scalar r = cv::mean(raw.flowLR(core)), g = cv::mean(bgr.flowLR(core));
    EXPECT_NEAR(r[0], g[0], 0.1);
    EXPECT_NEAR(std::abs(r[0]), 4, 1);
  }
}

// With zero flow (an unknown flow method computes nothing) the zone pixels of the map are the
// map of init up to two bilinear resamplings: the panorama is the raw template blender's, and
// exactly so wherever no zone reaches.
TEST(SeamlessRaw, ZeroFlowKeepsTheTemplateRawResult) {
  RawSeamless b;
  configure(b, static_cast<orv::OPTFLOWTYPE>(5));
  const cv::Mat seamless = renderRaw(b, rawParallaxRing());
  EXPECT_EQ(cv::countNonZero(b.flowLR.reshape(1)), 0);
  const cv::Mat& plain = plainRawPanorama();
  cv::Mat diff;
  cv::absdiff(seamless, plain, diff);
  EXPECT_LT(cv::mean(diff)[0], 0.05 * kScale);
  EXPECT_LE(cv::norm(diff, cv::NORM_INF), kScale / 4);
  int outside = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      bool zone = false;
      for (const cv::Rect& lens : b.sphereRois)
        zone = zone || b.leftSphereAlpha(lens).at<float>(y, x) > 0.f ||
               b.rightSphereAlpha(lens).at<float>(y, x) > 0.f;
      if (zone || orv_test::bayerChannel(y, x) != 1) continue;
      ++outside;
      ASSERT_EQ(seamless.at<ushort>(y, x), plain.at<ushort>(y, x)) << y << "," << x;
    }
  EXPECT_GT(outside, W * H / 8);
}

// Hot samples all over the lens frames are repaired before the flow guides and the planes are
// made: neither the flow nor the panorama sees them (a planted sample left in place would be a
// spike of 65535, and 255 in its guide). The scene is grey: on a coloured mosaic a sample of a
// dominant colour is itself taken for hot against its green neighbours and repaired from its
// same-colour neighbours, which would spread a planted sample next to it.
TEST(SeamlessRaw, HotPixelsReachNeitherFlowNorPanorama) {
  std::vector<cv::Mat> grey;
  for (const cv::Mat& g : orv_test::greyOf(orv_test::parallaxRing())) {
    cv::Mat bgr;
    cv::cvtColor(g, bgr, cv::COLOR_GRAY2BGR);
    grey.push_back(mosaicOf(bgr));
  }
  std::vector<int> planted;
  const std::vector<cv::Mat> hot = orv_test::withHotPixels(grey, planted);
  for (int count : planted) EXPECT_GT(count, 40);
  RawSeamless clean, dirty;
  configure(clean);
  configure(dirty);
  const cv::Mat want = renderRaw(clean, grey);
  const cv::Mat got = renderRaw(dirty, hot);
  cv::Mat diff;
  cv::absdiff(want, got, diff);
  EXPECT_LT(cv::mean(diff)[0], 0.05 * kScale);
  EXPECT_LT(cv::norm(diff, cv::NORM_INF), 16 * kScale);
  EXPECT_LT(cv::norm(clean.flowLR, dirty.flowLR, cv::NORM_L1) / clean.flowLR.total(), 0.05);
}

// Video: flow is measured on the guides as for still images (the raw frames are no input for
// the 8-bit flow methods), so a video's first frame is the still result, and the next frame of
// the same scene keeps it.
TEST(SeamlessRaw, VideoFramesUseTheGuidesToo) {
  for (orv::OPTFLOWTYPE flow : {orv::OPTFLOWTYPE_DIS, orv::OPTFLOWTYPE_SWEEP}) {
    SCOPED_TRACE(flow);
    RawSeamless still, video;
    configure(still, flow);
    configure(video, flow);
    const cv::Mat image = renderRaw(still, rawParallaxRing());
    const cv::Mat first = renderRaw(video, rawParallaxRing(), true);
    EXPECT_EQ(cv::norm(image, first, cv::NORM_INF), 0);
    const cv::Mat second = renderRaw(video, rawParallaxRing(), true);
    cv::Mat diff;
    cv::absdiff(first, second, diff);
    EXPECT_LT(cv::mean(diff)[0], 0.3 * kScale);
    EXPECT_LT(zoneError(second, video, 1), 0.6 * zoneError(plainRawPanorama(), video, 1));
  }
}

// init creates the raw template blender (a new one at every init) and shares the
// fisheye-to-sphere map with it, so the frames render through the warped map.
TEST(SeamlessRaw, RendersThroughTheRawTemplateBlender) {
  RawSeamless b;
  EXPECT_EQ(b.templateBlender, nullptr);
  for (int round = 0; round < 2; ++round) {
    configure(b);
    EXPECT_NE(dynamic_cast<orv::TemplateBlenderRaw*>(b.templateBlender.get()), nullptr);
    EXPECT_EQ(b.fisheye2SphereMap.data, b.templateBlender->getFisheye2SphereMap().data);
  }
}

// Two blenders share one frame of 2H rows: each renders its half, exactly as a blender of an
// H-row frame would, and leaves the other half alone.
TEST(SeamlessRaw, OutputIndexSelectsTheHalfOfASharedFrame) {
  RawSeamless single;
  configure(single);
  const cv::Mat whole = renderRaw(single, rawParallaxRing());
  for (int index : {0, 1}) {
    SCOPED_TRACE(index);
    RawSeamless b;
    configure(b, orv::OPTFLOWTYPE_DIS, index, 2);
    const cv::Mat frame = render(b, rawParallaxRing(), cv::Size(W, 2 * H), CV_16UC1, false, 1234);
    const cv::Range mine(index * H, (index + 1) * H), other((1 - index) * H, (2 - index) * H);
    EXPECT_EQ(cv::countNonZero(frame.rowRange(other) != 1234), 0);
    EXPECT_EQ(cv::norm(frame.rowRange(mine), whole, cv::NORM_INF), 0);
  }
}

// The timing lines go through the library log at INFO: above that level nothing is printed.
TEST(SeamlessRaw, TimingLinesGoThroughTheLibraryLog) {
  RawSeamless fixed, b;
  fixed.setTopFixer(true);
  configure(fixed);
  ASSERT_NE(fixed.fixer, nullptr);
  configure(b);
  {
    orv_test::LogCapture log("seamless_raw");
    renderRaw(fixed, rawAlignedRing());
    renderRaw(b, rawAlignedRing(), true);
    const std::string text = log.text();
    EXPECT_NE(text.find(" cpu topFixer time:"), std::string::npos) << text;
    EXPECT_NE(text.find("blendImage time:"), std::string::npos) << text;
    EXPECT_NE(text.find("blendFrame time:"), std::string::npos) << text;
  }
  orv::Configuration::GetInstance()->Configure(0, "WARNING");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  renderRaw(b, rawAlignedRing());
  renderRaw(b, rawAlignedRing(), true);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  orv::Configuration::GetInstance()->Configure(0, "VERBOSE");
  EXPECT_EQ(out.find("time:"), std::string::npos) << out;
  EXPECT_EQ(err.find("time:"), std::string::npos) << err;
}

TEST(SeamlessRawDeathTest, OneInputAndOneOutputOnly) {
  RawSeamless b;
  configure(b);
  cv::Mat out(H, W, CV_16UC1), other(H, W, CV_16UC1);
  EXPECT_DEATH(b.blendImage(InputArrayList{rawAlignedRing(), rawAlignedRing()},
                            InputOutputArrayList{out}),
               "1 == imageVect_.size\\(\\)");
  EXPECT_DEATH(b.blendFrame(InputArrayList{rawAlignedRing()}, InputOutputArrayList{out, other}),
               "1 == outImage_.size\\(\\)");
  // Output count 2 with an index other than 0 or 1 leaves nothing to render into.
  RawSeamless odd;
  configure(odd, orv::OPTFLOWTYPE_DIS, 2, 2);
  EXPECT_DEATH(odd.blendImage(InputArrayList{rawAlignedRing()}, InputOutputArrayList{out}),
               "empty");
}

}  // namespace
