// CUDA seamless blender against the CPU seamless blender: the tables init builds, and the
// planar YUV 4:2:0 panorama of a ring rig with parallax, through textures and through plain
// device views; video frames and the relay of worker failures.

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "Cuda/Dewarp/CudaTexture.h"
#include "Cuda/SeamlessBlender/BlenderBGR/CudaSeamlessBlenderBGR.h"
#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessBlenderImpl.h"
#include "Cuda/SeamlessBlender/BlenderNV12/CudaSeamlessBlenderNV12.h"
#include "Cuda/SeamlessBlender/BlenderYUV420P/CudaSeamlessBlenderYUV420P.h"
#include "Cuda/SeamlessBlender/TopFixer/CudaTopFixer.h"
#include "Cuda/TemplateBlender/BlenderBGR/CudaTemplateBlenderBGR.h"
#include "Cuda/TemplateBlender/BlenderYUV420P/CudaTemplateBlenderYUV420P.h"
#include "SeamlessBlender/BlenderYUV420P/SeamlessBlenderYUV420P.h"
#include "SeamlessRig.h"
#include "SeamlessTestUtil.h"

namespace orv {
namespace {

using seamless_cuda_test::download;
using seamless_cuda_test::remappedStrip;
constexpr int W = 400, H = 200;

template <typename B>
struct Tables : B {
  using B::fisheye2SphereMap;
  using B::fixer;
  using B::flowLR;
  using B::flowRL;
  using B::leftFisheye2LineMap;
  using B::leftLine2SphereMap;
  using B::leftSphere2LineMap;
  using B::leftSphereAlpha;
  using B::rightFisheye2LineMap;
  using B::rightLine2SphereMap;
  using B::rightSphere2LineMap;
  using B::rightSphereAlpha;
  using B::sphereMap;
  using B::templateBlender;
};

template <typename B>
void configure(B& b, float capability = 5.0f) {
  b.setMapSize(W, H);
  b.setSpeed(FAST);
  b.setOptflowType(OPTFLOWTYPE_DIS);
  b.setComputeCapability(capability);
  b.init(orv_test::ringRig());
}

cv::Mat host(const cv::Mat& m) { return m; }
cv::Mat host(const gpu::GpuMat& m) { return download(m); }

struct Planes {
  std::vector<cv::Mat> y, u, v;
};

Planes planesOf(const std::vector<cv::Mat>& images) {
  Planes p;
  for (const cv::Mat& bgr : images) {
    const orv_test::Planes420 planes = orv_test::toI420(bgr);
    p.y.push_back(planes.y);
    p.u.push_back(planes.u);
    p.v.push_back(planes.v);
  }
  return p;
}

std::vector<gpu::GpuMat> upload(const std::vector<cv::Mat>& images) {
  std::vector<gpu::GpuMat> out;
  for (const cv::Mat& m : images) out.emplace_back(m);
  return out;
}

double meanAbs(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  return cv::mean(d.reshape(1))[0];
}

TEST(CudaSeamlessBlender, TablesEqualThoseOfTheCpuBlender) {
  Tables<SeamlessBlenderYUV420P> cpu;
  Tables<CudaSeamlessBlenderYUV420P> cuda;
  configure(cpu);
  configure(cuda);
  ASSERT_NE(dynamic_cast<CudaTemplateBlenderYUV420P*>(cuda.templateBlender.get()), nullptr);
  EXPECT_EQ(cuda.fisheye2SphereMap.data, cuda.templateBlender->getFisheye2SphereMap().data);

  struct Pair {
    const char* name;
    cv::Mat cpu, cuda;
    double tolerance;
  };
  const Pair alphas[] = {{"left alpha", host(cpu.leftSphereAlpha), host(cuda.leftSphereAlpha), 1e-5},
                         {"right alpha", host(cpu.rightSphereAlpha), host(cuda.rightSphereAlpha), 1e-5}};
  for (const Pair& p : alphas) {
    ASSERT_EQ(p.cpu.size(), p.cuda.size()) << p.name;
    cv::Mat diff;
    cv::absdiff(p.cpu, p.cuda, diff);
    // The two template blenders build their sphere maps in their own precision: a zone edge pixel
    // may fall on the other side, which moves that row's ramp by a step.
    const int off = cv::countNonZero(diff > p.tolerance);
    EXPECT_LE(off, p.cpu.rows * p.cpu.cols / 500) << p.name;
    EXPECT_EQ(cv::countNonZero(p.cpu > 0), cv::countNonZero(p.cuda > 0)) << p.name;
  }
  const Pair maps[] = {
      {"left sphere-to-line", host(cpu.leftSphere2LineMap), host(cuda.leftSphere2LineMap), 1e-2},
      {"right sphere-to-line", host(cpu.rightSphere2LineMap), host(cuda.rightSphere2LineMap), 1e-2},
      {"flowLR", host(cpu.flowLR), host(cuda.flowLR), 0},
      {"flowRL", host(cpu.flowRL), host(cuda.flowRL), 0}};
  for (const Pair& p : maps) {
    ASSERT_EQ(p.cpu.size(), p.cuda.size()) << p.name;
    EXPECT_LE(cv::norm(p.cpu, p.cuda, cv::NORM_INF), p.tolerance) << p.name;
  }
  // The fisheye-to-line maps are the CUDA template blender's lens maps (which are its own, not
  // the CPU template blender's) read at the strip pixels' sphere positions.
  const cv::Mat lensMaps = host(cuda.fisheye2SphereMap);
  for (bool right : {false, true}) {
    cv::Mat s2l = host(right ? cuda.rightSphere2LineMap : cuda.leftSphere2LineMap).clone();
    const cv::Mat f2l = host(right ? cuda.rightFisheye2LineMap : cuda.leftFisheye2LineMap);
    const int h = s2l.rows / 6, w = s2l.cols;
    for (int lens = 0; lens < 6; ++lens) {
      cv::Mat a = s2l.rowRange(lens * h, (lens + 1) * h).clone(), b = lensMaps.rowRange(lens * H, (lens + 1) * H).clone();
      cv::Mat want(h, w, CV_32FC2);
      Transform::mapMerge(a.ptr<float>(), b.ptr<float>(), want.ptr<float>(), w, h, W, H);
      EXPECT_EQ(0, cv::norm(want, f2l.rowRange(lens * h, (lens + 1) * h), cv::NORM_INF)) << lens;
    }
  }
  // Strip positions of the zone pixels both blenders rewrite.
  for (bool right : {false, true}) {
    const cv::Mat a = host(right ? cpu.rightSphereAlpha : cpu.leftSphereAlpha);
    const cv::Mat b = host(right ? cuda.rightSphereAlpha : cuda.leftSphereAlpha);
    const cv::Mat c = host(right ? cpu.rightLine2SphereMap : cpu.leftLine2SphereMap);
    const cv::Mat g = host(right ? cuda.rightLine2SphereMap : cuda.leftLine2SphereMap);
    int checked = 0;
    for (int lens = 0; lens < 6; ++lens)
      for (int r = 0; r < H; ++r)
        for (int col = 0; col < W; ++col) {
          const float x = a.at<float>(lens * H + r, col), z = b.at<float>(lens * H + r, col);
          if (!(x > 0 && x < 1 && z > 0 && z < 1)) continue;
          const cv::Vec2f d = c.at<cv::Vec2f>(r, col) - g.at<cv::Vec2f>(r, col);
          EXPECT_LT(cv::norm(d), 1e-2) << (right ? "right" : "left") << " lens " << lens << " at " << r << "," << col;
          ++checked;
        }
    EXPECT_GT(checked, 1000);
  }
}

struct Yuv {
  cv::Mat y, u, v;
};

template <typename B>
Yuv blendCpu(B& b, const Planes& p, bool video = false) {
  Yuv out{cv::Mat(H, W, CV_8UC1), cv::Mat(H / 2, W / 2, CV_8UC1), cv::Mat(H / 2, W / 2, CV_8UC1)};
  const InputArrayList in{p.y, p.u, p.v};
  const InputOutputArrayList o{out.y, out.u, out.v};
  EXPECT_EQ(0, video ? b.blendFrame(in, o) : b.blendImage(in, o));
  return out;
}

template <typename B>
Yuv blendGpu(B& b, const Planes& p, bool video = false) {
  const std::vector<gpu::GpuMat> y = upload(p.y), u = upload(p.u), v = upload(p.v);
  gpu::GpuMat gy(H, W, CV_8UC1), gu(H / 2, W / 2, CV_8UC1), gv(H / 2, W / 2, CV_8UC1);
  const InputArrayList in{gpu_array::input(y), gpu_array::input(u), gpu_array::input(v)};
  const InputOutputArrayList o{gpu_array::inputOutput(gy), gpu_array::inputOutput(gu), gpu_array::inputOutput(gv)};
  if constexpr (std::is_base_of_v<SeamlessBlenderBase, B>)
    EXPECT_EQ(0, video ? b.blendFrame(in, o) : b.blendImage(in, o));
  else
    EXPECT_EQ(0, b.blendImage(in, o));
  return {download(gy), download(gu), download(gv)};
}

cv::Mat zonesOf(const cv::Mat& left, const cv::Mat& right) {
  cv::Mat zones = cv::Mat::zeros(H, W, CV_8UC1);
  for (int lens = 0; lens < 6; ++lens) {
    zones |= left.rowRange(lens * H, (lens + 1) * H) > 0;
    zones |= right.rowRange(lens * H, (lens + 1) * H) > 0;
  }
  return zones;
}

cv::Mat knownBGR() {
  cv::Mat bgr(H, W, CV_8UC3);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const cv::Vec3d v = orv_test::texture(orv_test::directionAt(x, y, W, H));
      bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(v[0]), cv::saturate_cast<uchar>(v[1]),
                                          cv::saturate_cast<uchar>(v[2]));
    }
  return bgr;
}

