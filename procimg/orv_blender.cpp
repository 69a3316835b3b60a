/*
 * Builds exactly one front end, seamless or template, in the constructor and sends every later
 * call to whichever pointer is non-null. The settings calls first turn plain arguments into
 * library types, such as a 3×3 float matrix or a BGR image uploaded to the GPU. Each of the three
 * blend entry points turns its inputs into lists of GPU matrices: plane by plane for YUV 4:2:0, or
 * one matrix per image for host input. It then hands them to do_blender, which picks the frame or
 * image path and turns every failure into -1. The EGL path registers and maps each image with the
 * CUDA driver, runs the mapped-frame blend and unregisters everything on every exit.
 */
#include "procimg/orv_blender.h"

#include <cstring>

#include <opencv2/imgproc.hpp>

#include "OrvAssert.h"
#include "SeamlessBlender/SeamlessBlender.h"
#include "TemplateBlender/TemplateBlender.h"
#include "orv_gpu.h"
#include "procimg/orv_clock.h"
#include "util/orvlog.h"

using orv::BLENDERTYPE;

orv_blender::orv_blender(uint32_t mode, uint32_t pano, orv::BLENDERTYPE fmt) : mode_(mode), blend_fmt_(fmt) {
  const orv::PANOTYPE type = pano == 1 ? orv::STEREO_EYE1_TOP : pano == 2 ? orv::STEREO_EYE2_TOP : orv::MONO;
  ORV_ASSERT(fmt == BLENDERTYPE::YUV420P_CUDA || fmt == BLENDERTYPE::RAW_CUDA || fmt == BLENDERTYPE::BGR_CUDA);
  // Only one front end is built and the other pointer stays null; every later call tests the
  // pointers rather than mode_ to reach it.
  if (mode_ == 1) {
    seamless_ = new orv::SeamlessBlender(fmt, type);
    seamless_->setComputeCapability(5.0f);
  } else {
    template_ = new orv::TemplateBlender(fmt, type);
    template_->setComputeCapability(5.0f);
  }
}

orv_blender::~orv_blender() {
  // Deleting a null pointer does nothing, so both pointers can be deleted whichever mode was
  // chosen.
  delete seamless_;
  seamless_ = nullptr;
  delete template_;
  template_ = nullptr;
}

void orv_blender::set_map_type(uint32_t type) {
  // Both front ends take a transform type, so it goes to whichever one exists.
  const orv::TRANSFORMTYPE t = type == 1 ? orv::CUBE : orv::SPHERE;
  if (seamless_) seamless_->setTransformType(t);
  if (template_) template_->setTransformType(t);
}

void orv_blender::set_speed(orv::SPEED speed) {
  // Only the seamless front end has a speed setting; in template mode the call only logs.
  if (seamless_)
    seamless_->setSpeed(speed);
  else
    ORV_LOG_ERROR("templete blender not support set speed");
}

void orv_blender::set_optflow_type(orv::OPTFLOWTYPE type) {
  if (seamless_)
    seamless_->setOptflowType(type);
  else
    ORV_LOG_ERROR("templete blender not support set optical flow type");
}

void orv_blender::set_rotation(double* r) {
  cv::Mat_<float> m(3, 3);
  // Index i fills row i / 3, column i % 3, so r is read row-major: r[5] lands in row 1, column 2.
  for (int i = 0; i < 9; ++i) m(i / 3, i % 3) = static_cast<float>(r[i]);
  orv::gpu::GpuMat g;
  // The matrix is uploaded once, and that same GPU matrix is passed to whichever front end exists.
  g.upload(m);
  if (seamless_) seamless_->setRotation(g);
  if (template_) template_->setRotation(g);
}

void orv_blender::set_logo_img(int kind, int width, int height, unsigned char* pixels) {
  cv::Mat bgr;
  if (kind == 1) {
    // This wraps the caller's buffer only as the conversion source; cvtColor writes the BGR result
    // into the empty matrix bgr, so these pixels stay as they were.
    cv::Mat rgba(height, width, CV_8UC4, pixels);
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
  } else {
    bgr = cv::Mat(height, width, CV_8UC3, pixels);
    cv::cvtColor(bgr, bgr, cv::COLOR_RGB2BGR);  // in place: the caller's pixels become BGR
  }
  orv::gpu::GpuMat g;
  g.upload(bgr);
  if (seamless_) seamless_->setLogoImage(g);
  if (template_) template_->setLogoImage(g);
}

