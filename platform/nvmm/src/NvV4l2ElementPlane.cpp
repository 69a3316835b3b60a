/*
 * Runs one buffer queue of a V4L2-style element, with per-index slots whose owner shows who holds
 * each buffer. setupPlane builds the buffers and their surfaces, qBuffer moves an application
 * buffer onto the queued list, and dequeue hands back buffers from the done list in order. All
 * plane state is guarded by the element's mutex, and every change is signalled on the element's
 * condition variable, which waiting dequeues and dequeue threads block on. An optional thread
 * calls dequeue in a loop and passes each buffer to a callback; start, stop and wait coordinate
 * through join_mutex_ and dq_running_.
 */
#include "NvV4l2ElementPlane.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "NvV4l2Element.h"
#include "buffer_memory.h"
#include "nvmm_errno.h"
#include "nvmm_formats.h"
#include "nvmm_registry.h"

namespace {

// Rounds v up to a multiple of a, which must not be zero: roundUp(1000, 256) is 1255 / 256 * 256 =
// 1024.
uint32_t roundUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

}  // namespace

NvV4l2ElementPlane::NvV4l2ElementPlane(enum v4l2_buf_type type, NvV4l2Element& element)
    : element_(element), type_(type) {}

// The element stops the dequeue thread and releases the buffers before its lock goes away.
// A thread still joinable here is one whose own callback destroyed the element.
NvV4l2ElementPlane::~NvV4l2ElementPlane() {
  // Destroying a joinable std::thread calls std::terminate, so such a thread is detached instead.
  if (dq_thread_.joinable()) dq_thread_.detach();
}

bool NvV4l2ElementPlane::isCapture() const { return type_ == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }

int NvV4l2ElementPlane::setupPlane(enum v4l2_memory mem_type, uint32_t num_buffers, bool map,
                                   bool /*allocate*/) {
  std::lock_guard<std::mutex> lock(element_.mutex_);
  if (streaming_) return failWith(EBUSY);
  if (n_planes_ == 0) return failWith(EINVAL);
  if (mem_type != V4L2_MEMORY_MMAP && mem_type != V4L2_MEMORY_DMABUF) return failWith(EINVAL);
  if (num_buffers > 32) return failWith(EINVAL);
  // Requesting buffers again replaces the old ones: their surfaces are unregistered and every slot
  // and list is cleared.
  releaseBuffers();

  memory_ = mem_type;
  mapped_ = map && mem_type == V4L2_MEMORY_MMAP;
  uint32_t offsets[MAX_PLANES] = {};
  uint32_t total = 0;
  // All planes share one block, each starting on a 256-byte boundary: sizeimages 1000 and 500 give
  // offsets 0 and 1024 and a total of 1536.
  for (uint32_t j = 0; j < n_planes_; ++j) {
    offsets[j] = total;
    total += roundUp(plane_fmt_[j].sizeimage, 256);
  }
  for (uint32_t i = 0; i < num_buffers; ++i) {
    auto buf = std::make_unique<NvBuffer>(type_, mem_type, i);
    buf->n_planes = n_planes_;
    std::shared_ptr<NvmmSurface> surface;
    int fd = -1;
    if (mem_type == V4L2_MEMORY_MMAP) {
      surface = std::make_shared<NvmmSurface>();
      surface->pixfmt = format_.fmt.pix_mp.pixelformat;
      surface->n_planes = n_planes_;
      uint8_t* base = nullptr;
      // An attach-only plane owns no memory; its plane pointers stay null until a picture is
      // attached to the surface.
      if (!attach_only_) {
        std::shared_ptr<uint8_t> memory =
            nvmm::allocateBufferMemory(size_t(total) + nvmm::kStreamPadding);
        if (!memory) {
          // On failure no buffers are left, not just the ones made so far.
          releaseBuffers();
          return failWith(ENOMEM);
        }
        base = memory.get();
        surface->memory = std::move(memory);
      }
      for (uint32_t j = 0; j < n_planes_; ++j) {
        NvmmSurface::Plane& sp = surface->planes[j];
        sp.data = base ? base + offsets[j] : nullptr;
        // own keeps the buffer's own memory so that returnLentMemory can point the planes back at
        // it.
        surface->own[j] = sp.data;
        sp.pitch = plane_fmt_[j].stride;
        sp.width = plane_fmt_[j].width;
        sp.height = plane_fmt_[j].height;
      }
      // Every plane of a buffer shares this one descriptor and differs only by mem_offset; DMABUF
      // buffers keep -1 and no surface.
      fd = nvmm::registerSurface(surface);
    }
    for (uint32_t j = 0; j < n_planes_; ++j) {
      NvBuffer::NvBufferPlane& p = buf->planes[j];
      p.fmt = plane_fmt_[j];
      p.fd = fd;
      p.mem_offset = offsets[j];
      p.length = plane_fmt_[j].sizeimage;
      p.data = mapped_ ? surface->planes[j].data : nullptr;
    }
    buffers_.push_back(std::move(buf));
    surfaces_.push_back(std::move(surface));
  }
  // One slot per buffer, each starting with the application, as after a stream off.
  slots_.assign(num_buffers, Slot());
  element_.cv_.notify_all();
  return 0;
}

