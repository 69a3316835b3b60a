// Known-answer panoramas at the stitcher's configuration: the built-in six-lens rig, 2560 by
// 1440 lens pictures rendered from a scene of parallels and meridians, uncompressed, blended
// by the seamless planar YUV 4:2:0 blender on the CPU and on CUDA as `stitcher` sets it up.
// The lines must land where the panorama grid puts their latitude and azimuth, and the
// panorama must match the scene per latitude band, poles included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "KnownPanorama.h"
#include "SeamlessBlender/SeamlessBlender.h"
#include "orv_gpu.h"
#include "rig_strings.h"

namespace {

using namespace orv_test::known;
using orv_test::LensCalib;
using orv_test::parseRig;

// Output size of the panorama (the stitcher's is chosen on its command line).
constexpr int kWidth = 1920, kHeight = 960;
// A line may land this far (output pixels) from where the scene puts it.
constexpr double kLineTolerance = 0.25;
// The panorama's mean absolute luma error against the scene may exceed the reference
// panorama's by this much in every band; no pixel may be grossly off (a dark patch, a line
// pixels away).
constexpr double kMeanAbsMargin = 0.3;

const LensPictures& pictures() {
  static const LensPictures p = renderRig(orv_test::kSixLensRig);
  return p;
}

const cv::Mat& scene() {
  static const cv::Mat s = scenePanorama(kWidth, kHeight);
  return s;
}

// The blender as the stitcher's facade configures it: seamless, mono, equirectangular, fast
// flow strips, dense inverse search flow, the built-in calibration; one video frame.
void configure(orv::SeamlessBlender& b) {
  b.setComputeCapability(5.0f);
  b.setTransformType(orv::SPHERE);
  b.setSpeed(orv::FAST);
  b.setOptflowType(orv::OPTFLOWTYPE_DIS);
  b.init(orv_test::kSixLensRig);
}

cv::Mat blendOnCpu() {
  orv::SeamlessBlender b(orv::YUV420P, orv::MONO);
  configure(b);
  cv::Mat y(kHeight, kWidth, CV_8UC1), u(kHeight / 2, kWidth / 2, CV_8UC1), v(kHeight / 2, kWidth / 2, CV_8UC1);
  const LensPictures& p = pictures();
  EXPECT_EQ(0, b.blendFrame(orv::InputArrayList{p.y, p.u, p.v}, orv::InputOutputArrayList{y, u, v}));
  return y;
}

cv::Mat blendOnCuda() {
  orv::SeamlessBlender b(orv::YUV420P_CUDA, orv::MONO);
  configure(b);
  const LensPictures& p = pictures();
  std::vector<orv::gpu::GpuMat> ys, us, vs;
  for (size_t i = 0; i < p.y.size(); ++i) {
    ys.emplace_back(p.y[i]);
    us.emplace_back(p.u[i]);
    vs.emplace_back(p.v[i]);
  }
  orv::gpu::GpuMat y(kHeight, kWidth, CV_8UC1), u(kHeight / 2, kWidth / 2, CV_8UC1), v(kHeight / 2, kWidth / 2, CV_8UC1);
  EXPECT_EQ(0, b.blendFrame(orv::InputArrayList{orv::gpu_array::input(ys), orv::gpu_array::input(us),
                                                orv::gpu_array::input(vs)},
                            orv::InputOutputArrayList{orv::gpu_array::inputOutput(y), orv::gpu_array::inputOutput(u),
                                                      orv::gpu_array::inputOutput(v)}));
  cv::Mat host;
  y.download(host);
  return host;
}

// Per band: the largest line error (mean over a stretch) and the mean signed error, for
// parallels (rows, positive = too low) and meridians (columns, positive = toward higher
// columns), the largest single sample, and the error against the scene. Printed, and recorded
// as test properties, so that runs can be compared.
struct BandFigures {
  double parallelMax = 0, parallelMean = 0, meridianMax = 0, meridianMean = 0, worstSample = 0;
  BandError image;
};

std::vector<BandFigures> figures(const std::vector<Stretch>& lines, const cv::Mat& y) {
  std::vector<BandFigures> out;
  for (const Band& b : bands()) {
    BandFigures f;
    int parallels = 0, meridians = 0;
    for (const Stretch& s : lines) {
      if (!inBand(b, s.latitude) || s.samples == 0) continue;
      if (s.parallel) {
        f.parallelMax = std::max(f.parallelMax, std::abs(s.error));
        f.parallelMean += s.error;
        ++parallels;
      } else {
        f.meridianMax = std::max(f.meridianMax, std::abs(s.error));
        f.meridianMean += s.error;
        ++meridians;
      }
      f.worstSample = std::max(f.worstSample, std::abs(s.worst));
    }
    f.parallelMean /= std::max(1, parallels);
    f.meridianMean /= std::max(1, meridians);
    f.image = bandError(y, scene(), b);
    out.push_back(f);
  }
  return out;
}

void report(const std::string& who, const std::vector<BandFigures>& f) {
  char line[256];
  std::ostringstream s;
  s << who << " " << kWidth << "x" << kHeight
    << " (line errors in output px: max |stretch mean| (mean); image against the scene)\n";
  std::snprintf(line, sizeof(line), "  %-10s %18s %18s %8s %9s %8s %7s\n", "band", "parallels", "meridians", "worst",
                "mean abs", "WS-PSNR", "gross");
  s << line;
  for (size_t i = 0; i < f.size(); ++i) {
    std::snprintf(line, sizeof(line), "  %-10s %7.3f (%+7.3f) %7.3f (%+7.3f) %8.3f %9.3f %8.2f %7ld\n",
                  bands()[i].name, f[i].parallelMax, f[i].parallelMean, f[i].meridianMax, f[i].meridianMean,
                  f[i].worstSample, f[i].image.meanAbs, f[i].image.wsPsnr, f[i].image.gross);
    s << line;
    const std::string key = who + " " + bands()[i].name;
    ::testing::Test::RecordProperty(key + " parallel px", std::to_string(f[i].parallelMax));
    ::testing::Test::RecordProperty(key + " meridian px", std::to_string(f[i].meridianMax));
    ::testing::Test::RecordProperty(key + " mean abs", std::to_string(f[i].image.meanAbs));
    ::testing::Test::RecordProperty(key + " WS-PSNR", std::to_string(f[i].image.wsPsnr));
  }
  std::cout << s.str() << std::flush;
}

// Every stretch found its line, and every line lies within the tolerance; a failure names the
// stretches furthest off.
void expectLinesInPlace(const std::vector<Stretch>& lines, double tolerance) {
  std::vector<const Stretch*> off;
  for (const Stretch& s : lines)
    if (s.samples == 0 || !(std::abs(s.error) <= tolerance)) off.push_back(&s);
  auto badness = [](const Stretch* s) { return s->samples ? std::abs(s->error) : HUGE_VAL; };
  std::sort(off.begin(), off.end(), [&](const Stretch* a, const Stretch* b) { return badness(a) > badness(b); });
  std::ostringstream worst;
  for (size_t i = 0; i < off.size() && i < 8; ++i) {
    const Stretch& s = *off[i];
    worst << "\n  " << (s.parallel ? "parallel " : "meridian ") << s.line << " at latitude " << s.latitude
          << ", azimuth " << s.along << ": "
          << (s.samples ? "lands " + std::to_string(s.error) + " px off (worst sample " + std::to_string(s.worst) + ")"
                        : std::string("no line found"));
  }
  EXPECT_TRUE(off.empty()) << off.size() << " of " << lines.size() << " stretches beyond " << tolerance
                           << " px, the furthest:" << worst.str();
}

// The measurement itself: on the scene drawn straight onto the panorama grid every line is found
// where the grid puts it, to a small fraction of the tolerance (8-bit rounding moves a centre
// by up to about 0.02 px).
TEST(KnownPanorama, LinesOfTheSceneItselfAreWhereTheGridPutsThem) {
  const std::vector<Stretch> lines = measureLines(scene());
  EXPECT_GT(lines.size(), 1500u);
  expectLinesInPlace(lines, 0.03);
}

// The renderer's lens: the model's anchors (half the field of view on the circle, 90 degrees at
// 2.728370 / 2.952218 of the radius), its inverse, and the rig's orientation (lens 0 looks
// along -x with its picture's x axis up; every lens looks along the horizon).
TEST(KnownPanorama, RendererLensAndRig) {
  const std::vector<LensCalib> rig = parseRig(orv_test::kSixLensRig);
  ASSERT_EQ(rig.size(), 6u);
  LensModel model;
  ASSERT_TRUE(lensModel(rig[0].type, model));
  const LensCalib& c = rig[0];
  cv::Vec3d ray;
  ASSERT_TRUE(lensRay(c, model, c.cx + c.radius, c.cy, ray));
  EXPECT_NEAR(std::acos(ray[2]) / kDeg, 100, 1e-9);
  ASSERT_TRUE(lensRay(c, model, c.cx, c.cy - c.radius * 2.728370 / 2.952218, ray));
  EXPECT_NEAR(std::acos(ray[2]) / kDeg, 90, 1e-3);
  EXPECT_NEAR(ray[1], -1, 1e-6);
  EXPECT_FALSE(lensRay(c, model, 0, 0, ray)) << "the corner lies outside the image circle";
  for (double x : {3.0, 640.5, 1280.25, 2000.0, 2557.0})
    for (double y : {0.0, 360.0, 719.5, 1439.0}) {
      if (!lensRay(c, model, x, y, ray)) continue;
      const cv::Vec2d back = lensPoint(c, model, ray);
      EXPECT_NEAR(back[0], x, 1e-6);
      EXPECT_NEAR(back[1], y, 1e-6);
    }
  for (const LensCalib& lens : rig) {
    const cv::Vec3d axis = worldToLens(lens).t() * cv::Vec3d(0, 0, 1);
    EXPECT_NEAR(axis[2], 0, 1e-9);
  }
  EXPECT_NEAR((worldToLens(rig[0]).t() * cv::Vec3d(0, 0, 1))[0], -1, 1e-9);
  EXPECT_NEAR((worldToLens(rig[0]).t() * cv::Vec3d(1, 0, 0))[2], 1, 1e-9);
}

const cv::Mat& reference() {
  static const cv::Mat r = referencePanorama(pictures(), orv_test::kSixLensRig, kWidth, kHeight);
  return r;
}

class KnownPanoramaBlend : public ::testing::TestWithParam<bool> {};

// The blender's panorama against the scene, next to the plain reference panorama of the same
// pictures (which shows what the pictures allow, and checks the harness: its lines must be in
// place to a fraction of the tolerance).
TEST_P(KnownPanoramaBlend, LinesLandWhereTheSceneHasThemAndTheErrorIsBounded) {
  const bool cuda = GetParam();
  const std::vector<Stretch> referenceLines = measureLines(reference());
  const std::vector<BandFigures> floor = figures(referenceLines, reference());
  report("reference", floor);
  {
    SCOPED_TRACE("reference panorama");
    expectLinesInPlace(referenceLines, 0.05);
  }

  const std::string who = cuda ? "CUDA" : "CPU";
  const cv::Mat y = cuda ? blendOnCuda() : blendOnCpu();
  const std::vector<Stretch> lines = measureLines(y);
  const std::vector<BandFigures> f = figures(lines, y);
  report(who, f);
  expectLinesInPlace(lines, kLineTolerance);
  for (size_t i = 0; i < f.size(); ++i) {
    EXPECT_LE(f[i].image.meanAbs, floor[i].image.meanAbs + kMeanAbsMargin)
        << bands()[i].name << ": mean absolute error against the scene";
    EXPECT_EQ(f[i].image.gross, 0) << bands()[i].name << ": pixels off the scene by more than " << kGross;
  }
}

INSTANTIATE_TEST_SUITE_P(CpuAndCuda, KnownPanoramaBlend, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Cuda" : "Cpu"; });

}  // namespace