int orv_blender::setup(const std::string& offset) {
  // The constructor leaves exactly one pointer set, so template_ is used exactly when seamless_ is
  // null. Any negative init result becomes -1, anything else becomes 0.
  const int ret = seamless_ ? seamless_->init(offset) : template_->init(offset);
  if (ret < 0) {
    ORV_LOG_ERROR("blender init fail:%d", ret);
    return -1;
  }
  return 0;
}

namespace {

// Unregisters the resources registered so far in one EGL-image blend.
void unregister_all(std::vector<CUgraphicsResource>& resources) {
  for (CUgraphicsResource r : resources)
    if (cuGraphicsUnregisterResource(r) != CUDA_SUCCESS) ORV_LOG_ERROR("cuGraphicsUnregisterResource fail");
  resources.clear();
}

}  // namespace

int orv_blender::blend(const std::vector<void*>& images, void*& out, bool video) {
  // A null cudaFree makes the CUDA runtime set up its context before the driver-level EGL calls
  // below use it.
  cudaFree(nullptr);
  ORV_ASSERT(blend_fmt_ == BLENDERTYPE::YUV420P_CUDA);
  // Each resource is pushed right after it is registered, before it is mapped. Every early return
  // therefore unregisters exactly the ones registered so far, including one whose mapping just
  // failed.
  std::vector<CUgraphicsResource> resources;
  // One mapped frame per input image, filled by index.
  std::vector<CUeglFrame_st> frames(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    CUgraphicsResource resource = nullptr;
    if (cuGraphicsEGLRegisterImage(&resource, images[i], 0) != CUDA_SUCCESS) {
      ORV_LOG_ERROR("cuGraphicsEGLRegisterImage i:%d fail", static_cast<int>(i));
      unregister_all(resources);
      return -1;
    }
    resources.push_back(resource);
    if (cuGraphicsResourceGetMappedEglFrame(&frames[i], resource, 0, 0) != CUDA_SUCCESS) {
      ORV_LOG_ERROR("cuGraphicsResourceGetMappedEglFrame fail");
      unregister_all(resources);
      return -1;
    }
  }
  CUeglFrame_st out_frame;
  std::memset(&out_frame, 0, sizeof(out_frame));
  CUgraphicsResource out_resource = nullptr;
  if (cuGraphicsEGLRegisterImage(&out_resource, out, 0) != CUDA_SUCCESS) {
    ORV_LOG_ERROR("cuGraphicsEGLRegisterImage fail");
    unregister_all(resources);
    return -1;
  }
  // The output resource joins the same list, so the final unregister and every error path release
  // it along with the inputs.
  resources.push_back(out_resource);
  if (cuGraphicsResourceGetMappedEglFrame(&out_frame, out_resource, 0, 0) != CUDA_SUCCESS) {
    ORV_LOG_ERROR("cuGraphicsResourceGetMappedEglFrame fail");
    unregister_all(resources);
    return -1;
  }
  // Waits for all work in the context to finish before the blend reads the mapped frames.
  if (cuCtxSynchronize() != CUDA_SUCCESS) {
    ORV_LOG_ERROR("cuCtxSynchronize fail");
    unregister_all(resources);
    return -1;
  }
  // A failed blend has written its own line; it fails the call, so that the caller does not
  // pass on a picture that was never rendered.
  const int blended = blend(frames, out_frame, video);
  // This second wait lets the blend's GPU work finish before the images are unregistered. If it
  // fails, the blend result is dropped and -1 is returned.
  if (cuCtxSynchronize() != CUDA_SUCCESS) {
    ORV_LOG_ERROR("cuCtxSynchronize fail");
    unregister_all(resources);
    return -1;
  }
  unregister_all(resources);
  // A nonzero blend result still becomes -1 here, after the cleanup above.
  return blended == 0 ? 0 : -1;
}