void NvV4l2ElementPlane::deinitPlane() {
  // Called without the lock because setStreamStatus takes it itself.
  setStreamStatus(false);
  std::lock_guard<std::mutex> lock(element_.mutex_);
  releaseBuffers();
}

void NvV4l2ElementPlane::releaseBuffers() {
  for (const auto& b : buffers_)
    if (memory_ == V4L2_MEMORY_MMAP && b->n_planes > 0) nvmm::unregisterSurface(b->planes[0].fd);
  buffers_.clear();
  surfaces_.clear();
  slots_.clear();
  queued_.clear();
  done_.clear();
}

int NvV4l2ElementPlane::setStreamStatus(bool status) {
  {
    std::lock_guard<std::mutex> lock(element_.mutex_);
    if (status == streaming_) return 0;
  }
  // The element's handler is called unlocked: the converter's handler locks the same non-recursive
  // mutex and would deadlock otherwise.
  if (element_.onStreamStatus(*this, status) < 0) return -1;
  std::lock_guard<std::mutex> lock(element_.mutex_);
  if (status) {
    streaming_ = true;
    drained_ = false;
  } else {
    // Turning a plane off returns every buffer to the application.
    streaming_ = false;
    // A dequeue that began before this stream off sees the counter change and returns EINVAL
    // instead of waiting on.
    ++stream_offs_;
    drained_ = false;
    for (Slot& s : slots_) s = Slot();
    queued_.clear();
    done_.clear();
  }
  element_.cv_.notify_all();
  return 0;
}

bool NvV4l2ElementPlane::getStreamStatus() {
  std::lock_guard<std::mutex> lock(element_.mutex_);
  return streaming_;
}

int NvV4l2ElementPlane::getFormat(struct v4l2_format& format) {
  std::lock_guard<std::mutex> lock(element_.mutex_);
  if (n_planes_ == 0) return failWith(EINVAL);
  format = format_;
  return 0;
}

int NvV4l2ElementPlane::getCrop(struct v4l2_crop& crop) {
  std::lock_guard<std::mutex> lock(element_.mutex_);
  if (n_planes_ == 0) return failWith(EINVAL);
  crop = {};
  crop.type = type_;
  crop.c = crop_;
  return 0;
}

uint32_t NvV4l2ElementPlane::getNumBuffers() {
  std::lock_guard<std::mutex> lock(element_.mutex_);
  return static_cast<uint32_t>(buffers_.size());
}

NvBuffer* NvV4l2ElementPlane::getNthBuffer(uint32_t n) {
  std::lock_guard<std::mutex> lock(element_.mutex_);
  return n < buffers_.size() ? buffers_[n].get() : nullptr;
}

uint32_t NvV4l2ElementPlane::getNumQueuedBuffers() {
  std::lock_guard<std::mutex> lock(element_.mutex_);
  uint32_t n = 0;
  // Counts buffers that are queued or held by the device, every slot not owned by the application.
  for (const Slot& s : slots_) n += s.owner != Owner::App;
  return n;
}

