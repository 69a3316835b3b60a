#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "SyntheticRig.h"
#include "SeamlessBlender/SeamlessBlender.h"
#include "TemplateBlender/TemplateBlender.h"
#include "orv_gpu.h"
#include "procimg/orv_blender.h"
#include "procimg/orv_clock.h"
#include "util/orvlog.h"

namespace {

using orv::gpu::GpuMat;
constexpr int LW = 160, LH = 160;  // lens pictures
using orv_test::kRingMapH;
using orv_test::kRingMapW;

using orv_test::ringImages;

// The application log in a fresh file for one test.
class AppLog {
 public:
  AppLog() : dir_(::testing::TempDir()), name_("orv_facade_" + std::to_string(getpid())) {
    std::remove(path().c_str());
    orv_log::init(dir_, name_);
  }
  ~AppLog() {
    orv_log::logger_.reset();
    std::remove(path().c_str());
  }
  std::string text() const {
    std::ifstream in(path());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path() const { return dir_ + "/" + name_; }
  std::string dir_, name_;
};

std::shared_ptr<orvbuff> packed(const cv::Mat& m) {
  auto b = std::make_shared<orvbuff>(static_cast<uint32_t>(m.total() * m.elemSize()));
  std::memcpy(b->data(), m.clone().data, b->size());
  return b;
}

// What a CUDA BGR front end renders from the ring pictures (uploaded), at the ring map size.
template <typename Front>
cv::Mat deviceRenderBGR(Front& front) {
  std::vector<GpuMat> in(6);
  for (int i = 0; i < 6; ++i) in[i].upload(ringImages()[i]);
  GpuMat out(kRingMapH, kRingMapW, CV_8UC3);
  front.blendImage({orv::gpu_array::input(in)}, {orv::gpu_array::inputOutput(out)});
  cv::Mat host;
  out.download(host);
  return host;
}

// What the template front end renders from the ring rig into a BGR panorama of the ring map size.
cv::Mat frontEndBGR(orv::PANOTYPE pano) {
  orv::TemplateBlender front(orv::BGR_CUDA, pano);
  front.setComputeCapability(5.0f);
  front.setTransformType(orv::SPHERE);
  front.init(orv_test::ringRig());
  return deviceRenderBGR(front);
}

TEST(Facade, BuffersAndClock) {
  orvbuff b(10);
  ASSERT_NE(b.data(), nullptr);
  EXPECT_EQ(b.size(), 10u);
  for (uint32_t i = 0; i < b.size(); ++i) EXPECT_EQ(b.data()[i], 0);
  orv_clock clock;
  EXPECT_GE(clock.elapse(), 0.0);
}

// Host images in, a packed panorama out: the same as the front end's own render, mono and as
// a stereo pair (panorama number 1: eye 1 on top).
TEST(Facade, HostImagesGiveTheFrontEndsRender) {
  for (uint32_t pano : {0u, 1u}) {
    SCOPED_TRACE(pano);
    orv_blender blender(2, pano, orv::BGR_CUDA);
    blender.set_map_type(2);  // anything but 1 is equirectangular
    ASSERT_EQ(blender.setup(orv_test::ringRig()), 0);
    std::vector<orv_img_frame> in;
    for (const cv::Mat& image : ringImages()) in.push_back({LW, LH, packed(image)});
    orv_img_frame out{kRingMapW, kRingMapH, nullptr};
    ASSERT_EQ(blender.blend(in, out), 0);
    ASSERT_TRUE(out.buff);
    ASSERT_EQ(out.buff->size(), static_cast<uint32_t>(kRingMapW * kRingMapH * 3));
    const cv::Mat got(kRingMapH, kRingMapW, CV_8UC3, out.buff->data());
    const cv::Mat want = frontEndBGR(pano == 1 ? orv::STEREO_EYE1_TOP : orv::MONO);
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0);
    if (pano == 1) {
      EXPECT_GT(cv::norm(got.rowRange(0, kRingMapH / 2), got.rowRange(kRingMapH / 2, kRingMapH), cv::NORM_L1), 0);
    }
  }
}

// Seamless mode: the host images go through the seamless front end's single-frame render.
TEST(Facade, SeamlessModeHostImagesGiveTheFrontEndsRender) {
  orv_blender blender(1, 0, orv::BGR_CUDA);
  blender.set_speed(orv::FAST);
  blender.set_optflow_type(orv::OPTFLOWTYPE_DIS);
  ASSERT_EQ(blender.setup(orv_test::ringRig()), 0);
  std::vector<orv_img_frame> in;
  for (const cv::Mat& image : ringImages()) in.push_back({LW, LH, packed(image)});
  orv_img_frame out{kRingMapW, kRingMapH, nullptr};
  ASSERT_EQ(blender.blend(in, out), 0);
  ASSERT_TRUE(out.buff);

  orv::SeamlessBlender front(orv::BGR_CUDA, orv::MONO);
  front.setSpeed(orv::FAST);
  front.setOptflowType(orv::OPTFLOWTYPE_DIS);
  front.init(orv_test::ringRig());
  const cv::Mat want = deviceRenderBGR(front);
  EXPECT_EQ(cv::norm(cv::Mat(kRingMapH, kRingMapW, CV_8UC3, out.buff->data()), want, cv::NORM_INF), 0);
}

// A planar 4:2:0 frame in device memory as the CUDA-EGL mapping gives it: one pitch for luma,
// a chroma pitch of its own.
struct DeviceFrame {
  GpuMat memory;
  CUeglFrame_st frame;
  GpuMat y, u, v;
  DeviceFrame(int w, int h, unsigned pitch, size_t chromaPitch) {
    const size_t ySize = pitch * h, cSize = chromaPitch * (h / 2);
    memory = GpuMat(1, static_cast<int>(ySize + 2 * cSize), CV_8UC1, cv::Scalar(0));
    std::memset(&frame, 0, sizeof(frame));
    frame.frame.pPitch[0] = memory.data;
    frame.frame.pPitch[1] = memory.data + ySize;
    frame.frame.pPitch[2] = memory.data + ySize + cSize;
    frame.width = w;
    frame.height = h;
    frame.pitch = pitch;
    frame.planeCount = 3;
    y = GpuMat(h, w, CV_8UC1, frame.frame.pPitch[0], pitch);
    u = GpuMat(h / 2, w / 2, CV_8UC1, frame.frame.pPitch[1], chromaPitch);
    v = GpuMat(h / 2, w / 2, CV_8UC1, frame.frame.pPitch[2], chromaPitch);
  }
};

// Mapped frames: planes are read through the luma pitch and half of it; the output chroma
// pitch is half the luma pitch rounded up to a multiple of 256.
TEST(Facade, MappedFramesUseThePitchesOfTheBuffers) {
  std::vector<DeviceFrame> inputs;
  std::vector<GpuMat> ys, us, vs;
  for (const cv::Mat& image : ringImages()) {
    cv::Mat i420;
    cv::cvtColor(image, i420, cv::COLOR_BGR2YUV_I420);
    inputs.emplace_back(LW, LH, 192, 96);
    DeviceFrame& f = inputs.back();
    f.y.upload(i420.rowRange(0, LH));
    f.u.upload(cv::Mat(LH / 2, LW / 2, CV_8UC1, i420.ptr(LH)));
    f.v.upload(cv::Mat(LH / 2, LW / 2, CV_8UC1, i420.ptr(LH) + (LW / 2) * (LH / 2)));
    ys.push_back(f.y);
    us.push_back(f.u);
    vs.push_back(f.v);
  }
  orv::TemplateBlender front(orv::YUV420P_CUDA, orv::MONO);
  front.init(orv_test::ringRig());
  GpuMat wy(kRingMapH, kRingMapW, CV_8UC1), wu(kRingMapH / 2, kRingMapW / 2, CV_8UC1),
      wv(kRingMapH / 2, kRingMapW / 2, CV_8UC1);
  front.blendImage({orv::gpu_array::input(ys), orv::gpu_array::input(us), orv::gpu_array::input(vs)},
                   {orv::gpu_array::inputOutput(wy), orv::gpu_array::inputOutput(wu),
                    orv::gpu_array::inputOutput(wv)});

  orv_blender blender(0, 0, orv::YUV420P_CUDA);
  ASSERT_EQ(blender.setup(orv_test::ringRig()), 0);
  std::vector<CUeglFrame_st> frames;
  for (DeviceFrame& f : inputs) frames.push_back(f.frame);
  DeviceFrame out(kRingMapW, kRingMapH, 384, 256);  // half of 384 is 192, rounded up to 256
  ASSERT_EQ(blender.blend(frames, out.frame, true), 0);
  cv::Mat got, want;
  for (auto [g, w] : {std::pair{out.y, wy}, {out.u, wu}, {out.v, wv}}) {
    g.download(got);
    w.download(want);
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0);
  }
}