int orv_blender::blend(std::vector<CUeglFrame_st>& frames, CUeglFrame_st& out, bool video) {
  using orv::gpu::GpuMat;
  std::vector<GpuMat> ys, us, vs;
  for (CUeglFrame_st& f : frames) {
    const int w = static_cast<int>(f.width), h = static_cast<int>(f.height);
    // Each frame gives three planes: Y at full size with the frame's pitch, and U and V at half
    // width and height with half the pitch. For example, 3840×1920 with pitch 4096 gives 1920×960
    // chroma planes with step 2048.
    ys.emplace_back(h, w, CV_8UC1, f.frame.pPitch[0], f.pitch);
    us.emplace_back(h / 2, w / 2, CV_8UC1, f.frame.pPitch[1], f.pitch / 2);
    vs.emplace_back(h / 2, w / 2, CV_8UC1, f.frame.pPitch[2], f.pitch / 2);
  }
  // The blender gets three lists: all Y planes, then all U planes, then all V planes, each in the
  // frames' order.
  std::vector<cv::_InputArray> in{orv::gpu_array::input(ys), orv::gpu_array::input(us),
                                  orv::gpu_array::input(vs)};
  size_t chroma_step = out.pitch / 2;
  // Output chroma rows start on 256-byte steps. Pitch 1920 gives 960, and since 960 % 256 = 192 it
  // is rounded up to (3 + 1) × 256 = 1024. Pitch 4096 gives 2048, which is already a multiple and
  // is kept. Input chroma uses plain half pitch.
  if (chroma_step % 256 != 0) chroma_step = (chroma_step / 256 + 1) * 256;
  const int w = static_cast<int>(out.width), h = static_cast<int>(out.height);
  GpuMat oy(h, w, CV_8UC1, out.frame.pPitch[0], out.pitch);
  GpuMat ou(h / 2, w / 2, CV_8UC1, out.frame.pPitch[1], chroma_step);
  GpuMat ov(h / 2, w / 2, CV_8UC1, out.frame.pPitch[2], chroma_step);
  std::vector<cv::_InputOutputArray> outs{orv::gpu_array::inputOutput(oy), orv::gpu_array::inputOutput(ou),
                                          orv::gpu_array::inputOutput(ov)};
  return do_blender(in, outs, video);
}

int orv_blender::blend(const std::vector<orv_img_frame>& inputs, orv_img_frame& out) {
  int type = 0, bytes = 0;
  // Bytes per pixel follow the element type: 3 for CV_8UC3 and 2 for CV_16UC1. YUV420P_CUDA has no
  // host form here and stops at the assertion.
  if (blend_fmt_ == BLENDERTYPE::BGR_CUDA) {
    type = CV_8UC3;
    bytes = 3;
  } else if (blend_fmt_ == BLENDERTYPE::RAW_CUDA) {
    type = CV_16UC1;
    bytes = 2;
  } else {
    ORV_ASSERT(false);
  }
  std::vector<orv::gpu::GpuMat> images(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const orv_img_frame& f = inputs[i];
    // Each buffer must hold at least width × height × bytes, because the host matrix below is
    // built over it with packed rows. For example, a 1920×1080 BGR frame needs 6220800 bytes.
    ORV_ASSERT(f.buff && f.buff->size() >= static_cast<uint64_t>(f.width) * f.height * bytes);
    images[i].upload(cv::Mat(static_cast<int>(f.height), static_cast<int>(f.width), type, f.buff->data()));
  }
  std::vector<cv::_InputArray> in{orv::gpu_array::input(images)};
  orv::gpu::GpuMat pano(static_cast<int>(out.height), static_cast<int>(out.width), type);
  std::vector<cv::_InputOutputArray> outs{orv::gpu_array::inputOutput(pano)};
  const int ret = do_blender(in, outs, false);
  // On failure, out is left as it was, buffer included.
  if (ret != 0) return ret;
  cv::Mat host;
  pano.download(host);
  // A fresh buffer replaces whatever out held; other holders of the old buffer keep it unchanged.
  out.buff = std::make_shared<orvbuff>(out.width * out.height * bytes);
  // Rows are copied one by one through the downloaded matrix's own row pointers, so out.buff ends
  // up with packed rows of width × bytes whatever the host matrix's row step is.
  for (int r = 0; r < host.rows; ++r)
    std::memcpy(out.buff->data() + static_cast<size_t>(r) * out.width * bytes, host.ptr(r),
                static_cast<size_t>(out.width) * bytes);
  return 0;
}

int orv_blender::do_blender(const std::vector<cv::_InputArray>& in, std::vector<cv::_InputOutputArray>& out,
                            bool video) {
  orv_clock clock;
  int ret = -1;
  try {
    if (seamless_)
      ret = video ? seamless_->blendFrame(in, out) : seamless_->blendImage(in, out);
    else
      ret = template_->blendImage(in, out);
  } catch (const cv::Exception& e) {
    // An OpenCV exception becomes a negative result, its own code when that is negative and -1
    // otherwise, so the check below logs and fails it.
    ret = e.code < 0 ? e.code : -1;  // a failed blend: its code goes into the one failure line
  }
  // Zero and positive front-end results both count as success and become 0, and the time is logged
  // only then.
  if (ret < 0) {
    ORV_LOG_ERROR("blend fail:%d", ret);
    return -1;
  }
  ORV_LOG_INFO("blend time:%lf", clock.elapse());
  return 0;
}