int NvV4l2ElementPlane::qBuffer(struct v4l2_buffer& v4l2_buf, NvBuffer* shared_buffer) {
  std::lock_guard<std::mutex> lock(element_.mutex_);
  if (element_.failed()) return failWith(EIO);
  if (v4l2_buf.index >= buffers_.size() || !v4l2_buf.m.planes) return failWith(EINVAL);
  Slot& slot = slots_[v4l2_buf.index];
  if (slot.owner != Owner::App) return failWith(EINVAL);
  NvBuffer& buf = *buffers_[v4l2_buf.index];
  for (uint32_t j = 0; j < n_planes_; ++j) {
    v4l2_plane& rp = v4l2_buf.m.planes[j];
    if (memory_ == V4L2_MEMORY_MMAP) {
      slot.fd[j] = buf.planes[j].fd;
      // For MMAP the application fills bytesused in the NvBuffer planes, not in v4l2_buf; capture
      // buffers start empty.
      slot.bytesused[j] = isCapture() ? 0 : buf.planes[j].bytesused;
    } else if (shared_buffer) {
      slot.fd[j] = shared_buffer->planes[j].fd;
      slot.bytesused[j] = shared_buffer->planes[j].bytesused;
    } else {
      slot.fd[j] = rp.m.fd;
      slot.bytesused[j] = rp.bytesused;
    }
    // Output data must fit the plane, which keeps the padding after it inside the buffer's memory.
    if (!isCapture() && slot.bytesused[j] > buf.planes[j].length && memory_ == V4L2_MEMORY_MMAP)
      return failWith(EINVAL);
    rp.bytesused = slot.bytesused[j];
  }
  // A capture buffer queued again gives up the picture it last showed.
  if (memory_ == V4L2_MEMORY_MMAP && isCapture()) returnLentMemory(v4l2_buf.index);
  slot.shared = shared_buffer;
  slot.flags = v4l2_buf.flags;
  slot.timestamp = v4l2_buf.timestamp;
  slot.owner = Owner::Queued;
  // Buffers reach the device in the order they are queued.
  queued_.push_back(v4l2_buf.index);
  element_.cv_.notify_all();
  return 0;
}

int NvV4l2ElementPlane::dqBuffer(struct v4l2_buffer& v4l2_buf, NvBuffer** buffer,
                                 NvBuffer** shared_buffer, uint32_t num_retries) {
  return dequeue(v4l2_buf, buffer, shared_buffer, num_retries, false);
}

int NvV4l2ElementPlane::dequeue(struct v4l2_buffer& v4l2_buf, NvBuffer** buffer,
                                NvBuffer** shared_buffer, uint32_t num_retries,
                                bool from_dq_thread) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(element_.mutex_);
  // Without a deadline only for the dequeue thread and blocking elements; otherwise num_retries is
  // a timeout in milliseconds, and 0 returns EAGAIN at once when nothing is done.
  const bool wait_forever = from_dq_thread || element_.blocking();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(num_retries);
  const uint64_t offs = stream_offs_;
  for (;;) {
    // Finished buffers are handed out first, even after a failure, drain or stop.
    if (!done_.empty()) break;
    if (element_.failed()) return failWith(EIO);
    if (from_dq_thread && dq_stop_) return failWith(ECANCELED);
    if (drained_) return failWith(EPIPE);
    if (stream_offs_ != offs) return failWith(EINVAL);
    if (wait_forever) {
      element_.cv_.wait(lock);
    } else if (element_.cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
               done_.empty()) {
      return failWith(EAGAIN);
    }
  }

  const uint32_t index = done_.front();
  done_.pop_front();
  Slot& slot = slots_[index];
  NvBuffer& buf = *buffers_[index];
  v4l2_buf.index = index;
  v4l2_buf.type = type_;
  v4l2_buf.memory = memory_;
  v4l2_buf.flags = slot.flags;
  v4l2_buf.timestamp = slot.timestamp;
  v4l2_buf.length = n_planes_;
  for (uint32_t j = 0; j < n_planes_; ++j) {
    // Without a planes array only the NvBuffer itself is updated.
    if (v4l2_buf.m.planes) {
      v4l2_plane& rp = v4l2_buf.m.planes[j];
      rp.bytesused = slot.bytesused[j];
      rp.length = buf.planes[j].length;
      if (memory_ == V4L2_MEMORY_DMABUF)
        rp.m.fd = slot.fd[j];
      else
        rp.m.mem_offset = buf.planes[j].mem_offset;
    }
    buf.planes[j].bytesused = slot.bytesused[j];
    // The surface may show lent or attached memory now, so the mapped pointer is refreshed.
    if (mapped_) buf.planes[j].data = surfaces_[index]->planes[j].data;
  }
  if (buffer) *buffer = &buf;
  if (shared_buffer) *shared_buffer = slot.shared;
  slot.shared = nullptr;
  slot.owner = Owner::App;
  return 0;
}