// The known panorama's Y plane: the texture read at every sphere pixel, converted as the lens
// pictures are.
cv::Mat knownY() {
  cv::Mat i420;
  cv::cvtColor(knownBGR(), i420, cv::COLOR_BGR2YUV_I420);
  return i420.rowRange(0, H).clone();
}

// Mean absolute error of a Y panorama against the known one over the middle of the blend zones
// (weights between 0.25 and 0.75), away from the poles.
double zoneError(const cv::Mat& y, const cv::Mat& want, const cv::Mat& rightAlpha) {
  double sum = 0;
  long count = 0;
  for (int r = H * 30 / 180; r < H * 150 / 180; ++r)
    for (int c = 0; c < W; ++c) {
      bool mid = false;
      for (int lens = 0; lens < 6; ++lens) {
        const float a = rightAlpha.at<float>(lens * H + r, c);
        mid = mid || (a > 0.25f && a < 0.75f);
      }
      if (!mid) continue;
      sum += std::abs(y.at<uchar>(r, c) - want.at<uchar>(r, c));
      ++count;
    }
  EXPECT_GT(count, 6 * 100);
  return sum / count;
}

// The known answer: neighbouring lenses disagree by 4 degrees about the vertical. The template
// blenders ghost; the seamless blenders, CPU and CUDA, move each lens toward its neighbour.
TEST(CudaSeamlessBlender, YUV420PPanoramaRemovesTheParallaxAsTheCpuBlenderDoes) {
  const Planes p = planesOf(orv_test::parallaxRing());
  const cv::Mat want = knownY();
  Tables<SeamlessBlenderYUV420P> cpu;
  configure(cpu);
  const cv::Mat alpha = host(cpu.rightSphereAlpha);
  const double cpuError = zoneError(blendCpu(cpu, p).y, want, alpha);

  CudaTemplateBlenderYUV420P plain;
  plain.setMapSize(W, H);
  plain.init(orv_test::ringRig());
  const Yuv ghosted = blendGpu(plain, p);
  const double templateError = zoneError(ghosted.y, want, alpha);

  for (float capability : {5.0f, 2.0f}) {
    Tables<CudaSeamlessBlenderYUV420P> cuda;
    configure(cuda, capability);
    const Yuv got = blendGpu(cuda, p);
    const double error = zoneError(got.y, want, alpha);
    EXPECT_LT(error, 0.6 * templateError) << "capability " << capability << ": " << error << " vs " << templateError;
    EXPECT_LT(error, 1.3 * cpuError + 0.5) << "capability " << capability << ": " << error << " vs CPU " << cpuError;
    // The flows measure the disagreement as the CPU flows do: 4 degrees are about 12 strip columns.
    const cv::Mat lr = host(cuda.flowLR), cpuLr = host(cpu.flowLR);
    const int h = lr.rows / 6;
    for (int pair = 0; pair < 6; ++pair) {
      const cv::Rect middle(20, pair * h + h / 2 - 40, 32, 80);
      const cv::Scalar m = cv::mean(lr(middle)), c = cv::mean(cpuLr(middle));
      EXPECT_NEAR(std::abs(m[0]), 12, 3) << "pair " << pair;
      EXPECT_NEAR(m[0], c[0], 2) << "pair " << pair;
      EXPECT_LT(std::abs(m[1]), 1.5) << "pair " << pair;
    }
    // The chroma planes are rendered through the same maps.
    EXPECT_GT(cv::norm(got.u, ghosted.u, cv::NORM_L1), 0);
    EXPECT_GT(cv::norm(got.v, ghosted.v, cv::NORM_L1), 0);
  }
}

