#pragma once

// One plane (queue) of a V4L2 memory-to-memory element: its format, its buffers, the
// queue and dequeue operations, and an optional dequeue thread that hands every dequeued
// buffer to a callback.
//
// Stand-in semantics the callers rely on:
// - An element created with flags 0 is blocking: dqBuffer waits until the device has
//   finished a buffer, whatever the retry count (this includes a plane that is not
//   streaming yet). An element created with O_NONBLOCK retries num_retries times, 1 ms
//   apart, then fails with errno EAGAIN.
// - Every wait ends when the element is aborted or in error (errno EIO), when the plane is
//   turned off while waiting (EINVAL), or when a capture plane has delivered its last
//   buffer after end of stream and nothing is left to dequeue (EPIPE).
// - qBuffer of a memory-mapped buffer takes the used byte counts from the buffer itself;
//   qBuffer of a DMA-buffer plane takes the descriptors and counts of the shared buffer,
//   or those of the request when there is none. A memory-mapped capture buffer given back
//   with qBuffer shows its own memory again (a picture the device attached or lent to it is
//   let go); dequeue sets a mapped buffer's data pointers to the memory it shows.
// - The dequeue thread calls the callback once per dequeued buffer and stops when it
//   returns false; a failed dequeue calls it once with null arguments and stops.
// All operations are thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "NvBuffer.h"

class NvV4l2Element;
struct NvmmSurface;

typedef bool (*dqThreadCallback)(struct v4l2_buffer* v4l2_buf, NvBuffer* buffer,
                                 NvBuffer* shared_buffer, void* data);

class NvV4l2ElementPlane {
 public:
  NvV4l2ElementPlane(enum v4l2_buf_type type, NvV4l2Element& element);
  ~NvV4l2ElementPlane();
  NvV4l2ElementPlane(const NvV4l2ElementPlane&) = delete;
  NvV4l2ElementPlane& operator=(const NvV4l2ElementPlane&) = delete;

  // Creates num_buffers buffers of the current format (allocate is accepted and ignored:
  // memory-mapped buffers always have memory; DMA-buffer planes never do). map sets the
  // planes' data pointers. Fails while streaming or when the format is not set.
  int setupPlane(enum v4l2_memory mem_type, uint32_t num_buffers, bool map, bool allocate);
  void deinitPlane();

  int setStreamStatus(bool status);
  bool getStreamStatus();
  int getFormat(struct v4l2_format& format);
  int getCrop(struct v4l2_crop& crop);

  uint32_t getNumBuffers();
  NvBuffer* getNthBuffer(uint32_t n);
  uint32_t getNumQueuedBuffers();  // queued and not yet dequeued

  int qBuffer(struct v4l2_buffer& v4l2_buf, NvBuffer* shared_buffer);
  int dqBuffer(struct v4l2_buffer& v4l2_buf, NvBuffer** buffer, NvBuffer** shared_buffer,
               uint32_t num_retries);

  bool setDQThreadCallback(dqThreadCallback callback);
  int startDQThread(void* data);
  int stopDQThread();
  // 0 once the dequeue thread has ended (or was never started); -1 with errno ETIMEDOUT
  // after max_wait_ms. UINT32_MAX waits without limit.
  int waitForDQThread(uint32_t max_wait_ms);

 private:
  friend class NvV4l2Element;

  enum class Owner : uint8_t { App, Queued, Device, Done };
  struct Slot {
    Owner owner = Owner::App;
    NvBuffer* shared = nullptr;
    uint32_t bytesused[MAX_PLANES] = {};
    int fd[MAX_PLANES] = {-1, -1, -1};
    uint32_t flags = 0;
    struct timeval timestamp = {};
  };

  bool isCapture() const;
  int dequeue(struct v4l2_buffer& v4l2_buf, NvBuffer** buffer, NvBuffer** shared_buffer,
              uint32_t num_retries, bool from_dq_thread);
  void dqThreadMain();
  void releaseBuffers();  // element lock held
  void returnLentMemory(uint32_t index);  // element lock held
  void joinDQThread();

  NvV4l2Element& element_;
  const enum v4l2_buf_type type_;

  // Format, set by the element.
  struct v4l2_format format_ = {};
  struct v4l2_rect crop_ = {};
  uint32_t n_planes_ = 0;
  NvBuffer::NvBufferPlaneFormat plane_fmt_[MAX_PLANES];
  bool attach_only_ = false;  // buffers get their memory from the device, one picture at a time

  enum v4l2_memory memory_ = V4L2_MEMORY_MMAP;
  bool mapped_ = false;
  std::vector<std::unique_ptr<NvBuffer>> buffers_;
  std::vector<std::shared_ptr<NvmmSurface>> surfaces_;  // one per buffer, memory-mapped only
  std::vector<Slot> slots_;
  std::deque<uint32_t> queued_;  // waiting for the device, in queue order
  std::deque<uint32_t> done_;    // finished by the device, in completion order
  bool streaming_ = false;
  uint64_t stream_offs_ = 0;  // count of turn-offs, so a waiter notices one
  bool drained_ = false;      // the device delivered its last buffer of the stream

  dqThreadCallback callback_ = nullptr;
  void* callback_data_ = nullptr;
  std::mutex join_mutex_;  // guards dq_thread_; taken before the element's lock
  std::thread dq_thread_;
  std::thread::id dq_thread_id_;  // of the running dequeue thread, under the element's lock
  bool dq_running_ = false;
  bool dq_stop_ = false;
};
