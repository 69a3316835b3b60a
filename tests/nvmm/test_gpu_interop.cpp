// Kernels over hardware buffers mapped through EGL images: GPU image headers built over the
// mapped planes of decoded pictures are read by a kernel, which writes the encoder's input
// buffer; textures over the same planes read what the host sees.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cudaEGL.h"
#include "gpu_kernels.h"
#include "log_capture.h"
#include "media_fixture.h"
#include "nvbuf_utils.h"
#include "stitcher/nv_video_dec.h"
#include "stitcher/nv_video_enc.h"

using namespace nvmm_test;

namespace {

struct Planes {
  orv::gpu::GpuMat y, u, v;
};

// Y, U and V headers over a mapped frame, the chroma planes at the given step.
Planes headersOver(const CUeglFrame& f, size_t chroma_step) {
  const int w = static_cast<int>(f.width), h = static_cast<int>(f.height);
  return {orv::gpu::GpuMat(h, w, CV_8UC1, f.frame.pPitch[0], f.pitch),
          orv::gpu::GpuMat(h / 2, w / 2, CV_8UC1, f.frame.pPitch[1], chroma_step),
          orv::gpu::GpuMat(h / 2, w / 2, CV_8UC1, f.frame.pPitch[2], chroma_step)};
}

// Plane j of a picture buffer as the host sees it.
cv::Mat hostPlane(const NvBuffer& buf, int j) {
  const NvBuffer::NvBufferPlane& p = buf.planes[j];
  return cv::Mat(static_cast<int>(p.fmt.height), static_cast<int>(p.fmt.width), CV_8UC1, p.data,
                 p.fmt.stride);
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
}

struct Mapped {
  EGLImageKHR image = EGL_NO_IMAGE_KHR;
  CUgraphicsResource resource = nullptr;
  CUeglFrame frame{};
};

Mapped map(EGLDisplay display, const NvBuffer& buf) {
  Mapped m;
  m.image = NvEGLImageFromFd(display, buf.planes[0].fd);
  EXPECT_NE(m.image, EGL_NO_IMAGE_KHR);
  EXPECT_EQ(cuGraphicsEGLRegisterImage(&m.resource, m.image, CU_GRAPHICS_REGISTER_FLAGS_NONE), CUDA_SUCCESS);
  EXPECT_EQ(cuGraphicsResourceGetMappedEglFrame(&m.frame, m.resource, 0, 0), CUDA_SUCCESS);
  return m;
}

void unmap(EGLDisplay display, Mapped& m) {
  EXPECT_EQ(cuGraphicsUnregisterResource(m.resource), CUDA_SUCCESS);
  EXPECT_EQ(NvDestroyEGLImage(display, m.image), 0);
}

}  // namespace

// One stitch pass per picture, the way the pipeline and the blender facade make it: converted
// pictures of the decoder and a free encoder buffer become EGL images, are mapped, and the
// kernel writes the encoder's planes (255 minus the picture, chroma planes swapped) through
// headers at the mapped pitches (converter chroma: half the luma pitch; encoder chroma: that
// rounded up to 256, here 256 against the converter's 128).
TEST(NvmmGpu, KernelsReadDecodedPicturesAndWriteTheEncoderBuffer) {
  LogCapture log;
  const int kWidth = 176, kHeight = 144, kFrames = 3;
  std::vector<Picture> source;
  for (int i = 0; i < kFrames; ++i) source.push_back(synthetic(kWidth, kHeight, i));
  const std::string mp4 = testPath(".mp4");
  writeMp4(mp4, source);

  nv_video_dec dec;
  ASSERT_EQ(dec.open("dec0", "h264"), 0);
  nv_video_enc enc;
  enc.set_resolution(kWidth, kHeight);
  enc.set_bitrate(2000000);
  ASSERT_EQ(enc.open("enc", "h264"), 0);
  const Units units = readAnnexB(mp4);
  // Joined on every way out of the test: a failed assertion below returns early, and a thread
  // still joinable when destroyed ends the whole test program.
  struct Joined : std::thread {
    using std::thread::thread;
    ~Joined() {
      if (joinable()) join();
    }
  };
  Joined feeder([&] {  // fewer units than input buffers: each is handed out at once
    for (size_t i = 0; i <= units.size(); ++i) {
      NvBuffer* buf = nullptr;
      if (dec.dequeue_input_buff(buf, 0) != 0) return;
      const size_t n = i < units.size() ? units[i].size() : 0;  // then the end of stream
      if (n) std::memcpy(buf->planes[0].data, units[i].data(), n);
      buf->planes[0].bytesused = static_cast<uint32_t>(n);
      dec.queue_input_buff(buf);
    }
  });

  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
  const void* picture_memory = nullptr;
  int passes = 0;
  for (;;) {
    NvBuffer* in = nullptr;
    NvBuffer* out = nullptr;
    ASSERT_EQ(dec.dequeue_output_buff(in, 0), 0);
    if (in->planes[0].bytesused == 0) break;
    ASSERT_EQ(enc.dequeue_input_buff(out, 0), 0);
    picture_memory = in->planes[0].data;

    Mapped src = map(display, *in), dst = map(display, *out);
    ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
    ASSERT_EQ(src.frame.width, static_cast<unsigned>(kWidth));
    ASSERT_EQ(dst.frame.height, static_cast<unsigned>(kHeight));
    const size_t chroma_out = (dst.frame.pitch / 2 + 255) / 256 * 256;
    Planes a = headersOver(src.frame, src.frame.pitch / 2);
    Planes b = headersOver(dst.frame, chroma_out);
    EXPECT_EQ(invertPlane(a.y, b.y), cudaSuccess);
    EXPECT_EQ(invertPlane(a.v, b.u), cudaSuccess);
    EXPECT_EQ(invertPlane(a.u, b.v), cudaSuccess);
    ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);

    // Textures over all six planes (every plane start and pitch is 32-byte aligned).
    const orv::gpu::GpuMat* mapped[2][3] = {{&a.y, &a.u, &a.v}, {&b.y, &b.u, &b.v}};
    const NvBuffer* bufs[2] = {in, out};
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 3; ++j) {
        orv::gpu::GpuMat read;
        ASSERT_EQ(readThroughTexture(*mapped[k][j], read), cudaSuccess) << k << " " << j;
        cv::Mat host;
        read.download(host);
        EXPECT_TRUE(same(host, hostPlane(*bufs[k], j))) << "buffer " << k << " plane " << j;
      }
    a = b = Planes();
    unmap(display, src);
    unmap(display, dst);

    cv::Mat expected;
    for (int j = 0; j < 3; ++j) {
      cv::subtract(cv::Scalar(255), hostPlane(*in, j == 0 ? 0 : 3 - j), expected);
      EXPECT_TRUE(same(hostPlane(*out, j), expected)) << "pass " << passes << " plane " << j;
      out->planes[j].bytesused = out->planes[j].fmt.stride * out->planes[j].fmt.height;
    }
    enc.queue_intput_buff(out);
    dec.queue_output_buff(in);
    ++passes;
  }
  feeder.join();
  EXPECT_EQ(passes, kFrames);
  EXPECT_EQ(eglTerminate(display), EGL_TRUE);

  // Buffer memory is device memory while it lives, and no longer once it is freed.
  ASSERT_NE(picture_memory, nullptr);
  EXPECT_TRUE(orv::gpu_emu::isDeviceMemory(picture_memory, 1));
  enc.send_eos();
  enc.close();
  dec.close();
  EXPECT_FALSE(orv::gpu_emu::isDeviceMemory(picture_memory, 1));
  EXPECT_FALSE(log.has("ERROR"));
}