// At full speed the strips are cut directly at flow size (no area shrink), on both read paths;
// the flows are those the CPU blender measures on its strips.
template <typename B>
void configureFull(B& b, float capability = 5.0f) {
  b.setMapSize(W, H);
  b.setBlendAngle(8.f);
  b.setSpeed(FULL);
  b.setOptflowType(OPTFLOWTYPE_DIS);
  b.setComputeCapability(capability);
  b.init(orv_test::ringRig());
}

TEST(CudaSeamlessBlender, FullSpeedCutsTheStripsAtFlowSize) {
  const Planes p = planesOf(orv_test::parallaxRing());
  const cv::Mat want = knownY();
  Tables<SeamlessBlenderYUV420P> cpu;
  configureFull(cpu);
  blendCpu(cpu, p);
  const cv::Mat cpuLr = host(cpu.flowLR);
  CudaTemplateBlenderYUV420P plain;
  plain.setMapSize(W, H);
  plain.setBlendAngle(8.f);
  plain.init(orv_test::ringRig());
  const Yuv ghosted = blendGpu(plain, p);
  for (float capability : {5.0f, 2.0f}) {
    Tables<CudaSeamlessBlenderYUV420P> cuda;
    configureFull(cuda, capability);
    const Yuv got = blendGpu(cuda, p);
    const cv::Mat lr = host(cuda.flowLR);
    const int h = lr.rows / 6;
    ASSERT_EQ(108, lr.cols);
    ASSERT_EQ(1710, h);
    for (int pair = 0; pair < 6; ++pair) {
      const cv::Rect middle(30, pair * h + h / 2 - 200, 48, 400);
      const double m = cv::mean(lr(middle))[0], c = cv::mean(cpuLr(middle))[0];
      EXPECT_GT(m * c, 0) << "capability " << capability << " pair " << pair;
      EXPECT_GT(std::abs(m), 8) << "capability " << capability << " pair " << pair;
      // The image path cuts the CPU blender's strips; the texture path reads the texels half a
      // pixel apart from them, and the flow of this 36-pixel shift may settle elsewhere.
      if (capability < 3.0f) {
        EXPECT_NEAR(m, c, 3) << "pair " << pair;
      }
    }
    const cv::Mat alpha = host(cuda.rightSphereAlpha);
    EXPECT_LT(zoneError(got.y, want, alpha), zoneError(ghosted.y, want, alpha)) << capability;
  }
}

