#include "NvVideoConverter.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "nvmm_errno.h"
#include "nvmm_formats.h"
#include "nvmm_registry.h"

NvVideoConverter* NvVideoConverter::createVideoConverter(const char* name, int flags) {
  return new NvVideoConverter(name, flags);
}

NvVideoConverter::NvVideoConverter(const char* name, int flags) : NvV4l2Element(name, flags) {}

NvVideoConverter::~NvVideoConverter() { shutdownDevice(); }

int NvVideoConverter::setOutputPlaneFormat(uint32_t pixfmt, uint32_t width, uint32_t height,
                                           enum v4l2_nv_buffer_layout /*type*/) {
  if (pixfmt != V4L2_PIX_FMT_YUV420M || width == 0 || height == 0) return failWith(EINVAL);
  std::lock_guard<std::mutex> lock(mutex_);
  if (isStreaming(output_plane) || numBuffers(output_plane) > 0) return failWith(EBUSY);
  // The source's own layout travels with its buffers; these strides are nominal.
  NvBuffer::NvBufferPlaneFormat fmt[3];
  if (!nvmm::yuv420Planes(width, height, width, (width + 1) / 2, fmt)) return failWith(EINVAL);
  setPlaneFormat(output_plane, pixfmt, width, height, 3, fmt);
  return 0;
}

int NvVideoConverter::setCapturePlaneFormat(uint32_t pixfmt, uint32_t width, uint32_t height,
                                            enum v4l2_nv_buffer_layout type) {
  if (pixfmt != V4L2_PIX_FMT_YUV420M || type != V4L2_NV_BUFFER_LAYOUT_PITCH || width == 0 ||
      height == 0)
    return failWith(EINVAL);
  std::lock_guard<std::mutex> lock(mutex_);
  if (isStreaming(capture_plane) || numBuffers(capture_plane) > 0) return failWith(EBUSY);
  NvBuffer::NvBufferPlaneFormat fmt[3];
  if (!nvmm::yuv420Planes(width, height, nvmm::pitchLinearLumaPitch(width),
                          nvmm::pitchLinearChromaPitch(width), fmt))
    return failWith(EINVAL);
  setPlaneFormat(capture_plane, pixfmt, width, height, 3, fmt);
  return 0;
}

int NvVideoConverter::setCropRect(uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return failWith(EINVAL);
  std::lock_guard<std::mutex> lock(mutex_);
  crop_ = {static_cast<int32_t>(left), static_cast<int32_t>(top), width, height};
  crop_set_ = true;
  return 0;
}

int NvVideoConverter::onStreamStatus(NvV4l2ElementPlane&, bool on) {
  if (!on) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) {
    started_ = true;
    startWorker();
  }
  return 0;
}

// The device: pairs the oldest queued source with the oldest queued capture buffer.
void NvVideoConverter::run() {
  for (;;) {
    uint32_t src, dst;
    bool eos;
    struct timeval timestamp;  // a converted picture carries the time of its source
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!waitDevice(lock, [&] { return hasQueued(output_plane) && hasQueued(capture_plane); }))
        return;
      src = take(output_plane);
      dst = take(capture_plane);
      eos = slot(output_plane, src).bytesused[0] == 0;
      timestamp = slot(output_plane, src).timestamp;
    }
    const char* error = eos ? nullptr : convert(src, dst);
    std::lock_guard<std::mutex> lock(mutex_);
    if (error) {
      fail(error);
      return;
    }
    uint32_t bytesused[3] = {};
    if (!eos)
      for (uint32_t j = 0; j < 3; ++j) bytesused[j] = planeFormat(capture_plane, j).sizeimage;
    finish(capture_plane, dst, bytesused, eos ? V4L2_BUF_FLAG_LAST : 0, &timestamp);
    finish(output_plane, src, nullptr, 0);
    if (eos) markDrained(capture_plane);
  }
}

// Copies the crop rectangle of the source into the capture buffer. Runs without the lock:
// both buffers belong to the device until finished. Returns the failure, or null.
// A source that already is what the copy would be (the crop is its whole width from its top
// left corner, its pitches are the capture buffer's and its rows are zero beyond their width)
// is lent to the capture buffer instead: the capture buffer shows the source's memory, which
// stays alive until the buffer is queued again.
const char* NvVideoConverter::convert(uint32_t src_index, uint32_t dst_index) {
  struct v4l2_rect rect;
  bool crop_set;
  int fd;
  NvmmSurface* dst;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rect = crop_;
    crop_set = crop_set_;
    fd = slot(output_plane, src_index).fd[0];
    dst = &surface(capture_plane, dst_index);
  }
  const std::shared_ptr<NvmmSurface> src = nvmm::lookupSurface(fd);
  if (!src) return "source buffer descriptor names no buffer";
  if (src->pixfmt != V4L2_PIX_FMT_YUV420M || src->n_planes != 3 || !src->planes[0].data)
    return "source is not planar YUV 4:2:0";
  if (!crop_set) rect = {0, 0, src->planes[0].width, src->planes[0].height};
  if (rect.left < 0 || rect.top < 0 || (rect.left | rect.top) & 1 ||
      uint64_t(rect.left) + rect.width > src->planes[0].width ||
      uint64_t(rect.top) + rect.height > src->planes[0].height)
    return "crop rectangle outside the source picture";
  if (rect.width != dst->planes[0].width || rect.height != dst->planes[0].height)
    return "crop size differs from the capture size (scaling is not supported)";
  bool same_layout = src->zero_padded && src->memory && rect.left == 0 && rect.top == 0 &&
                     rect.width == src->planes[0].width;
  for (uint32_t j = 0; j < 3 && same_layout; ++j)
    same_layout = src->planes[j].pitch == dst->planes[j].pitch &&
                  src->planes[j].width == dst->planes[j].width && src->planes[j].data;
  if (same_layout) {
    for (uint32_t j = 0; j < 3; ++j) dst->planes[j].data = src->planes[j].data;
    dst->lent = src->memory;
    return nullptr;
  }
  dst->lent.reset();
  for (uint32_t j = 0; j < 3; ++j) dst->planes[j].data = dst->own[j];
  for (uint32_t j = 0; j < 3; ++j) {
    const NvmmSurface::Plane& s = src->planes[j];
    const NvmmSurface::Plane& d = dst->planes[j];
    const uint32_t x = static_cast<uint32_t>(j == 0 ? rect.left : rect.left / 2);
    const uint32_t y = static_cast<uint32_t>(j == 0 ? rect.top : rect.top / 2);
    const uint8_t* from = s.data + static_cast<size_t>(y) * s.pitch + x;
    uint8_t* to = d.data;
    for (uint32_t row = 0; row < d.height; ++row)
      std::memcpy(to + static_cast<size_t>(row) * d.pitch,
                  from + static_cast<size_t>(row) * s.pitch, d.width);
  }
  return nullptr;
}
