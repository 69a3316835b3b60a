// The multimedia stand-in itself: plane waits, dequeue threads, buffer layouts, EGL images
// and their CUDA mapping, the converter's crop and the encoder's refusal of oversized output.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <thread>

#include "NvVideoConverter.h"
#include "NvVideoDecoder.h"
#include "NvVideoEncoder.h"
#include "cudaEGL.h"
#include "media_fixture.h"
#include "nvbuf_utils.h"

using namespace nvmm_test;
using namespace std::chrono_literals;

namespace {

// A zeroed v4l2_buffer whose `m.planes` points at this object's own plane array, so dequeues can
// report per-plane fields such as bytesused. A copy would still point at the source's array, so
// each Request is used only where it is declared.
struct Request {
  Request() {
    std::memset(&buf, 0, sizeof buf);
    std::memset(planes, 0, sizeof planes);
    // Without this the pointer stays null after the memset and multi-plane calls have nowhere to
    // write plane data.
    buf.m.planes = planes;
  }
  struct v4l2_buffer buf;
  struct v4l2_plane planes[MAX_PLANES];
};

// Builds a decoder with four memory-mapped buffers on its H.264 output plane, already streaming;
// `flags` goes straight to createVideoDecoder, so each test picks O_NONBLOCK (empty waits return
// EAGAIN) or 0 (waits block). EXPECT rather than ASSERT is used because gtest's fatal assertions
// only compile in functions returning void.
std::unique_ptr<NvVideoDecoder> streamingDecoder(int flags) {
  std::unique_ptr<NvVideoDecoder> dec(NvVideoDecoder::createVideoDecoder("dec", flags));
  EXPECT_EQ(dec->setOutputPlaneFormat(V4L2_PIX_FMT_H264, 1 << 16), 0);
  EXPECT_EQ(dec->output_plane.setupPlane(V4L2_MEMORY_MMAP, 4, true, false), 0);
  EXPECT_EQ(dec->output_plane.setStreamStatus(true), 0);
  return dec;
}

// An encoder whose output plane holds width x height pictures (not streaming).
std::unique_ptr<NvVideoEncoder> pictureSource(uint32_t width, uint32_t height) {
  // Two memory-mapped buffers on the output plane, which is never streamed: the tests use them
  // only as picture memory to fill, export as descriptors or hand to a converter. The capture
  // format is given a one-megabyte access-unit size.
  std::unique_ptr<NvVideoEncoder> enc(NvVideoEncoder::createVideoEncoder("src", 0));
  EXPECT_EQ(enc->setCapturePlaneFormat(V4L2_PIX_FMT_H264, width, height, 1 << 20), 0);
  EXPECT_EQ(enc->setOutputPlaneFormat(V4L2_PIX_FMT_YUV420M, width, height), 0);
  EXPECT_EQ(enc->output_plane.setupPlane(V4L2_MEMORY_MMAP, 2, true, false), 0);
  return enc;
}

}  // namespace