TEST(Facade, TemplateModeRefusesFlowSettings) {
  AppLog log;
  orv_blender blender(2, 0, orv::YUV420P_CUDA);
  blender.set_speed(orv::FAST);
  blender.set_optflow_type(orv::OPTFLOWTYPE_DIS);
  const std::string text = log.text();
  EXPECT_NE(text.find("templete blender not support set speed"), std::string::npos);
  EXPECT_NE(text.find("templete blender not support set optical flow type"), std::string::npos);
}

TEST(Facade, SeamlessModeTakesFlowSettings) {
  AppLog log;
  orv_blender blender(1, 0, orv::YUV420P_CUDA);
  blender.set_speed(orv::FAST);
  blender.set_optflow_type(orv::OPTFLOWTYPE_DIS);
  EXPECT_EQ(log.text().find("not support set"), std::string::npos);
}

TEST(Facade, UnregisteredEglImageFailsTheBlend) {
  AppLog log;
  orv_blender blender(2, 0, orv::YUV420P_CUDA);
  std::vector<void*> images{nullptr};
  void* out = nullptr;
  EXPECT_EQ(blender.blend(images, out, true), -1);
  EXPECT_NE(log.text().find("ERROR cuGraphicsEGLRegisterImage i:0 fail"), std::string::npos) << log.text();
}

TEST(FacadeDeathTest, UnsupportedFormatsStopTheProgram) {
  EXPECT_DEATH(orv_blender(2, 0, orv::YUV420P), "fmt == BLENDERTYPE::YUV420P_CUDA");
  EXPECT_DEATH(
      {
        orv_blender b(2, 0, orv::BGR_CUDA);
        std::vector<void*> images;
        void* out = nullptr;
        b.blend(images, out, true);
      },
      "blend_fmt_ == BLENDERTYPE::YUV420P_CUDA");
}

}  // namespace