// A capture buffer given back to the device no longer shows the picture it held: memory that
// was attached or lent to it is let go (so that its owner can reuse it) and the planes show the
// buffer's own memory again, if it has any.
void NvV4l2ElementPlane::returnLentMemory(uint32_t index) {
  NvmmSurface& s = *surfaces_[index];
  // Nothing is attached or lent, so the planes already show the buffer's own memory.
  if (!s.memory && !s.lent) return;
  // Only an attach-only plane drops its memory; elsewhere memory is the buffer's own block.
  if (attach_only_) s.memory.reset();
  s.lent.reset();
  s.zero_padded = false;
  NvBuffer& buf = *buffers_[index];
  for (uint32_t j = 0; j < n_planes_; ++j) {
    s.planes[j].data = s.own[j];
    if (mapped_) buf.planes[j].data = s.own[j];
  }
}

bool NvV4l2ElementPlane::setDQThreadCallback(dqThreadCallback callback) {
  std::lock_guard<std::mutex> lock(element_.mutex_);
  callback_ = callback;
  return true;
}

int NvV4l2ElementPlane::startDQThread(void* data) {
  // Held throughout so that a concurrent join cannot race the thread being replaced.
  std::lock_guard<std::mutex> join_lock(join_mutex_);
  {
    std::lock_guard<std::mutex> lock(element_.mutex_);
    if (dq_running_ || !callback_) return failWith(EINVAL);
  }
  // Joined outside the element lock, since the ending thread takes that lock last.
  if (dq_thread_.joinable()) dq_thread_.join();  // an earlier thread, already ended
  {
    std::lock_guard<std::mutex> lock(element_.mutex_);
    callback_data_ = data;
    dq_stop_ = false;
    dq_running_ = true;
  }
  dq_thread_ = std::thread(&NvV4l2ElementPlane::dqThreadMain, this);
  return 0;
}

void NvV4l2ElementPlane::dqThreadMain() {
  dqThreadCallback callback;
  void* data;
  {
    std::lock_guard<std::mutex> lock(element_.mutex_);
    // Recorded so that joinDQThread called from the callback does not join its own thread, which
    // std::thread refuses.
    dq_thread_id_ = std::this_thread::get_id();
    callback = callback_;
    data = callback_data_;
  }
  for (;;) {
    struct v4l2_buffer buf;
    struct v4l2_plane planes[MAX_PLANES];
    std::memset(&buf, 0, sizeof buf);
    std::memset(planes, 0, sizeof planes);
    buf.m.planes = planes;
    NvBuffer* buffer = nullptr;
    NvBuffer* shared = nullptr;
    // The zero is ignored: the dequeue thread always waits without a deadline.
    if (dequeue(buf, &buffer, &shared, 0, true) < 0) {
      // Null arguments tell the callback that the queue ended on an error or drain; a stop request
      // ends the thread silently.
      if (errno != ECANCELED) callback(nullptr, nullptr, nullptr, data);
      break;
    }
    // The callback returns false to end the thread.
    if (!callback(&buf, buffer, shared, data)) break;
  }
  std::lock_guard<std::mutex> lock(element_.mutex_);
  dq_running_ = false;
  dq_thread_id_ = std::thread::id();
  // Wakes waitForDQThread, which waits for dq_running_ to fall.
  element_.cv_.notify_all();
}

int NvV4l2ElementPlane::stopDQThread() {
  {
    std::lock_guard<std::mutex> lock(element_.mutex_);
    // The dequeue thread's dequeue sees dq_stop_ and returns ECANCELED.
    dq_stop_ = true;
    element_.cv_.notify_all();
  }
  joinDQThread();
  return 0;
}

int NvV4l2ElementPlane::waitForDQThread(uint32_t max_wait_ms) {
  {
    std::unique_lock<std::mutex> lock(element_.mutex_);
    auto ended = [&] { return !dq_running_; };
    // UINT32_MAX waits with no limit; any other value returns ETIMEDOUT once it passes.
    if (max_wait_ms == UINT32_MAX)
      element_.cv_.wait(lock, ended);
    else if (!element_.cv_.wait_for(lock, std::chrono::milliseconds(max_wait_ms), ended))
      return failWith(ETIMEDOUT);
  }
  joinDQThread();
  return 0;
}

void NvV4l2ElementPlane::joinDQThread() {
  // From the callback itself the thread ends when the callback returns; it is joined later.
  {
    std::lock_guard<std::mutex> lock(element_.mutex_);
    if (std::this_thread::get_id() == dq_thread_id_) return;
  }
  std::lock_guard<std::mutex> join_lock(join_mutex_);
  if (dq_thread_.joinable()) dq_thread_.join();
}