TEST(CudaSeamlessBlender, NV12PanoramaIsThePlanarOne) {
  const Planes p = planesOf(orv_test::parallaxRing());
  CudaSeamlessBlenderYUV420P yuv;
  configure(yuv);
  const Yuv planar = blendGpu(yuv, p);
  CudaSeamlessBlenderNV12 nv12;
  configure(nv12);
  std::vector<cv::Mat> uvs;
  for (size_t i = 0; i < p.u.size(); ++i) {
    cv::Mat uv;
    cv::merge(std::vector<cv::Mat>{p.u[i], p.v[i]}, uv);
    uvs.push_back(uv);
  }
  const std::vector<gpu::GpuMat> y = upload(p.y), uv = upload(uvs);
  gpu::GpuMat gy(H, W, CV_8UC1), guv(H / 2, W / 2, CV_8UC2);
  ASSERT_EQ(0, nv12.blendImage(InputArrayList{gpu_array::input(y), gpu_array::input(uv)},
                               InputOutputArrayList{gpu_array::inputOutput(gy), gpu_array::inputOutput(guv)}));
  std::vector<cv::Mat> split;
  cv::split(download(guv), split);
  EXPECT_EQ(0, cv::norm(download(gy), planar.y, cv::NORM_INF));
  EXPECT_EQ(0, cv::norm(split[0], planar.u, cv::NORM_INF));
  EXPECT_EQ(0, cv::norm(split[1], planar.v, cv::NORM_INF));
}

