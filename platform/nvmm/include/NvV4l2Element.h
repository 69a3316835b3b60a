#pragma once

// A V4L2 memory-to-memory element: an output plane that receives the element's input, a
// capture plane that returns its results, events, and the error state.
//
// Stand-in: each element runs its device on one worker thread of its own; the device takes
// queued buffers from the planes in queue order and finishes them. abort() puts the element
// in error for good: every wait on it ends and every later call that needs the device fails.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "NvV4l2ElementPlane.h"
#include "v4l2_nv_extensions.h"

class NvV4l2Element {
 public:
  virtual ~NvV4l2Element();
  NvV4l2Element(const NvV4l2Element&) = delete;
  NvV4l2Element& operator=(const NvV4l2Element&) = delete;

  int subscribeEvent(uint32_t type, uint32_t id, uint32_t flags);
  // Waits up to max_wait_ms for an event; -1 with errno EAGAIN when none came, EIO when the
  // element is aborted or in error.
  int dqEvent(struct v4l2_event& event, uint32_t max_wait_ms);

  bool isInError();
  void abort();

  NvV4l2ElementPlane output_plane;
  NvV4l2ElementPlane capture_plane;

 protected:
  NvV4l2Element(const char* name, int flags);

  // --- Device side, for the element kinds. Functions marked "locked" need mutex_ held.
  friend class NvV4l2ElementPlane;

  // Called by setStreamStatus before the plane changes state, without the lock. A negative
  // result refuses the change.
  virtual int onStreamStatus(NvV4l2ElementPlane& plane, bool on);

  bool blocking() const { return !nonblocking_; }
  bool failed() const { return error_ || aborted_; }  // locked
  // Waits until pred() holds (true) or the element fails or shuts down (false). Locked.
  template <class Pred>
  bool waitDevice(std::unique_lock<std::mutex>& lock, Pred pred) {
    cv_.wait(lock, [&] { return failed() || shutdown_ || pred(); });
    return !failed() && !shutdown_;
  }
  // A plane that is streaming and has a buffer queued for the device. Locked.
  static bool hasQueued(const NvV4l2ElementPlane& p) { return p.streaming_ && !p.queued_.empty(); }
  // Takes the oldest queued buffer of the plane for the device. Locked.
  uint32_t take(NvV4l2ElementPlane& p);
  // Hands a buffer the device took back to the application. bytesused null keeps the counts
  // of the queue, timestamp null the timestamp it was queued with. Locked; wakes waiters.
  void finish(NvV4l2ElementPlane& p, uint32_t index, const uint32_t* bytesused, uint32_t flags,
              const struct timeval* timestamp = nullptr);
  // Marks the capture plane as having delivered the last buffer of the stream. Locked.
  void markDrained(NvV4l2ElementPlane& p);
  // Queues an event when subscribed. Locked.
  void raiseEvent(uint32_t type);
  // Puts the element in error and reports why as an error message of FFmpeg's log (standard
  // error unless the program sends FFmpeg's messages elsewhere). Locked.
  void fail(const char* what);
  // Sets the plane's format (all plane formats) and clears its crop. Locked or unshared.
  static void setPlaneFormat(NvV4l2ElementPlane& p, uint32_t pixfmt, uint32_t width,
                             uint32_t height, uint32_t n_planes,
                             const NvBuffer::NvBufferPlaneFormat* fmts);
  static void setPlaneCrop(NvV4l2ElementPlane& p, const struct v4l2_rect& crop);
  static void setAttachOnly(NvV4l2ElementPlane& p) { p.attach_only_ = true; }
  static const NvV4l2ElementPlane::Slot& slot(const NvV4l2ElementPlane& p, uint32_t i) {
    return p.slots_[i];
  }
  static NvBuffer& buffer(NvV4l2ElementPlane& p, uint32_t i) { return *p.buffers_[i]; }
  // The memory and layout of a memory-mapped buffer (mapped or not).
  static NvmmSurface& surface(NvV4l2ElementPlane& p, uint32_t i) { return *p.surfaces_[i]; }
  static const NvBuffer::NvBufferPlaneFormat& planeFormat(const NvV4l2ElementPlane& p,
                                                          uint32_t j) {
    return p.plane_fmt_[j];
  }
  static bool isStreaming(const NvV4l2ElementPlane& p) { return p.streaming_; }
  static size_t numBuffers(const NvV4l2ElementPlane& p) { return p.buffers_.size(); }
  static const struct v4l2_format& format(const NvV4l2ElementPlane& p) { return p.format_; }

  void startWorker();     // runs run() on the worker thread
  // Stops the planes' dequeue threads and the worker; the first thing a derived destructor
  // does, so that nothing runs on a half-destroyed element.
  void shutdownDevice();
  virtual void run() {}

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;

 private:
  bool nonblocking_;
  bool error_ = false;
  bool aborted_ = false;
  bool shutdown_ = false;
  uint32_t subscribed_ = 0;  // bit mask of event types 0 to 31
  std::deque<struct v4l2_event> events_;
  std::thread worker_;
};
