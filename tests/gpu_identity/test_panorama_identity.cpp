// The stand-in's shortcuts (lean texture reads, reused device memory, ...) against its reference
// mode, on whole panoramas: the CUDA template and seamless blenders render the same fixed
// uncompressed lens pictures twice, once with the shortcuts and once without, and the two
// panoramas must be the same bytes. Every format, the texture path and the image path, through
// the facade's host entries where the facade offers the format and through the front ends
// otherwise.
//
// Each case also prints one line "digest <case> <hash>" of its panorama, so that a change meant
// to leave the panoramas alone can be checked across builds. A few cases run by default;
// ORV_IDENTITY_ALL=1 runs all of them, ORV_IDENTITY_FULL=1 all of them at the rig's own size
// (six 2560 by 1440 lens pictures into 3840 by 1920), ORV_IDENTITY_CASE=<text> those whose name
// contains the text.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "SeamlessBlender/SeamlessBlender.h"
#include "SyntheticRig.h"
#include "TemplateBlender/TemplateBlender.h"
#include "orv_gpu.h"
#include "procimg/orv_blender.h"
#include "test_sizes.h"

// The stand-in's own shortcuts: nothing to compare on the board.
#ifndef ORV_GPU_BOARD

namespace {

using orv::gpu::GpuMat;

bool fullSize() {
  const char* env = std::getenv("ORV_IDENTITY_FULL");
  return env != nullptr && std::strcmp(env, "1") == 0;
}

struct Sizes {
  int lensW, lensH, panoW, panoH;
};
// The sanitizer builds take half the default sizes, the panorama's rows no whole number of the
// kernels' lanes, so that row tails are read and written as well.
Sizes sizes() {
  if (fullSize()) return Sizes{2560, 1440, 3840, 1920};
  return orv_test::kSanitized ? Sizes{320, 180, 464, 232} : Sizes{640, 360, 960, 480};
}

// Six BGR lens pictures of the rig's size: the ring pictures scaled up, with fixed noise so that
// every texel a sampler reads makes a difference.
const std::vector<cv::Mat>& lensPictures() {
  static const std::vector<cv::Mat> pictures = [] {
    const Sizes s = sizes();
    std::vector<cv::Mat> out;
    cv::RNG rng(20261214);
    for (const cv::Mat& ring : orv_test::ringImages()) {
      cv::Mat big, noise(s.lensH, s.lensW, CV_16SC3);
      cv::resize(ring, big, cv::Size(s.lensW, s.lensH), 0, 0, cv::INTER_LINEAR);
      rng.fill(noise, cv::RNG::UNIFORM, -12, 13);
      cv::Mat sum;
      big.convertTo(sum, CV_16SC3);
      sum += noise;
      sum.convertTo(big, CV_8UC3);
      out.push_back(big);
    }
    return out;
  }();
  return pictures;
}

// A 16-bit Bayer mosaic (G R / B G) of a BGR picture, with low bits that vary.
cv::Mat bayer(const cv::Mat& bgr) {
  cv::Mat raw(bgr.rows, bgr.cols, CV_16UC1);
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < bgr.cols; ++x) {
      const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
      const int c = (y % 2 == 0) ? (x % 2 == 0 ? 1 : 2) : (x % 2 == 0 ? 0 : 1);
      raw.at<uint16_t>(y, x) = static_cast<uint16_t>(p[c] * 257 ^ ((x * 7 + y * 13) & 63));
    }
  return raw;
}

cv::Mat nv12Chroma(const orv_test::Planes420& p) {
  cv::Mat uv;
  cv::merge(std::vector<cv::Mat>{p.u, p.v}, uv);
  return uv;
}

cv::Mat mirrored(const cv::Mat& m) {
  cv::Mat out;
  cv::flip(m, out, 1);
  return out;
}

std::shared_ptr<orvbuff> packed(const cv::Mat& m) {
  const cv::Mat c = m.clone();
  auto b = std::make_shared<orvbuff>(static_cast<uint32_t>(c.total() * c.elemSize()));
  std::memcpy(b->data(), c.data, b->size());
  return b;
}