TEST(CudaSeamlessBlender, VideoFramesDoNotAccumulateAndStillImagesLeaveTheHistoryAlone) {
  const Planes p = planesOf(orv_test::parallaxRing());
  CudaSeamlessBlenderYUV420P cuda;
  configure(cuda);
  const Yuv stillBefore = blendGpu(cuda, p);
  const Yuv first = blendGpu(cuda, p, true);
  const Yuv second = blendGpu(cuda, p, true);
  // The same frame again: the zones are rewritten from the strip maps, not on top of the last
  // rewrite, so the panorama stays where the first frame put it.
  EXPECT_LT(meanAbs(first.y, second.y), 0.5);
  // A still image in between computes still-image flow and leaves the video history alone.
  EXPECT_EQ(0, cv::norm(stillBefore.y, blendGpu(cuda, p).y, cv::NORM_INF));
  cuda.resetFrame();
  EXPECT_EQ(0, cv::norm(first.y, blendGpu(cuda, p, true).y, cv::NORM_INF));
}

// Replaces the blender's top fixer by one with a smaller view, to keep a test quick.
template <typename B>
void useSmallTopFixer(Tables<B>& cuda) {
  cuda.fixer = std::make_unique<CudaTopFixer>();
  cuda.fixer->width = cuda.fixer->height = 96;
  std::vector<gpu::GpuMat> lensMaps;
  for (int lens = 0; lens < 6; ++lens) lensMaps.push_back(cuda.fisheye2SphereMap.rowRange(lens * H, (lens + 1) * H));
  cuda.fixer->setSphereMap(cuda.sphereMap);
  cuda.fixer->setFisheye2SphereMap(lensMaps);
}

TEST(CudaSeamlessBlender, TopFixerRepairsOnlyTheCapAndResetRestoresIt) {
  const Planes p = planesOf(orv_test::parallaxRing());
  Tables<CudaSeamlessBlenderYUV420P> cuda;
  cuda.setTopFixer(true);
  configure(cuda);
  ASSERT_NE(cuda.fixer, nullptr);
  useSmallTopFixer(cuda);
  const cv::Mat init = host(cuda.fisheye2SphereMap);
  blendGpu(cuda, p);
  const cv::Mat repaired = host(cuda.fisheye2SphereMap);
  const cv::Mat cap = host(cuda.fixer->top2SphereMap);
  double capChange = 0;
  for (int lens = 0; lens < 6; ++lens)
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c)
        if (cap.at<cv::Vec2f>(r, c)[0] >= 0.f)
          capChange = std::max(capChange, cv::norm(repaired.at<cv::Vec2f>(lens * H + r, c) -
                                                   init.at<cv::Vec2f>(lens * H + r, c)));
  EXPECT_GT(capChange, 1e-3) << "the top fixer left every cap as it was";
  cuda.resetTopFixer();
  const cv::Mat afterReset = host(cuda.fisheye2SphereMap);
  // reset restores the cap; the blend zones keep this frame's rewrite.
  const cv::Mat zones = zonesOf(host(cuda.leftSphereAlpha), host(cuda.rightSphereAlpha));
  for (int lens = 0; lens < 6; ++lens)
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        if (zones.at<uchar>(r, c)) continue;
        ASSERT_EQ(init.at<cv::Vec2f>(lens * H + r, c), afterReset.at<cv::Vec2f>(lens * H + r, c))
            << lens << " " << r << "," << c;
      }
}

