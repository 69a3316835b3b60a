#pragma once

// The blender facade: the application's one door into the stitching library. It owns a template
// or seamless front end, maps the panorama number to a layout, forwards settings and blends one
// frame set given as EGL images, as frames mapped into CUDA, or as host images.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "OpticalFlow/OpticalFlow.h"
#include "SeamlessBlender/BlenderBase/SeamlessBlenderBase.h"
#include "TemplateBlender/BlenderBase/BlenderTypes.h"
#include "cudaEGL.h"
#include "procimg/orvbuff.h"

namespace orv {
class SeamlessBlender;
class TemplateBlender;
}

// A host image: rows packed one after the other.
struct orv_img_frame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<orvbuff> buff;
};

class orv_blender {
 public:
  // mode 1: seamless blending; any other value: template blending. pano 1: stereo pair with
  // eye 1 on top, 2: eye 2 on top, anything else: mono. fmt must be YUV420P_CUDA, RAW_CUDA or
  // BGR_CUDA.
  orv_blender(uint32_t mode, uint32_t pano, orv::BLENDERTYPE fmt);
  ~orv_blender();
  orv_blender(const orv_blender&) = delete;
  orv_blender& operator=(const orv_blender&) = delete;

  void set_map_type(uint32_t type);  // 1: cube map, anything else: equirectangular
  void set_speed(orv::SPEED speed);
  void set_optflow_type(orv::OPTFLOWTYPE type);
  void set_rotation(double* r);  // nine values, row after row
  // kind 1: RGBA pixels; anything else: RGB pixels, turned into BGR in place.
  void set_logo_img(int kind, int width, int height, unsigned char* pixels);

  int setup(const std::string& offset);  // 0, or -1 when the front end's init failed

  // EGL images over planar YUV 4:2:0 hardware buffers; 0, or -1 on a CUDA interop failure or
  // a failed blend.
  int blend(const std::vector<void*>& images, void*& out, bool video);
  // Frames already mapped into CUDA (planar YUV 4:2:0); 0 or -1.
  int blend(std::vector<CUeglFrame_st>& frames, CUeglFrame_st& out, bool video);
  // Host images (BGR_CUDA: 3 bytes per pixel, RAW_CUDA: 2); 0 or -1. The output's buffer is
  // replaced by a new one holding the panorama.
  int blend(const std::vector<orv_img_frame>& inputs, orv_img_frame& out);

 private:
  int do_blender(const std::vector<cv::_InputArray>& in, std::vector<cv::_InputOutputArray>& out, bool video);

  uint32_t mode_;
  orv::BLENDERTYPE blend_fmt_;
  orv::SeamlessBlender* seamless_ = nullptr;  // mode 1
  orv::TemplateBlender* template_ = nullptr;  // any other mode
};