TEST(NvmmPlane, NonBlockingDequeueRetriesThenEagain) {
  auto dec = streamingDecoder(O_NONBLOCK);
  Request r;
  NvBuffer* buf = nullptr;
  // The last argument is a retry count; with nothing queued on a non-blocking decoder, three
  // retries and zero retries both end in -1 with EAGAIN.
  EXPECT_EQ(dec->output_plane.dqBuffer(r.buf, &buf, nullptr, 3), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(dec->output_plane.dqBuffer(r.buf, &buf, nullptr, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(NvmmPlane, AbortEndsBlockingDequeueAndEventWaits) {
  auto dec = streamingDecoder(0);
  struct v4l2_event ev;
  // A fresh decoder has no pending event, so a 10 ms wait times out with EAGAIN instead of
  // blocking.
  EXPECT_EQ(dec->dqEvent(ev, 10), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Two waits run on their own threads: a zero-retry dequeue on the blocking decoder and a
  // one-minute event wait. Each returns errno on failure so the main thread can check it after
  // abort.
  auto dq = std::async(std::launch::async, [&] {
    Request r;
    NvBuffer* buf = nullptr;
    const int res = dec->output_plane.dqBuffer(r.buf, &buf, nullptr, 0);
    return res < 0 ? errno : 0;
  });
  auto event = std::async(std::launch::async, [&] {
    struct v4l2_event e;
    return dec->dqEvent(e, 60000) < 0 ? errno : 0;
  });
  // Gives both threads time to enter their waits; the dequeue still pending afterwards shows that
  // a blocking dequeue with nothing queued does not return by itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dq.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(dec->isInError());
  // Abort must wake both waiters with EIO and leave the decoder in error, after which even queuing
  // a valid index fails.
  dec->abort();
  // Against a hang only: the event wait would end by itself after its minute, with EAGAIN.
  ASSERT_EQ(dq.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(event.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(dq.get(), EIO);
  EXPECT_EQ(event.get(), EIO);
  EXPECT_TRUE(dec->isInError());
  Request r;
  r.buf.index = 0;
  EXPECT_EQ(dec->output_plane.qBuffer(r.buf, nullptr), -1);
}

TEST(NvmmPlane, QueueRulesOfMemoryMappedBuffers) {
  auto dec = streamingDecoder(O_NONBLOCK);
  // With four buffers set up, indices 0 to 3 are valid and index 4 yields null.
  NvBuffer* b = dec->output_plane.getNthBuffer(1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dec->output_plane.getNthBuffer(4), nullptr);
  Request r;
  r.buf.index = 1;
  b->planes[0].bytesused = b->planes[0].length + 1;  // more than the buffer holds
  EXPECT_EQ(dec->output_plane.qBuffer(r.buf, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // An index beyond the buffer count is refused as well, and neither refused queue is counted as
  // queued.
  r.buf.index = 7;
  EXPECT_EQ(dec->output_plane.qBuffer(r.buf, nullptr), -1);
  EXPECT_EQ(dec->output_plane.getNumQueuedBuffers(), 0u);
  int num = 0;  // the stream's format is not known yet
  EXPECT_EQ(dec->getMinimumCapturePlaneBuffers(num), -1);
  struct v4l2_format fmt;
  EXPECT_EQ(dec->capture_plane.getFormat(fmt), -1);
}

TEST(NvmmPlane, DequeueThreadStopsWithANullCallbackOnAbort) {
  // Static because the callback is a captureless lambda passed as a function pointer, so it cannot
  // capture locals.
  static std::atomic<int> calls{0}, null_calls{0};
  auto dec = streamingDecoder(0);
  EXPECT_EQ(dec->output_plane.waitForDQThread(0), 0);  // never started
  // The thread hands the callback the pointer given to startDQThread; returning true asks it to
  // keep going.
  dec->output_plane.setDQThreadCallback([](struct v4l2_buffer* b, NvBuffer*, NvBuffer*, void* arg) {
    EXPECT_EQ(arg, reinterpret_cast<void*>(0x1234));
    ++calls;
    if (!b) ++null_calls;
    return true;
  });
  ASSERT_EQ(dec->output_plane.startDQThread(reinterpret_cast<void*>(0x1234)), 0);
  // With nothing queued the thread keeps waiting, so a 50 ms join times out with ETIMEDOUT.
  EXPECT_EQ(dec->output_plane.waitForDQThread(50), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // Abort makes the thread call the callback once with a null v4l2_buffer and then exit, so the
  // unbounded join returns 0 and exactly one call is counted.
  dec->abort();
  EXPECT_EQ(dec->output_plane.waitForDQThread(UINT32_MAX), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(null_calls, 1);
}

// The picture layouts that GPU headers are built over: luma pitch a multiple of 256; the
// converter's chroma pitch is half of it, the encoder's that half rounded up to 256. Every
// plane's descriptor names the whole buffer, and the CUDA mapping shows the buffer's memory.
TEST(NvmmInterop, PictureBuffersMapToTheirOwnMemory) {
  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  ASSERT_NE(display, EGL_NO_DISPLAY);
  // Widths include ones that are not multiples of 256 (1920, 4000) and ones that are. If 1280 gets
  // a pitch of 1280, its half is 640: the converter keeps 640 and the encoder rounds it to 768.
  for (uint32_t width : {64u, 1280u, 1920u, 2560u, 3840u, 4000u}) {
    const uint32_t height = 32;
    std::unique_ptr<NvVideoEncoder> enc = pictureSource(width, height);
    std::unique_ptr<NvVideoConverter> conv(NvVideoConverter::createVideoConverter("conv", 0));
    ASSERT_EQ(conv->setCapturePlaneFormat(V4L2_PIX_FMT_YUV420M, width, height,
                                          V4L2_NV_BUFFER_LAYOUT_PITCH), 0);
    ASSERT_EQ(conv->capture_plane.setupPlane(V4L2_MEMORY_MMAP, 1, true, false), 0);
    for (NvBuffer* buf : {enc->output_plane.getNthBuffer(0), conv->capture_plane.getNthBuffer(0)}) {
      // Tells the two buffers apart by pointer identity, since their chroma-pitch rules differ.
      const bool encoder = buf == enc->output_plane.getNthBuffer(0);
      const uint32_t pitch = buf->planes[0].fmt.stride;
      ASSERT_EQ(buf->n_planes, 3u);
      EXPECT_EQ(pitch % 256, 0u) << width;
      EXPECT_GE(pitch, width);
      const uint32_t chroma = encoder ? (pitch / 2 + 255) / 256 * 256 : pitch / 2;
      EXPECT_EQ(buf->planes[1].fmt.stride, chroma) << width << (encoder ? " enc" : " conv");
      EXPECT_EQ(buf->planes[2].fmt.stride, chroma);
      EXPECT_EQ(buf->planes[1].fmt.width, width / 2);
      EXPECT_EQ(buf->planes[1].fmt.height, height / 2);

      ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
      for (uint32_t j = 0; j < 3; ++j) {
        // An image is made from each plane's descriptor in turn, and each must map to the same
        // three-plane frame of the full picture size.
        EGLImageKHR image = NvEGLImageFromFd(display, buf->planes[j].fd);
        ASSERT_NE(image, EGL_NO_IMAGE_KHR);
        CUgraphicsResource res = nullptr;
        ASSERT_EQ(cuGraphicsEGLRegisterImage(&res, image, CU_GRAPHICS_REGISTER_FLAGS_NONE), CUDA_SUCCESS);
        CUeglFrame frame;
        ASSERT_EQ(cuGraphicsResourceGetMappedEglFrame(&frame, res, 0, 0), CUDA_SUCCESS);
        EXPECT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
        EXPECT_EQ(frame.frameType, CU_EGL_FRAME_TYPE_PITCH);
        EXPECT_EQ(frame.eglColorFormat, CU_EGL_COLOR_FORMAT_YUV420_PLANAR);
        EXPECT_EQ(frame.planeCount, 3u);
        EXPECT_EQ(frame.width, width);
        EXPECT_EQ(frame.height, height);
        EXPECT_EQ(frame.pitch, pitch);
        // Every plane pointer of the mapped frame must equal the buffer's own plane data,
        // whichever plane's descriptor the image came from.
        for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(frame.frame.pPitch[k], buf->planes[k].data);
        // Unregisters before destroying the image, so each pass leaves nothing registered.
        EXPECT_EQ(cuGraphicsUnregisterResource(res), CUDA_SUCCESS);
        EXPECT_EQ(NvDestroyEGLImage(display, image), 0);
      }
    }
  }
}

TEST(NvmmInterop, ImagesNeedAnInitialisedDisplayAndAKnownDescriptor) {
  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  std::unique_ptr<NvVideoEncoder> enc = pictureSource(64, 32);
  const int fd = enc->output_plane.getNthBuffer(0)->planes[0].fd;
  ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
  // A descriptor belonging to no buffer gives no image.
  EXPECT_EQ(NvEGLImageFromFd(display, 12345), EGL_NO_IMAGE_KHR);
  // An image keeps the buffer's memory alive after the element is gone.
  EGLImageKHR image = NvEGLImageFromFd(display, fd);
  ASSERT_NE(image, EGL_NO_IMAGE_KHR);
  // The luma pointer is read before reset, since the buffer object is gone afterwards.
  uint8_t* y = enc->output_plane.getNthBuffer(0)->planes[0].data;
  enc.reset();
  CUgraphicsResource res = nullptr;
  ASSERT_EQ(cuGraphicsEGLRegisterImage(&res, image, 0), CUDA_SUCCESS);
  CUeglFrame frame;
  ASSERT_EQ(cuGraphicsResourceGetMappedEglFrame(&frame, res, 0, 0), CUDA_SUCCESS);
  EXPECT_EQ(frame.frame.pPitch[0], y);
  static_cast<uint8_t*>(frame.frame.pPitch[0])[0] = 7;  // still writable memory
  cuGraphicsUnregisterResource(res);
  NvDestroyEGLImage(display, image);
  // Once the element and the image are both gone, the descriptor no longer yields an image.
  EXPECT_EQ(NvEGLImageFromFd(display, fd), EGL_NO_IMAGE_KHR);  // descriptor released
  // After eglTerminate the display is no longer initialised, so even a fresh buffer's descriptor
  // is refused.
  ASSERT_EQ(eglTerminate(display), EGL_TRUE);
  std::unique_ptr<NvVideoEncoder> other = pictureSource(64, 32);
  EXPECT_EQ(NvEGLImageFromFd(display, other->output_plane.getNthBuffer(0)->planes[0].fd),
            EGL_NO_IMAGE_KHR);
}

// The converter copies the crop rectangle of a shared source buffer, pixel for pixel, and
// refuses a crop that would need scaling.
TEST(NvmmConverter, CopiesTheCropRectangle) {
  const Picture src = synthetic(64, 48, 3);
  std::unique_ptr<NvVideoEncoder> source = pictureSource(64, 48);
  NvBuffer* in = source->output_plane.getNthBuffer(0);
  toBuffer(src, *in);
  // Marks every plane as completely filled so the converter reads the whole source picture.
  for (uint32_t j = 0; j < 3; ++j) in->planes[j].bytesused = in->planes[j].fmt.sizeimage;

  struct Case {
    uint32_t left, top, width, height, out_w, out_h;
    bool ok;
  };
  // Cases: a 32x24 crop at (16, 8) into 32x24; the whole frame; the same crop into 16x12, which
  // would need scaling; and a crop at left 40, whose 40 + 32 = 72 columns run past the 64-wide
  // source.
  for (const Case c : {Case{16, 8, 32, 24, 32, 24, true}, Case{0, 0, 64, 48, 64, 48, true},
                       Case{16, 8, 32, 24, 16, 12, false}, Case{40, 0, 32, 24, 32, 24, false}}) {
    std::unique_ptr<NvVideoConverter> conv(NvVideoConverter::createVideoConverter("conv", 0));
    ASSERT_EQ(conv->setOutputPlaneFormat(V4L2_PIX_FMT_YUV420M, 64, 48, V4L2_NV_BUFFER_LAYOUT_PITCH), 0);
    ASSERT_EQ(conv->setCapturePlaneFormat(V4L2_PIX_FMT_YUV420M, c.out_w, c.out_h, V4L2_NV_BUFFER_LAYOUT_PITCH), 0);
    ASSERT_EQ(conv->setCropRect(c.left, c.top, c.width, c.height), 0);
    // The output plane takes DMABUF buffers, so the source encoder's buffer is shared by passing
    // it to qBuffer rather than copied into a plane buffer.
    ASSERT_EQ(conv->output_plane.setupPlane(V4L2_MEMORY_DMABUF, 1, false, false), 0);
    ASSERT_EQ(conv->capture_plane.setupPlane(V4L2_MEMORY_MMAP, 1, true, false), 0);
    ASSERT_EQ(conv->output_plane.setStreamStatus(true), 0);
    ASSERT_EQ(conv->capture_plane.setStreamStatus(true), 0);
    Request cap, out;
    // The zeroed Request queues index 0, the only buffer on either plane.
    ASSERT_EQ(conv->capture_plane.qBuffer(cap.buf, nullptr), 0);
    ASSERT_EQ(conv->output_plane.qBuffer(out.buf, in), 0);
    Request done;
    NvBuffer* picture = nullptr;
    // setCropRect accepted every case, so a refused crop shows up only at dequeue, as EIO with the
    // converter in error.
    if (!c.ok) {
      EXPECT_EQ(conv->capture_plane.dqBuffer(done.buf, &picture, nullptr, 0), -1);
      EXPECT_EQ(errno, EIO);
      EXPECT_TRUE(conv->isInError());
      continue;
    }
    ASSERT_EQ(conv->capture_plane.dqBuffer(done.buf, &picture, nullptr, 0), 0);
    EXPECT_EQ(done.planes[0].bytesused, picture->planes[0].fmt.sizeimage);
    const Picture got = fromBuffer(*picture);
    for (int j = 0; j < 3; ++j) {
      // Chroma planes have half resolution, so crop offsets are halved there: top 8 and left 16
      // become chroma row 4 and column 8.
      const int s = j == 0 ? 1 : 2;
      for (int y = 0; y < got.planeHeight(j); ++y)
        for (int x = 0; x < got.planeWidth(j); ++x)
          ASSERT_EQ(got.planes[j][y * got.planeWidth(j) + x],
                    src.planes[j][(y + int(c.top) / s) * src.planeWidth(j) + x + int(c.left) / s])
              << "plane " << j << " at " << x << "," << y;
    }
    NvBuffer* shared = nullptr;
    // Dequeuing the output plane returns, through its third argument, the shared buffer that was
    // queued.
    ASSERT_EQ(conv->output_plane.dqBuffer(done.buf, nullptr, &shared, 0), 0);
    EXPECT_EQ(shared, in);  // the source comes back with the buffer it was queued with
  }
}

// An access unit larger than the capture buffer is refused, not written past the buffer.
TEST(NvmmEncoder, RefusesAnAccessUnitLargerThanItsBuffer) {
  std::unique_ptr<NvVideoEncoder> enc(NvVideoEncoder::createVideoEncoder("enc", 0));
  // The capture buffer holds only 64 bytes, too small for the first access unit of a 64x48
  // picture.
  ASSERT_EQ(enc->setCapturePlaneFormat(V4L2_PIX_FMT_H264, 64, 48, 64), 0);
  ASSERT_EQ(enc->setOutputPlaneFormat(V4L2_PIX_FMT_YUV420M, 64, 48), 0);
  ASSERT_EQ(enc->setInsertSpsPpsAtIdrEnabled(true), 0);
  ASSERT_EQ(enc->output_plane.setupPlane(V4L2_MEMORY_MMAP, 2, true, false), 0);
  ASSERT_EQ(enc->capture_plane.setupPlane(V4L2_MEMORY_MMAP, 2, true, false), 0);
  ASSERT_EQ(enc->output_plane.setStreamStatus(true), 0);
  ASSERT_EQ(enc->capture_plane.setStreamStatus(true), 0);
  EXPECT_EQ(enc->setBitrate(1000), -1);  // settings are fixed once pictures stream
  EXPECT_EQ(errno, EBUSY);
  // Both capture buffers are queued empty so the encoder has somewhere to put output.
  for (uint32_t i = 0; i < 2; ++i) {
    Request r;
    r.buf.index = i;
    ASSERT_EQ(enc->capture_plane.qBuffer(r.buf, nullptr), 0);
  }
  NvBuffer* in = enc->output_plane.getNthBuffer(0);
  toBuffer(synthetic(64, 48, 0), *in);
  for (uint32_t j = 0; j < 3; ++j) in->planes[j].bytesused = in->planes[j].fmt.sizeimage;
  Request r;
  ASSERT_EQ(enc->output_plane.qBuffer(r.buf, nullptr), 0);
  in = enc->output_plane.getNthBuffer(1);
  in->planes[0].bytesused = 0;  // end of stream: the first frame must come out
  r.buf.index = 1;
  ASSERT_EQ(enc->output_plane.qBuffer(r.buf, nullptr), 0);
  Request out;
  NvBuffer* au = nullptr;
  // Rather than writing past the 64 bytes or delivering a truncated unit, the dequeue fails with
  // EIO and the encoder is left in error.
  EXPECT_EQ(enc->capture_plane.dqBuffer(out.buf, &au, nullptr, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(enc->isInError());
}

// Plane sizes that do not fit in 32 bits are refused instead of wrapping to a small buffer.
TEST(NvmmFormats, PictureFormatsBeyondFourGiBPerPlaneAreRefused) {
  struct Case {
    uint32_t width, height;
    bool accepted;
  };
  // 16384 x 16384 is 2^28 luma bytes and fits; 65536 x 65536 is exactly 2^32 and must be refused
  // rather than wrapping to zero.
  const Case cases[] = {
      {16384, 16384, true},
      {4294963456u, 1920, false},  // a width of -3840 read as unsigned
      {65536, 65536, false},       // 2^32 bytes of luma
      {4294967295u, 2, false},     // the pitch alignment itself wraps
  };
  for (const Case& c : cases) {
    std::unique_ptr<NvVideoEncoder> enc(NvVideoEncoder::createVideoEncoder("enc", 0));
    const int r = enc->setOutputPlaneFormat(V4L2_PIX_FMT_YUV420M, c.width, c.height);
    EXPECT_EQ(r == 0, c.accepted) << c.width << "x" << c.height;
    if (!c.accepted) {
      EXPECT_EQ(errno, EINVAL);
    }
    // The converter must accept and refuse the same sizes as the encoder; only its result is
    // checked, not errno.
    std::unique_ptr<NvVideoConverter> conv(NvVideoConverter::createVideoConverter("conv", 0));
    EXPECT_EQ(conv->setCapturePlaneFormat(V4L2_PIX_FMT_YUV420M, c.width, c.height,
                                          V4L2_NV_BUFFER_LAYOUT_PITCH) == 0,
              c.accepted)
        << c.width << "x" << c.height;
  }
}