struct StripTables : Tables<CudaSeamlessBlenderYUV420P> {
  using CudaSeamlessBlenderYUV420P::builtStripHeight;
  using CudaSeamlessBlenderYUV420P::builtStripWidth;
  using CudaSeamlessBlenderYUV420P::pairStrips;
  using CudaSeamlessBlenderYUV420P::stripRois;
};

// The strips of every frame are those cut through the strip maps of that frame: kept from
// frame to frame without the top fixer, made again by it before every frame (here the second
// frame is the first one mirrored, so that its repairs and the maps differ).
TEST(CudaSeamlessBlender, StripsAreCutThroughTheMapsOfTheirFrame) {
  const std::vector<cv::Mat> ring = orv_test::parallaxRing();
  std::vector<cv::Mat> mirrored;
  for (const cv::Mat& m : ring) {
    cv::Mat f;
    cv::flip(m, f, 1);
    mirrored.push_back(f);
  }
  const Planes frames[2] = {planesOf(ring), planesOf(mirrored)};
  struct Case {
    const char* name;
    bool topFixer;
    float capability;
  };
  for (const Case& c : {Case{"texture path", false, 5.0f}, Case{"texture path, top fixer", true, 5.0f},
                        Case{"image path, top fixer", true, 2.0f}}) {
    SCOPED_TRACE(c.name);
    StripTables cuda;
    cuda.setTopFixer(c.topFixer);
    configure(cuda, c.capability);
    if (c.topFixer) useSmallTopFixer(cuda);
    const cv::Size strip(cuda.builtStripWidth, cuda.builtStripHeight);
    ASSERT_NE(strip, cuda.stripRois[0].size());
    cv::Mat firstMaps;
    for (int f = 0; f < 2; ++f) {
      SCOPED_TRACE(f);
      const Planes& p = frames[f % 2];
      blendGpu(cuda, p, true);
      const std::vector<gpu::GpuMat> y = upload(p.y);
      std::vector<cudaTextureObject_t> textures(y.size(), 0);
      if (c.capability >= 3.0f)
        for (size_t k = 0; k < y.size(); ++k) {
          cudaTextureAddressMode modes[3] = {cudaAddressModeClamp, cudaAddressModeClamp, cudaAddressModeClamp};
          const cudaResourceDesc res = cudaTexture::createResDescFromGpuMat(y[k]);
          const cudaTextureDesc desc =
              cudaTexture::createTextureDesc(modes, cudaFilterModeLinear, cudaReadModeNormalizedFloat, 1);
          ASSERT_EQ(cudaSuccess, cudaCreateTextureObject(&textures[k], &res, &desc, nullptr));
        }
      for (size_t i = 0; i < 6; ++i) {
        const size_t next = (i + 1) % 6;
        const gpu::GpuMat right = cuda.rightFisheye2LineMap(cuda.stripRois[i]);
        const gpu::GpuMat left = cuda.leftFisheye2LineMap(cuda.stripRois[next]);
        EXPECT_EQ(0, cv::norm(host(cuda.pairStrips[i].left), remappedStrip(y[i], textures[i], right, strip),
                              cv::NORM_INF))
            << "pair " << i;
        EXPECT_EQ(0, cv::norm(host(cuda.pairStrips[i].right), remappedStrip(y[next], textures[next], left, strip),
                              cv::NORM_INF))
            << "pair " << i;
      }
      for (cudaTextureObject_t t : textures)
        if (t != 0) cudaDestroyTextureObject(t);
      const cv::Mat maps = host(cuda.rightFisheye2LineMap);
      if (f == 0) {
        firstMaps = maps.clone();
      } else if (c.topFixer) {
        EXPECT_GT(cv::norm(maps, firstMaps, cv::NORM_INF), 0) << "the top fixer left the strip maps as they were";
      }
    }
  }
}

