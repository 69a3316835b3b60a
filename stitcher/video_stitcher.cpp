#include "stitcher/video_stitcher.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "nvbuf_utils.h"
#include "util/orvlog.h"

const char* const video_stitcher::kOffset =
    "6_1280.000_1280.000_720.000_0.000_-0.000_-0.000_2560_1440_12_1280.000_1280.000_720.000_60.000_-0.000_"
    "-0.000_2560_1440_12_1280.000_1280.000_720.000_60.000_-180.000_-180.000_2560_1440_12_1280.000_1280.000_"
    "720.000_-0.000_-180.000_-180.000_2560_1440_12_1280.000_1280.000_720.000_-60.000_-180.000_-180.000_2560_"
    "1440_12_1280.000_1280.000_720.000_-60.000_-0.000_-0.000_2560_1440_12_7";

video_stitcher::video_stitcher() = default;

video_stitcher::~video_stitcher() {
  ORV_LOG_INFO("join stitch ------");
  for (std::thread& t : dec_threads_)
    if (t.joinable()) t.join();
  if (enc_thread_.joinable()) enc_thread_.join();
  if (display_) {
    eglTerminate(display_);
    display_ = nullptr;
  }
  demuxers_.clear();
  decoders_.clear();
  encoder_.reset();
  ORV_LOG_INFO("video_stitcher destroy");
}

int video_stitcher::open(std::vector<std::string> urls, std::string out, uint32_t width, uint32_t height,
                         uint32_t bitrate) {
  display_ = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (!display_) {
    ORV_LOG_ERROR("eglGetDisplay error");
    return -1;
  }
  if (!eglInitialize(display_, nullptr, nullptr)) {
    ORV_LOG_ERROR("eglInitialize error");
    return -1;
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    auto demux = std::make_shared<orv_demux>();
    int ret = demux->open(urls[i].c_str(), true, nullptr);
    if (ret != 0) {
      ORV_LOG_ERROR("demux open error");
      return ret;
    }
    orv_demux_param param;
    std::memset(&param, 0, sizeof(param));
    demux->get_param(param);
    demuxers_.push_back(demux);
    auto dec = std::make_shared<nv_video_dec>();
    ret = dec->open("dec" + std::to_string(i), "h264");
    if (ret != 0) {
      ORV_LOG_ERROR("decode open fail");
      return ret;
    }
    decoders_.push_back(dec);
  }
  encoder_ = std::make_shared<nv_video_enc>();
  encoder_->set_resolution(width, height);
  // Mbit/s to bit/s; a rate beyond what 32 bits hold is capped.
  const uint64_t bps = static_cast<uint64_t>(bitrate) * 1000000u;
  encoder_->set_bitrate(static_cast<uint32_t>(std::min<uint64_t>(bps, std::numeric_limits<uint32_t>::max())));
  encoder_->set_out_filename(out);
  int ret = encoder_->open("enc", "h264");
  if (ret != 0) {
    ORV_LOG_ERROR("enc open fail");
    return ret;
  }
  blender_ = std::make_shared<orv_blender>(1, 0, orv::YUV420P_CUDA);
  blender_->set_map_type(0);
  blender_->set_speed(orv::FAST);
  blender_->set_optflow_type(orv::OPTFLOWTYPE_DIS);
  blender_->setup(kOffset);
  for (size_t i = 0; i < decoders_.size(); ++i)
    dec_threads_.emplace_back(&video_stitcher::dec_task, this, static_cast<int>(i));
  enc_thread_ = std::thread(&video_stitcher::enc_task, this);
  return 0;
}

void video_stitcher::dec_task(int index) {
  nv_video_dec& dec = *decoders_[index];
  while (!stop_) {
    NvBuffer* buf = nullptr;
    const int ret = dec.dequeue_input_buff(buf, 20);
    if (ret == -2) continue;
    if (ret != 0) break;
    const bool ok = read_frame(buf, index) == 0;
    if (!ok) buf->planes[0].bytesused = 0;
    dec.queue_input_buff(buf);
    if (!ok) break;
  }
  ORV_LOG_INFO("dec:%d task exit", index);
}

int video_stitcher::read_frame(NvBuffer* buf, int index) {
  std::shared_ptr<orv_demux_frame> frame;
  for (;;) {
    if (demuxers_[index]->get_next_frame(frame) != 0) {
      ORV_LOG_INFO("demux:%d eos", index);
      return -1;
    }
    if (frame->type == orv_demux_frame::TYPE_VIDEO) break;
  }
  NvBuffer::NvBufferPlane& plane = buf->planes[0];
  if (frame->length > plane.length) {
    // A frame that does not fit the decoder's input buffer ends the recording.
    ORV_LOG_ERROR("demux:%d frame of %u bytes exceeds input buffer of %u", index, frame->length, plane.length);
    return -1;
  }
  std::memcpy(plane.data, frame->data, frame->length);
  plane.bytesused = frame->length;
  return 0;
}

void video_stitcher::enc_task() {
  std::vector<NvBuffer*> pictures;
  while (!stop_) {
    pictures.clear();
    bool eos = false;
    for (auto& dec : decoders_) {
      NvBuffer* b = nullptr;
      if (dec->dequeue_output_buff(b, 0) != 0) break;
      if (b->planes[0].bytesused == 0) {
        eos = true;
        break;
      }
      pictures.push_back(b);
    }
    if (eos || pictures.size() < decoders_.size()) break;
    NvBuffer* e = nullptr;
    if (encoder_->dequeue_input_buff(e, 0) != 0) break;
    for (uint32_t p = 0; p < e->n_planes; ++p)
      e->planes[p].bytesused = e->planes[p].fmt.stride * e->planes[p].fmt.height;
    if (frame_stitching(pictures, e) != 0) break;
    for (size_t j = 0; j < decoders_.size(); ++j) decoders_[j]->queue_output_buff(pictures[j]);
    encoder_->queue_intput_buff(e);
  }
  encoder_->send_eos();
  stop_feeding();
  ORV_LOG_INFO("enc task exit");
}

void video_stitcher::stop_feeding() {
  stop_ = true;
  for (auto& dec : decoders_) dec->abort();
}

int video_stitcher::frame_stitching(std::vector<NvBuffer*>& inputs, NvBuffer* out) {
  std::vector<void*> images;
  auto destroy_all = [&](void* out_image) {
    for (void* image : images) NvDestroyEGLImage(display_, image);
    if (out_image) NvDestroyEGLImage(display_, out_image);
  };
  for (NvBuffer* in : inputs) {
    EGLImageKHR image = NvEGLImageFromFd(display_, in->planes[0].fd);
    if (!image) {
      ORV_LOG_ERROR("NvEGLImageFromFd fail");
      destroy_all(nullptr);
      return -1;
    }
    images.push_back(image);
  }
  void* out_image = NvEGLImageFromFd(display_, out->planes[0].fd);
  if (!out_image) {
    ORV_LOG_ERROR("NvEGLImageFromFd fail");
    destroy_all(nullptr);
    return -1;
  }
  const int ret = blender_->blend(images, out_image, true);
  destroy_all(out_image);
  return ret;
}