uint64_t fnv1a(const std::vector<cv::Mat>& planes) {
  uint64_t h = 1469598103934665603ull;
  for (const cv::Mat& m : planes)
    for (int r = 0; r < m.rows; ++r) {
      const uchar* p = m.ptr(r);
      for (size_t i = 0; i < m.cols * m.elemSize(); ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
  return h;
}

// What a case renders: the host planes of its panorama (of every frame it blends).
using Render = std::function<std::vector<cv::Mat>()>;

// The logo every logo case lays over the nadir: RGB bytes with an alpha that varies.
const cv::Mat& logoRGBA() {
  static const cv::Mat logo = [] {
    cv::Mat m(64, 128, CV_8UC4);
    for (int y = 0; y < m.rows; ++y)
      for (int x = 0; x < m.cols; ++x) m.at<cv::Vec4b>(y, x) = cv::Vec4b(x * 2, y * 4, (x ^ y) * 3, (x + y) * 2);
    return m;
  }();
  return logo;
}

std::vector<double> rotation() { return {0.996, -0.087, 0.0, 0.087, 0.996, 0.0, 0.0, 0.0, 1.0}; }

struct FacadeSetup {
  uint32_t mode;  // 1 seamless
  bool cube = false, logo = false, turned = false;
};

void configure(orv_blender& b, const FacadeSetup& s) {
  if (s.mode == 1) {
    b.set_speed(orv::FAST);
    b.set_optflow_type(orv::OPTFLOWTYPE_DIS);
  }
  b.set_map_type(s.cube ? 1 : 2);
  if (s.turned) {
    std::vector<double> r = rotation();
    b.set_rotation(r.data());
  }
  if (s.logo) {
    cv::Mat rgba = logoRGBA().clone();
    b.set_logo_img(1, rgba.cols, rgba.rows, rgba.data);
  }
  ASSERT_EQ(b.setup(orv_test::kSixLensRig), 0);
}

// The facade's host-image entry (BGR or 16-bit raw pictures).
std::vector<cv::Mat> facadeHost(const FacadeSetup& s, orv::BLENDERTYPE fmt) {
  const Sizes z = sizes();
  orv_blender blender(s.mode, 0, fmt);
  configure(blender, s);
  std::vector<orv_img_frame> in;
  for (const cv::Mat& bgr : lensPictures()) {
    const cv::Mat m = fmt == orv::RAW_CUDA ? bayer(bgr) : bgr;
    in.push_back({static_cast<uint32_t>(m.cols), static_cast<uint32_t>(m.rows), packed(m)});
  }
  orv_img_frame out{static_cast<uint32_t>(z.panoW), static_cast<uint32_t>(z.panoH), nullptr};
  EXPECT_EQ(blender.blend(in, out), 0);
  if (!out.buff) return {};
  const int type = fmt == orv::RAW_CUDA ? CV_16UC1 : CV_8UC3;
  return {cv::Mat(z.panoH, z.panoW, type, out.buff->data()).clone()};
}

size_t lumaPitch(int w) { return (static_cast<size_t>(w) + 511) / 512 * 512; }

// Device memory holding one 4:2:0 picture as a frame mapped into CUDA.
struct DeviceFrame {
  GpuMat y, u, v;
  CUeglFrame_st frame{};
  DeviceFrame(int w, int h, size_t chromaPitch) {
    const size_t pitch = lumaPitch(w);
    void* p[3] = {nullptr, nullptr, nullptr};
    cudaMalloc(&p[0], pitch * h);
    cudaMalloc(&p[1], chromaPitch * (h / 2));
    cudaMalloc(&p[2], chromaPitch * (h / 2));
    y = GpuMat(h, w, CV_8UC1, p[0], pitch);
    u = GpuMat(h / 2, w / 2, CV_8UC1, p[1], chromaPitch);
    v = GpuMat(h / 2, w / 2, CV_8UC1, p[2], chromaPitch);
    for (int i = 0; i < 3; ++i) frame.frame.pPitch[i] = p[i];
    frame.width = static_cast<unsigned>(w);
    frame.height = static_cast<unsigned>(h);
    frame.pitch = static_cast<unsigned>(pitch);
    frame.planeCount = 3;
  }
  ~DeviceFrame() {
    for (int i = 0; i < 3; ++i) cudaFree(frame.frame.pPitch[i]);
  }
  DeviceFrame(const DeviceFrame&) = delete;
  DeviceFrame& operator=(const DeviceFrame&) = delete;
};

// The facade's mapped-frame entry (planar 4:2:0), `frames` frame sets of a video (the second
// one the pictures mirrored, so that the flow of a following frame has work to do).
std::vector<cv::Mat> facadeFrames(const FacadeSetup& s, int frames) {
  const Sizes z = sizes();
  orv_blender blender(s.mode, 0, orv::YUV420P_CUDA);
  configure(blender, s);
  const size_t outChroma = (lumaPitch(z.panoW) / 2 + 255) / 256 * 256;
  std::vector<cv::Mat> planes;
  for (int f = 0; f < frames; ++f) {
    std::vector<std::unique_ptr<DeviceFrame>> lenses;
    std::vector<CUeglFrame_st> in;
    for (const cv::Mat& picture : lensPictures()) {
      const cv::Mat bgr = f % 2 == 1 ? mirrored(picture) : picture;
      const orv_test::Planes420 p = orv_test::toI420(bgr);
      lenses.push_back(std::make_unique<DeviceFrame>(bgr.cols, bgr.rows, lumaPitch(bgr.cols) / 2));
      lenses.back()->y.upload(p.y);
      lenses.back()->u.upload(p.u);
      lenses.back()->v.upload(p.v);
      in.push_back(lenses.back()->frame);
    }
    DeviceFrame out(z.panoW, z.panoH, outChroma);
    EXPECT_EQ(blender.blend(in, out.frame, s.mode == 1), 0);
    for (const GpuMat* g : {&out.y, &out.u, &out.v}) {
      cv::Mat host;
      g->download(host);
      planes.push_back(host);
    }
  }
  return planes;
}


// A front end rendering from device images: the image path when the capability is below 3.0.
struct FrontSetup {
  uint32_t mode;  // 1 seamless
  orv::BLENDERTYPE fmt;
  float capability;
  int frames = 1;
  bool logo = false, turned = false, cube = false;
  bool topFixer = false;  // seamless: the top fixer on
  bool reinit = false;    // seamless: set up again at speed MEDIUM before the second frame
};

// The lens planes of one frame set and the output planes of a format, on the device.
struct DevicePlanes {
  std::vector<std::vector<GpuMat>> in;
  std::vector<GpuMat> out;
};

DevicePlanes devicePlanes(orv::BLENDERTYPE fmt, int frame) {
  const Sizes z = sizes();
  DevicePlanes d;
  const int planes = fmt == orv::YUV420P_CUDA ? 3 : fmt == orv::NV12_CUDA ? 2 : 1;
  d.in.resize(static_cast<size_t>(planes));
  for (const cv::Mat& picture : lensPictures()) {
    const cv::Mat bgr = frame % 2 == 1 ? mirrored(picture) : picture;
    std::vector<cv::Mat> host;
    if (fmt == orv::RAW_CUDA) {
      host = {bayer(bgr)};
    } else if (fmt == orv::BGR_CUDA) {
      host = {bgr};
    } else {
      const orv_test::Planes420 p = orv_test::toI420(bgr);
      host = fmt == orv::NV12_CUDA ? std::vector<cv::Mat>{p.y, nv12Chroma(p)} : std::vector<cv::Mat>{p.y, p.u, p.v};
    }
    for (size_t k = 0; k < host.size(); ++k) d.in[k].emplace_back(host[k]);
  }
  switch (fmt) {
    case orv::RAW_CUDA: d.out = {GpuMat(z.panoH, z.panoW, CV_16UC1)}; break;
    case orv::BGR_CUDA: d.out = {GpuMat(z.panoH, z.panoW, CV_8UC3)}; break;
    case orv::NV12_CUDA:
      d.out = {GpuMat(z.panoH, z.panoW, CV_8UC1), GpuMat(z.panoH / 2, z.panoW / 2, CV_8UC2)};
      break;
    default:
      d.out = {GpuMat(z.panoH, z.panoW, CV_8UC1), GpuMat(z.panoH / 2, z.panoW / 2, CV_8UC1),
               GpuMat(z.panoH / 2, z.panoW / 2, CV_8UC1)};
  }
  return d;
}

template <typename Front>
std::vector<cv::Mat> frontRender(Front& front, const FrontSetup& s, bool video,
                                 const std::function<void(int)>& beforeFrame = nullptr) {
  std::vector<cv::Mat> planes;
  for (int f = 0; f < s.frames; ++f) {
    if (beforeFrame) beforeFrame(f);
    DevicePlanes d = devicePlanes(s.fmt, f);
    std::vector<cv::_InputArray> in;
    for (const std::vector<GpuMat>& plane : d.in) in.push_back(orv::gpu_array::input(plane));
    std::vector<cv::_InputOutputArray> out;
    for (GpuMat& plane : d.out) out.push_back(orv::gpu_array::inputOutput(plane));
    if constexpr (std::is_same<Front, orv::SeamlessBlender>::value) {
      EXPECT_EQ(video ? front.blendFrame(in, out) : front.blendImage(in, out), 0);
    } else {
      EXPECT_EQ(front.blendImage(in, out), 1);
    }
    for (const GpuMat& g : d.out) {
      cv::Mat host;
      g.download(host);
      planes.push_back(host);
    }
  }
  return planes;
}

// The logo and rotation of a front-end case (after init: a seamless blender makes its template
// blender there).
template <typename Front>
void dress(Front& front, const FrontSetup& s) {
  if (s.logo) front.setLogoImage(logoRGBA());
  if (s.turned) {
    cv::Mat r;
    cv::Mat(3, 3, CV_64FC1, rotation().data()).convertTo(r, CV_32FC1);
    front.setRotation(r);
  }
}

std::vector<cv::Mat> frontEnd(const FrontSetup& s) {
  if (s.mode == 1) {
    orv::SeamlessBlender front(s.fmt, orv::MONO);
    front.setSpeed(orv::FAST);
    front.setOptflowType(orv::OPTFLOWTYPE_DIS);
    front.setComputeCapability(s.capability);
    front.setTopFixer(s.topFixer);
    front.init(orv_test::kSixLensRig);
    dress(front, s);
    return frontRender(front, s, s.frames > 1, [&](int f) {
      if (!s.reinit || f != 1) return;
      front.setSpeed(orv::MEDIUM);
      front.init(orv_test::kSixLensRig);
      dress(front, s);
    });
  }
  orv::TemplateBlender front(s.fmt, orv::MONO);
  front.setComputeCapability(s.capability);
  front.setTransformType(s.cube ? orv::CUBE : orv::SPHERE);
  front.init(orv_test::kSixLensRig);
  dress(front, s);
  return frontRender(front, s, false);
}

struct Case {
  const char* name;
  Render render;
  bool everyRun;  // the others run with ORV_IDENTITY_ALL=1 or ORV_IDENTITY_FULL=1
};

std::vector<Case> cases() {
  using orv::BLENDERTYPE;
  return {
      // Facade, host pictures: BGR takes the image path (three-channel bytes), raw the texture path.
      {"facade-template-bgr", [] { return facadeHost({0}, orv::BGR_CUDA); }, false},
      {"facade-template-raw", [] { return facadeHost({0}, orv::RAW_CUDA); }, true},
      {"facade-seamless-bgr", [] { return facadeHost({1}, orv::BGR_CUDA); }, false},
      {"facade-seamless-raw", [] { return facadeHost({1}, orv::RAW_CUDA); }, false},
      // Facade, frames mapped into CUDA (planar 4:2:0, the texture path), with logo, rotation
      // and cube output.
      {"facade-template-yuv420p", [] { return facadeFrames({0}, 1); }, false},
      {"facade-template-yuv420p-logo-turned", [] { return facadeFrames({0, false, true, true}, 1); }, true},
      {"facade-template-yuv420p-cube-logo", [] { return facadeFrames({0, true, true, false}, 1); }, false},
      {"facade-seamless-yuv420p-video", [] { return facadeFrames({1, false, true, false}, 2); }, true},
      // Three frames: the third reuses what the flow of the second kept.
      {"facade-seamless-yuv420p-video3", [] { return facadeFrames({1, false, true, false}, 3); }, false},
      // Front ends: NV12, and every format through the image path.
      {"template-nv12-texture", [] { return frontEnd({0, orv::NV12_CUDA, 5.0f}); }, true},
      {"seamless-nv12-texture-video", [] { return frontEnd({1, orv::NV12_CUDA, 5.0f, 2}); }, false},
      {"template-yuv420p-image", [] { return frontEnd({0, orv::YUV420P_CUDA, 2.0f}); }, true},
      {"template-nv12-image", [] { return frontEnd({0, orv::NV12_CUDA, 2.0f}); }, false},
      {"template-raw-image", [] { return frontEnd({0, orv::RAW_CUDA, 2.0f}); }, false},
      {"seamless-yuv420p-image-video", [] { return frontEnd({1, orv::YUV420P_CUDA, 2.0f, 2}); }, false},
      {"seamless-nv12-image", [] { return frontEnd({1, orv::NV12_CUDA, 2.0f}); }, false},
      {"seamless-raw-image", [] { return frontEnd({1, orv::RAW_CUDA, 2.0f}); }, false},
      // Planar 4:2:0 with a logo on both paths: the chroma planes are blended together.
      {"template-yuv420p-texture-logo", [] { return frontEnd({0, orv::YUV420P_CUDA, 5.0f, 1, true}); }, false},
      {"template-yuv420p-image-logo", [] { return frontEnd({0, orv::YUV420P_CUDA, 2.0f, 1, true}); }, true},
      {"template-yuv420p-image-logo-turned",
       [] { return frontEnd({0, orv::YUV420P_CUDA, 2.0f, 1, true, true}); }, false},
      {"template-yuv420p-image-cube-logo",
       [] { return frontEnd({0, orv::YUV420P_CUDA, 2.0f, 1, true, false, true}); }, false},
      {"seamless-yuv420p-image-logo-video", [] { return frontEnd({1, orv::YUV420P_CUDA, 2.0f, 2, true}); }, false},
      // The seam strips when their maps change: made again by the top fixer before every frame,
      // and made anew at another flow size when the blender is set up again.
      {"seamless-yuv420p-texture-topfix-video",
       [] { return frontEnd({1, orv::YUV420P_CUDA, 5.0f, 2, false, false, false, true}); }, false},
      {"seamless-yuv420p-image-topfix-video",
       [] { return frontEnd({1, orv::YUV420P_CUDA, 2.0f, 2, false, false, false, true}); }, false},
      {"seamless-nv12-texture-reinit-video",
       [] { return frontEnd({1, orv::NV12_CUDA, 5.0f, 2, false, false, false, false, true}); }, false},
  };
}

class ReferenceMode {
 public:
  explicit ReferenceMode(bool on) : was_(orv::gpu_emu::referenceMode()) { orv::gpu_emu::setReferenceMode(on); }
  ~ReferenceMode() { orv::gpu_emu::setReferenceMode(was_); }

 private:
  bool was_;
};

std::vector<cv::Mat> renderIn(const Case& c, bool reference) {
  ReferenceMode mode(reference);
  return c.render();
}

// ORV_IDENTITY_CASE=<text> runs only the cases whose name contains the text.
bool selected(const Case& c) {
  const char* all = std::getenv("ORV_IDENTITY_ALL");
  if (!c.everyRun && !fullSize() && !(all != nullptr && std::strcmp(all, "1") == 0)) return false;
  const char* only = std::getenv("ORV_IDENTITY_CASE");
  return only == nullptr || std::strstr(c.name, only) != nullptr;
}

TEST(PanoramaIdentity, ShortcutsRenderTheReferenceBytes) {
  for (const Case& c : cases()) {
    if (!selected(c)) continue;
    SCOPED_TRACE(c.name);
    const int64 t0 = cv::getTickCount();
    const std::vector<cv::Mat> fast = renderIn(c, false);
    const double seconds = static_cast<double>(cv::getTickCount() - t0) / cv::getTickFrequency();
    const std::vector<cv::Mat> reference = renderIn(c, true);
    ASSERT_FALSE(fast.empty());
    ASSERT_EQ(fast.size(), reference.size());
    for (size_t k = 0; k < fast.size(); ++k) {
      ASSERT_EQ(fast[k].size(), reference[k].size()) << "plane " << k;
      ASSERT_EQ(fast[k].type(), reference[k].type()) << "plane " << k;
      EXPECT_EQ(cv::norm(fast[k], reference[k], cv::NORM_INF), 0) << "plane " << k;
    }
    // A panorama of one value everywhere would pass the comparison without testing anything.
    double lo = 0, hi = 0;
    cv::minMaxLoc(fast[0].reshape(1), &lo, &hi);
    EXPECT_LT(lo, hi);
    std::printf("digest %s %016llx (%.2f s)\n", c.name, static_cast<unsigned long long>(fnv1a(fast)), seconds);
  }
}

}  // namespace

#endif  // ORV_GPU_BOARD
