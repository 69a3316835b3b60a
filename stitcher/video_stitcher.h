#pragma once

// The stitching pipeline of `stitcher`: six recordings are demultiplexed and decoded on the
// hardware decoders, each set of six decoded frames is stitched on the GPU straight into an
// encoder buffer, and the panoramas are encoded into the output file.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EGL/egl.h"
#include "NvBuffer.h"
#include "media/orvdemux.h"
#include "procimg/orv_blender.h"
#include "stitcher/nv_video_dec.h"
#include "stitcher/nv_video_enc.h"

class video_stitcher {
 public:
  // The calibration of the built-in six-lens rig.
  static const char* const kOffset;

  video_stitcher();
  ~video_stitcher();
  video_stitcher(const video_stitcher&) = delete;
  video_stitcher& operator=(const video_stitcher&) = delete;

  // Opens the inputs, the decoders, the encoder (bitrate in Mbit/s) and the blender, then
  // starts the worker threads. 0, or the failing component's non-zero code.
  int open(std::vector<std::string> urls, std::string out, uint32_t width, uint32_t height, uint32_t bitrate);

  void dec_task(int index);
  void enc_task();
  int read_frame(NvBuffer* buf, int index);
  int frame_stitching(std::vector<NvBuffer*>& inputs, NvBuffer* out);

 private:
  // Ends the feeding side once the stitch loop is over: sets the stop flag and aborts the
  // decoders, whose waiting calls then fail, so that every decode thread ends.
  void stop_feeding();

  EGLDisplay display_ = nullptr;
  std::vector<std::shared_ptr<orv_demux>> demuxers_;
  std::vector<std::shared_ptr<nv_video_dec>> decoders_;
  std::shared_ptr<nv_video_enc> encoder_;
  std::shared_ptr<orv_blender> blender_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> dec_threads_;  // one per decoder
  std::thread enc_thread_;
};
