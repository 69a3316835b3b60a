#pragma once

// The hardware H.264 (or H.265) encoder: pitch-linear planar YUV 4:2:0 pictures in, the
// encoded access units appended to an output file (an Annex B elementary stream with SPS and
// PPS before every IDR frame).
//
// Set the size, bitrate and file name, open, then on one thread dequeue_input_buff, fill the
// picture, queue_intput_buff; send_eos at the end, then close. A frame that cannot be written
// to the file aborts the encoder. close() aborts an encoder whose stream was not ended, so it
// never hangs.
//
// The output is taken by open (see output_file: created when missing, locked against other
// runs), unless it was taken before. An existing file is written in place and stays as it was
// until the first access unit fits in it. A regular file holds whole access units only: a write
// that fails part way (a full disk, a file size limit) is cut back off, and close removes a
// file the encoder made that holds none. An inherited descriptor is written as it is.
//
// An output that is not a regular file (a FIFO, a pipe, a socket, a device, named by a path or
// inherited as standard output or /dev/fd/N, in blocking mode or not) never holds the encoder
// for ever: open waits for a FIFO's reader for at most the write limit, and the access units are
// written through orv_stream_writer (util/stream_writer.h), which judges the reader by what it
// takes (a reader that takes a few bytes at a time takes something, though its pipe or socket has
// no room yet) under orv_stream_rules: a reader that takes nothing for the write limit fails the
// run with an ERROR line naming the output (the time the process spends stopped does not count).
// Once the stop flag is set, the access units encoded are written while the reader takes
// something; one not begun is left out once the reader takes nothing for the stop grace (1 s), and one
// begun, once it takes nothing for the write limit, is left part written: either way the writing
// ends quietly (see stopped()), and the reader holds the whole access units that frames_out()
// counts (and maybe part of the next). A reader that goes away once the stop has come (or as it
// comes: see set_stop_coming) ends the writing quietly too. Whenever the reader of a pipe or FIFO
// has gone, frames_out() counts the whole access units it took, not those that still waited for
// it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "NvVideoEncoder.h"
#include "stitcher/output_file.h"
#include "util/stream_writer.h"

class nv_video_enc {
 public:
  nv_video_enc();
  ~nv_video_enc();
  nv_video_enc(const nv_video_enc&) = delete;
  nv_video_enc& operator=(const nv_video_enc&) = delete;

  void set_resolution(uint32_t width, uint32_t height);
  void set_bitrate(uint32_t bitrate);  // bit/s
  // The output file; empty: the encoder writes nothing.
  void set_out_filename(std::string name);
  // Or the output as taken already (output_file::claim).
  void set_output(std::shared_ptr<output_file> output) { output_ = std::move(output); }
  // Before open: how long open may wait for the output's reader and a write for the reader to
  // take something; 15 s unless set.
  void set_write_limit(std::chrono::milliseconds limit) { write_limit_ = limit; }
  // Before open: once *stop is true, open gives up waiting for the output's reader, and the
  // writes follow the rules after a stop (see above).
  void set_stop_flag(const std::atomic<bool>* stop) { stop_ = stop; }
  // Before open: tells that a stop is on its way to the stop flag (a stop signal taken or sent).
  // A reader that goes away then ends the writing as the stop does; the flag is waited for.
  void set_stop_coming(std::function<bool()> coming) { stop_coming_ = std::move(coming); }
  // fmt "h264" or "h265"; 0 or -1.
  int open(std::string name, std::string fmt);
  // A free picture buffer; 0, -2 (none free yet) or -1.
  int dequeue_input_buff(NvBuffer*& buf, uint32_t retries);
  // Queues the buffer handed out last; a null buffer queues it as the empty end of stream.
  void queue_intput_buff(NvBuffer* buf);
  void send_eos();
  void close();
  // Stops the encoder on request: it fails its calls from now on.
  void abort();
  // The encoder failed by itself (a device failure or a failed write), not stopped on request.
  bool failed() const { return failed_; }
  // Open or a write gave up waiting for the output's reader, or the reader went away, after the
  // stop (see above): the writing ended as the stop asked, not as a failure.
  bool stopped() const { return stopped_; }
  // Access units written so far (all of them once close has returned).
  uint32_t frames_out() const { return frames_out_; }

 private:
  bool capture_plane_done(struct v4l2_buffer* v4l2_buf, NvBuffer* buffer, NvBuffer* shared);
  int write_video_frame(NvBuffer* buffer);
  // Opens the output file without waiting for ever (see above); false on failure or stop.
  bool open_output();
  // Writes [data, data + size) to the output; false after an ERROR line, or on stop.
  bool write_output(const uint8_t* data, size_t size);
  bool stop_requested() const { return stop_ && *stop_; }
  // The reader has gone (`err`) as the stop came (a terminal that hung up: the stop may still be
  // on its way, for up to the stop grace): waits for the stop flag, at most the write limit;
  // true once it is set.
  bool stopped_as_reader_left(int err);
  // Stops the encoder after a failure of its own.
  void fail_abort();
  static bool capture_plane_dq_cb(struct v4l2_buffer* v4l2_buf, NvBuffer* buffer,
                                  NvBuffer* shared, void* arg);

  NvVideoEncoder* encoder_ = nullptr;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t bitrate_ = 0;
  uint32_t fourcc_ = 0;
  std::string name_;
  std::shared_ptr<output_file> output_;  // null: nothing is written
  const char* out_name() const { return output_ ? output_->name().c_str() : ""; }
  int out_fd_ = -1;        // what the stream is written to
  bool own_fd_ = false;    // out_fd_ is the encoder's own (a FIFO or a device), not output_'s
  std::atomic<bool> abort_{true};
  std::atomic<bool> input_end_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stopped_{false};
  const std::atomic<bool>* stop_ = nullptr;
  std::function<bool()> stop_coming_;
  std::chrono::milliseconds write_limit_{15000};
  bool regular_ = false;   // the output is a regular file, written through output_
  // The writer of a stream output (not of a regular file), which judges its reader.
  std::unique_ptr<orv_stream_writer> writer_;
  bool told_slow_stop_ = false;  // said that a reader taking little holds the stop
  struct v4l2_buffer in_req_;
  struct v4l2_plane in_planes_[MAX_PLANES];
  uint32_t fresh_count_ = 0;
  bool closed_ = false;  // close() has run; the destructor does not run it again
  std::atomic<uint32_t> frames_out_{0};
  uint32_t frames_in_ = 0;
};
