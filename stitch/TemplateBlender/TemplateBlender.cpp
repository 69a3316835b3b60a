/*
 * Creates one blender per eye of the requested type, with the count from eyeCount, and owns them
 * through new and delete. Settings go to each blender through forEachBlender, except rotation and
 * the OpenCL object, which go to both slots directly. blendImage hands the same inputs and outputs
 * to runOnBlenders, which runs the blenders in turn or on threads depending on the stored compute
 * capability.
 */
#include "TemplateBlender/TemplateBlender.h"

#include "Cuda/TemplateBlender/BlenderBGR/CudaTemplateBlenderBGR.h"
#include "Cuda/TemplateBlender/BlenderNV12/CudaTemplateBlenderNV12.h"
#include "Cuda/TemplateBlender/BlenderRaw/CudaTemplateBlenderRaw.h"
#include "Cuda/TemplateBlender/BlenderYUV420P/CudaTemplateBlenderYUV420P.h"
#include "TemplateBlender/BlenderBGR/TemplateBlenderBGR.h"
#include "TemplateBlender/BlenderNV12/TemplateBlenderNV12.h"
#include "TemplateBlender/BlenderRaw/TemplateBlenderRaw.h"
#include "TemplateBlender/BlenderYUV420P/TemplateBlenderYUV420P.h"
#include "llog_message.h"

// Library log lines of the front end carry this source name.
#define TEMPLATE_FRONT_LLOG(level) ORV_LLOG_AT("TemplateBlender/TemplateBlender", level)

namespace orv {

namespace {

// Returns a new blender owned by the caller, or null for a type without a case.
TemplateBlenderBase* createTemplateBlender(BLENDERTYPE type) {
  switch (type) {
    case BGR: return new TemplateBlenderBGR();
    case BGR_CUDA: return new CudaTemplateBlenderBGR();
    case NV12: return new TemplateBlenderNV12();
    case NV12_CUDA: return new CudaTemplateBlenderNV12();
    case YUV420P: return new TemplateBlenderYUV420P();
    case YUV420P_CUDA: return new CudaTemplateBlenderYUV420P();
    case RAW: return new TemplateBlenderRaw();
    case RAW_CUDA: return new CudaTemplateBlenderRaw();
    default: return nullptr;
  }
}

}  // namespace

TemplateBlender::TemplateBlender(BLENDERTYPE type, PANOTYPE pano) : panoType(pano), blenderType(type) {
  // count is set before any creation, so the destructor visits every slot that could hold a
  // blender. Every slot gets the same type, so a failure happens at slot 0 and every slot stays
  // null.
  count = inner::eyeCount(pano);
  for (int i = 0; i < count; ++i) {
    blenders[i] = createTemplateBlender(type);
    if (!blenders[i]) {
      TEMPLATE_FRONT_LLOG(3) << "not support blender type";
      // Returning here skips assignEyes.
      return;
    }
  }
  inner::assignEyes(blenders, pano);
}

TemplateBlender::~TemplateBlender() {
  for (int i = 0; i < count; ++i) {
    // delete on a null slot does nothing, so slots never filled are harmless.
    delete blenders[i];
    blenders[i] = nullptr;
  }
}

void TemplateBlender::setLogoImage(cv::InputArray logo) {
  forEach([&](TemplateBlenderBase& b) { b.setLogoImage(logo); });
}

void TemplateBlender::setTransformType(TRANSFORMTYPE type) {
  forEach([&](TemplateBlenderBase& b) { b.setTransformType(type); });
}

void TemplateBlender::setAlpha(cv::InputArray alphas) {
  forEach([&](TemplateBlenderBase& b) { b.setAlpha(alphas); });
}

void TemplateBlender::setBlendAngle(float degrees) {
  forEach([&](TemplateBlenderBase& b) { b.setBlendAngle(degrees); });
}

void TemplateBlender::setSeamCut(bool on) {
  forEach([&](TemplateBlenderBase& b) { b.setSeamCut(on); });
}

void TemplateBlender::setMapSize(int width, int height) {
  forEach([&](TemplateBlenderBase& b) { b.setMapSize(width, height); });
}

void TemplateBlender::setComputeCapability(const float& cc) {
  // Stored for blendImage's choice between sequential and threaded rendering. Until this is called
  // the default 5.0 selects threads.
  computeCapability = cc;
  forEach([&](TemplateBlenderBase& b) { b.setComputeCapability(cc); });
}

void TemplateBlender::setRotation(cv::InputArray rotation) {
  // Sent to both slots regardless of count, skipping null ones.
  if (blenders[0]) blenders[0]->setRotation(rotation);
  if (blenders[1]) blenders[1]->setRotation(rotation);
}

void TemplateBlender::setOpencl2Object(cv::InputArray object) {
  if (blenders[0]) blenders[0]->setOpencl2Object(object);
  if (blenders[1]) blenders[1]->setOpencl2Object(object);
}

int TemplateBlender::init(const std::string& offset) {
  forEach([&](TemplateBlenderBase& b) { b.init(offset); });
  // Returns 1 whatever the blenders' init does.
  return 1;
}

int TemplateBlender::blendImage(std::vector<cv::_InputArray> images,
                                std::vector<cv::_InputOutputArray> outputs) {
  // Every blender receives all images and outputs and writes its own part.
  inner::runOnBlenders(blenders, count, computeCapability >= 3.0f,
                       [&](TemplateBlenderBase& b) { b.blendImage(images, outputs); });
  return 1;
}

bool TemplateBlender::isCudaAvailable() {
  std::string info;
  const bool chosen = inner::selectCudaDevice(info);
  // The selection message is logged only when there is one.
  if (!info.empty()) TEMPLATE_FRONT_LLOG(1) << info;
  return chosen;
}

bool TemplateBlender::isOpenclAvailable() {
  TEMPLATE_FRONT_LLOG(1) << "not define __USE_OPENCL__ ";
  return false;
}

bool TemplateBlender::isOpencl2Available() {
  TEMPLATE_FRONT_LLOG(1) << "not define__USE_OPENCL2__";
  return false;
}

}  // namespace orv
