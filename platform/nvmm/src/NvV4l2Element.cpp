/*
 * Implements the machinery shared by every element kind: it builds both planes, shuts down dequeue
 * threads and the worker, and handles event subscription and delivery and the error and abort
 * state. It also provides the locked helpers that move a buffer from queued to device to done. All
 * of this state is guarded by mutex_, and every change a waiter might be waiting for ends with
 * cv_.notify_all(), which wakes dqEvent, plane dequeues and waitDevice alike.
 */
#include "NvV4l2Element.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

extern "C" {
#include <libavutil/log.h>
}

NvV4l2Element::NvV4l2Element(const char* name, int flags)
    : output_plane(V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, *this),
      capture_plane(V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, *this),
      name_(name ? name : ""),
      nonblocking_((flags & O_NONBLOCK) != 0) {}

// Buffers are released only after shutdownDevice has stopped every thread that could still use
// them; releaseBuffers needs the lock.
NvV4l2Element::~NvV4l2Element() {
  shutdownDevice();
  std::lock_guard<std::mutex> lock(mutex_);
  output_plane.releaseBuffers();
  capture_plane.releaseBuffers();
}

// Dequeue threads stop before the worker; setting shutdown_ under the lock and notifying makes
// waitDevice return false, so run() can end before the join.
void NvV4l2Element::shutdownDevice() {
  output_plane.stopDQThread();
  capture_plane.stopDQThread();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
    cv_.notify_all();
  }
  // joinable skips elements that never started a worker, and the second call made by this base
  // destructor after a derived one.
  if (worker_.joinable()) worker_.join();
}

void NvV4l2Element::startWorker() { worker_ = std::thread([this] { run(); }); }

int NvV4l2Element::subscribeEvent(uint32_t type, uint32_t /*id*/, uint32_t /*flags*/) {
  // Subscriptions live in a 32-bit mask, so types of 32 and above are refused; id and flags are
  // ignored.
  if (type >= 32) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  subscribed_ |= 1u << type;
  return 0;
}

int NvV4l2Element::dqEvent(struct v4l2_event& event, uint32_t max_wait_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(max_wait_ms),
               [&] { return !events_.empty() || failed(); });
  // A queued event is returned even when the element has already failed.
  if (!events_.empty()) {
    event = events_.front();
    events_.pop_front();
    return 0;
  }
  // errno tells failure apart from a plain timeout.
  errno = failed() ? EIO : EAGAIN;
  return -1;
}

bool NvV4l2Element::isInError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed();
}

void NvV4l2Element::abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  cv_.notify_all();
}

int NvV4l2Element::onStreamStatus(NvV4l2ElementPlane&, bool) { return 0; }

uint32_t NvV4l2Element::take(NvV4l2ElementPlane& p) {
  const uint32_t index = p.queued_.front();
  p.queued_.pop_front();
  p.slots_[index].owner = NvV4l2ElementPlane::Owner::Device;
  return index;
}

void NvV4l2Element::finish(NvV4l2ElementPlane& p, uint32_t index, const uint32_t* bytesused,
                           uint32_t flags, const struct timeval* timestamp) {
  // A plane turned off meanwhile has taken the buffer back.
  if (index >= p.slots_.size() || p.slots_[index].owner != NvV4l2ElementPlane::Owner::Device)
    return;
  NvV4l2ElementPlane::Slot& slot = p.slots_[index];
  if (bytesused)
    for (uint32_t j = 0; j < p.n_planes_; ++j) slot.bytesused[j] = bytesused[j];
  slot.flags = flags;
  if (timestamp) slot.timestamp = *timestamp;
  slot.owner = NvV4l2ElementPlane::Owner::Done;
  p.done_.push_back(index);
  cv_.notify_all();
}

void NvV4l2Element::markDrained(NvV4l2ElementPlane& p) {
  p.drained_ = true;
  cv_.notify_all();
}

void NvV4l2Element::raiseEvent(uint32_t type) {
  // Unsubscribed or out-of-range types are dropped silently.
  if (type >= 32 || !(subscribed_ & (1u << type))) return;
  struct v4l2_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = type;
  // V4L2_EVENT_RESOLUTION_CHANGE has this same value, so a decoder's event carries the resolution
  // bit in its changes.
  if (type == V4L2_EVENT_SOURCE_CHANGE) ev.u.src_change.changes = V4L2_EVENT_SRC_CH_RESOLUTION;
  events_.push_back(ev);
  cv_.notify_all();
}

void NvV4l2Element::fail(const char* what) {
  // Through FFmpeg's log, as the codec's own messages: where a program sends those, this goes too.
  if (!error_) av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", name_.c_str(), what);
  error_ = true;
  cv_.notify_all();
}

void NvV4l2Element::setPlaneFormat(NvV4l2ElementPlane& p, uint32_t pixfmt, uint32_t width,
                                   uint32_t height, uint32_t n_planes,
                                   const NvBuffer::NvBufferPlaneFormat* fmts) {
  std::memset(&p.format_, 0, sizeof p.format_);
  p.format_.type = p.type_;
  v4l2_pix_format_mplane& mp = p.format_.fmt.pix_mp;
  mp.width = width;
  mp.height = height;
  mp.pixelformat = pixfmt;
  mp.field = V4L2_FIELD_NONE;
  mp.num_planes = static_cast<uint8_t>(n_planes);
  for (uint32_t j = 0; j < n_planes; ++j) {
    mp.plane_fmt[j].bytesperline = fmts[j].stride;
    mp.plane_fmt[j].sizeimage = fmts[j].sizeimage;
    p.plane_fmt_[j] = fmts[j];
  }
  p.n_planes_ = n_planes;
  // The crop resets to the whole picture, for example {0, 0, 1920, 1080} for 1920x1080, until
  // setPlaneCrop replaces it.
  p.crop_ = {0, 0, width, height};
}

void NvV4l2Element::setPlaneCrop(NvV4l2ElementPlane& p, const struct v4l2_rect& crop) {
  p.crop_ = crop;
}
