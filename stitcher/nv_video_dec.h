#pragma once

// One hardware decoding chain: an H.264 (or H.265) decoder whose pictures a format converter
// turns into pitch-linear planar YUV 4:2:0 at the visible size.
//
// Feeding side (one thread): dequeue_input_buff, fill plane 0, queue_input_buff; a buffer with
// plane 0's used byte count 0 (or a null buffer) ends the stream. Consuming side (another
// thread): dequeue_output_buff, use the picture, queue_output_buff; after the last picture
// comes one empty picture (plane 0 used byte count 0), then -1. Every picture of the stream is
// delivered, those still inside the decoder at the end included; a stream that ends without
// any picture also ends with the one empty picture. close() (or the destructor) runs after
// both sides have ended; a stream whose end was not taken by the consuming side is aborted
// there, so close never hangs.
//
// Times: the timestamp given to a compressed-input buffer travels with the picture decoded
// from it (whatever the reordering) to the converted picture.
//
// Damage: a picture the decoder marks as damaged (V4L2_BUF_FLAG_ERROR on its dequeue: its
// slices were not decoded in full and areas were filled in from their neighbours, or it is
// predicted from a picture that was) is still handed out, and picture_damaged() says so for the
// converted picture. The converter does not pass the flag
// on; the chain keeps the marks itself, in the order the converter keeps.
//
// A change of picture size inside the stream stops the chain: the pictures of the first size
// are delivered, then the empty end-of-stream picture; size_changed() tells why, and the
// feeding side gets -1 from then on.
//
// Start-up: the chain waits for the stream's first picture as long as it lives while nothing
// has been fed, so a slow set-up before feeding never fails it. Once fed it waits as long as
// input keeps coming, unless set_first_picture_wait gives a limit: then it gives up when no
// picture has come that long after the last input was queued or taken back, not counting the
// time the process spends stopped (orv_wait_clock). (The pipeline bounds every wait for a lens
// with its own stall limit instead.)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "NvVideoConverter.h"
#include "NvVideoDecoder.h"
#include "stitcher/orv_queue.h"
#include "util/wait_clock.h"

class nv_video_dec {
 public:
  nv_video_dec();
  ~nv_video_dec();
  nv_video_dec(const nv_video_dec&) = delete;
  nv_video_dec& operator=(const nv_video_dec&) = delete;

  // fmt "h264" or "h265"; 0 or -1.
  int open(std::string name, std::string fmt);
  // A free compressed-input buffer; 0, -2 (none free yet, call again) or -1.
  int dequeue_input_buff(NvBuffer*& buf, uint32_t retries);
  // The timestamp, in microseconds, of the compressed-input buffer handed out last: any 64-bit
  // time, or kOrvNoTime (INT64_MIN) for none.
  void set_input_timestamp(int64_t us);
  // Queues the buffer handed out last; plane 0 used byte count 0 or a null buffer: end of stream.
  void queue_input_buff(NvBuffer* buf);
  // The next converted picture; 0 or -1.
  int dequeue_output_buff(NvBuffer*& buf, uint32_t retries);
  // The timestamp, in microseconds, of the picture handed out last: that of its input, or
  // kOrvNoTime (INT64_MIN) when it has none.
  int64_t picture_timestamp() const;
  // The picture handed out last holds data the decoder could not decode (see above).
  bool picture_damaged() const { return picture_damaged_; }
  // Gives the picture handed out last back to the converter.
  void queue_output_buff(NvBuffer* buf);
  void close();
  // Stops the chain on request: every wait ends and both elements fail their calls from now
  // on. The failures that follow are expected and are not reported as errors.
  void abort();
  // The chain failed by itself (not stopped through abort()).
  bool failed() const { return failed_; }
  // The picture size changed inside the stream, which stopped the chain.
  bool size_changed() const { return size_changed_; }

  // Before open: how long a fed chain waits for its first picture after its last input; 0
  // (the default) waits as long as the chain lives.
  void set_first_picture_wait(std::chrono::milliseconds wait) { first_picture_wait_ = wait; }
  // Before open: replaces the clock that wait is measured with, the wait clock (tests decide
  // when time passes); called on the chain's threads.
  using WaitClock = std::function<orv_wait_clock::time_point()>;
  void set_wait_clock(WaitClock clock) { wait_clock_ = std::move(clock); }

 private:
  int setup_capture_plane();
  void capture_plane_loop();
  bool conv_output_plane_done(struct v4l2_buffer* v4l2_buf, NvBuffer* buffer, NvBuffer* shared);
  void conv_send_eos();
  // Waits for the decoder's first picture (its resolution-change event): true when it came.
  bool wait_first_picture();
  // Stops the chain after a failure of its own, with the ERROR line "<name> abort" and the
  // reason, unless the chain was stopped on request.
  void fail_abort(const char* reason);
  // Ends every wait of the chain.
  void halt();
  void note_input_activity();
  // Milliseconds on the clock of the wait for the first picture.
  int64_t clock_ms() const;
  void note_size_change();
  static bool conv_outputplane_cb(struct v4l2_buffer* v4l2_buf, NvBuffer* buffer,
                                  NvBuffer* shared, void* arg);

  NvVideoDecoder* decoder_ = nullptr;
  NvVideoConverter* converter_ = nullptr;
  orv_queue<NvBuffer*> free_bufs_;  // converter input buffers not in use
  // Per picture passed to the converter, in that order: whether the decoder marked it damaged.
  // The capture thread adds a mark before queuing the picture, the consuming side takes one per
  // converted picture.
  orv_queue<bool> damage_marks_;
  std::thread capture_thread_;
  std::string name_;
  uint32_t fourcc_ = 0;
  std::atomic<bool> abort_{true};
  std::atomic<bool> input_end_{false};
  std::atomic<bool> output_end_{false};
  std::atomic<bool> stop_requested_{false};  // abort() was called
  std::atomic<bool> failed_{false};          // the chain failed before any stop on request
  std::atomic<bool> size_changed_{false};
  // The capture side is set up (pictures reach the converter), or has given up without a
  // picture; set by the capture thread.
  std::atomic<bool> capture_ready_{false};
  std::atomic<bool> capture_done_{false};
  // Steady-clock milliseconds of the last input queued or taken back; 0 before any input.
  std::atomic<int64_t> last_input_ms_{0};
  std::chrono::milliseconds first_picture_wait_{0};
  WaitClock wait_clock_;  // none: orv_wait_clock
  // Handed out as the end-of-stream picture of a stream that ended before any picture.
  NvBuffer eos_picture_{V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, V4L2_MEMORY_MMAP, 0};
  uint32_t fresh_count_ = 0;
  bool closed_ = false;  // close() has run; the destructor does not run it again
  struct v4l2_buffer in_req_;
  struct v4l2_plane in_planes_[MAX_PLANES];
  struct v4l2_buffer out_req_;
  struct v4l2_plane out_planes_[MAX_PLANES];
  bool picture_damaged_ = false;  // of the picture handed out last (consuming side)
};