cv::Mat grey(const cv::Mat& bgr) {
  cv::Mat g;
  cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
  return g;
}

TEST(CudaSeamlessBlender, BGRPanoramaRemovesTheParallaxFromGreyCopies) {
  const std::vector<gpu::GpuMat> images = upload(orv_test::parallaxRing());
  const cv::Mat want = grey(knownBGR());
  auto render = [&](auto& b) {
    gpu::GpuMat out(H, W, CV_8UC3);
    EXPECT_EQ(0, b.blendImage(InputArrayList{gpu_array::input(images)}, InputOutputArrayList{gpu_array::inputOutput(out)}));
    return grey(download(out));
  };
  CudaTemplateBlenderBGR plain;
  plain.setMapSize(W, H);
  plain.init(orv_test::ringRig());
  Tables<CudaSeamlessBlenderBGR> cuda;
  configure(cuda);
  const cv::Mat alpha = host(cuda.rightSphereAlpha);
  const double templateError = zoneError(render(plain), want, alpha);
  const double error = zoneError(render(cuda), want, alpha);
  EXPECT_LT(error, 0.6 * templateError) << error << " vs " << templateError;
}

// A worker's failure (16-bit strips, which the flow refuses) reaches the caller after every
// worker has ended; the template blender has not rendered.
TEST(CudaSeamlessBlender, AFailingPairWorkerMakesTheCallThrow) {
  CudaSeamlessBlenderYUV420P cuda;
  configure(cuda);
  Planes p = planesOf(orv_test::alignedRing());
  for (cv::Mat& y : p.y) y.convertTo(y, CV_16U, 256);
  const std::vector<gpu::GpuMat> y = upload(p.y), u = upload(p.u), v = upload(p.v);
  gpu::GpuMat gy(H, W, CV_16UC1, cv::Scalar(7)), gu(H / 2, W / 2, CV_8UC1, cv::Scalar(7)), gv = gu.clone();
  EXPECT_THROW(cuda.blendImage(InputArrayList{gpu_array::input(y), gpu_array::input(u), gpu_array::input(v)},
                               InputOutputArrayList{gpu_array::inputOutput(gy), gpu_array::inputOutput(gu),
                                                    gpu_array::inputOutput(gv)}),
               cv::Exception);
  EXPECT_EQ(0, cv::norm(download(gu), cv::Mat(H / 2, W / 2, CV_8UC1, cv::Scalar(7)), cv::NORM_INF));
  // The blender still works on the next frame.
  const Planes good = planesOf(orv_test::alignedRing());
  blendGpu(cuda, good);
}

TEST(CudaSeamlessBlenderDeathTest, LensFrameCountMustMatchTheRigAndBGRTakesOneEntry) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CudaSeamlessBlenderYUV420P cuda;
  configure(cuda);
  Planes p = planesOf(orv_test::alignedRing());
  p.y.pop_back();
  EXPECT_DEATH(blendGpu(cuda, p), "size");

  CudaSeamlessBlenderBGR bgr;
  configure(bgr);
  const std::vector<gpu::GpuMat> images = upload(orv_test::alignedRing());
  gpu::GpuMat out(H, W, CV_8UC3);
  EXPECT_DEATH(bgr.blendImage(InputArrayList{gpu_array::input(images), gpu_array::input(images)},
                              InputOutputArrayList{gpu_array::inputOutput(out)}),
               "1 == imageVect_.size\\(\\)");
}

}  // namespace
}  // namespace orv
