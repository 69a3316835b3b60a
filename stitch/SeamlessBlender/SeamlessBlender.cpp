/*
 * Builds the per-eye seamless blenders from a BLENDERTYPE through a local factory and owns them as
 * raw pointers. Every setting is forwarded to the live blenders through inner::forEachBlender.
 * Both blend calls go through render, which lets inner::runOnBlenders run the blenders one after
 * another or on threads. The stored compute capability makes that choice. The device probes are
 * static and touch no blender.
 */
#include "SeamlessBlender/SeamlessBlender.h"


#include "Cuda/SeamlessBlender/BlenderBGR/CudaSeamlessBlenderBGR.h"
#include "Cuda/SeamlessBlender/BlenderNV12/CudaSeamlessBlenderNV12.h"
#include "Cuda/SeamlessBlender/BlenderRaw/CudaSeamlessBlenderRaw.h"
#include "Cuda/SeamlessBlender/BlenderYUV420P/CudaSeamlessBlenderYUV420P.h"
#include "SeamlessBlender/BlenderBGR/SeamlessBlenderBGR.h"
#include "SeamlessBlender/BlenderNV12/SeamlessBlenderNV12.h"
#include "SeamlessBlender/BlenderRaw/SeamlessBlenderRaw.h"
#include "SeamlessBlender/BlenderYUV420P/SeamlessBlenderYUV420P.h"
#include "llog_message.h"

// Library log lines of the front end carry this source name.
#define SEAMLESS_FRONT_LLOG(level) ORV_LLOG_AT("SeamlessBlender/SeamlessBlender", level)

namespace orv {

namespace {

// Maps each listed BLENDERTYPE to a new blender owned by the caller (the front end deletes it in
// its destructor); any other value gives null.
SeamlessBlenderBase* createSeamlessBlender(BLENDERTYPE type) {
  switch (type) {
    case BGR: return new SeamlessBlenderBGR();
    case NV12: return new SeamlessBlenderNV12();
    case YUV420P: return new SeamlessBlenderYUV420P();
    case BGR_CUDA: return new CudaSeamlessBlenderBGR();
    case NV12_CUDA: return new CudaSeamlessBlenderNV12();
    case YUV420P_CUDA: return new CudaSeamlessBlenderYUV420P();
    case RAW: return new SeamlessBlenderRaw();
    case RAW_CUDA: return new CudaSeamlessBlenderRaw();
    default: return nullptr;
  }
}

}  // namespace

// count comes from the panorama type before any blender exists; the first null from the factory
// stops construction, so assignEyes runs only when every slot got a blender.
SeamlessBlender::SeamlessBlender(BLENDERTYPE type, PANOTYPE pano) : panoType(pano), blenderType(type) {
  count = inner::eyeCount(pano);
  for (int i = 0; i < count; ++i) {
    blenders[i] = createSeamlessBlender(type);
    if (!blenders[i]) {
      SEAMLESS_FRONT_LLOG(3) << "not support blender type";
      return;
    }
  }
  inner::assignEyes(blenders, pano);
}

// Null slots are harmless here, since delete on null does nothing.
SeamlessBlender::~SeamlessBlender() {
  for (int i = 0; i < count; ++i) {
    delete blenders[i];
    blenders[i] = nullptr;
  }
}

// Each setter hands its value to every live blender through forEach.
void SeamlessBlender::setSpeed(SPEED speed) {
  forEach([&](SeamlessBlenderBase& b) { b.setSpeed(speed); });
}
void SeamlessBlender::setMapSize(int width, int height) {
  forEach([&](SeamlessBlenderBase& b) { b.setMapSize(width, height); });
}
void SeamlessBlender::setTopFixer(bool on) {
  forEach([&](SeamlessBlenderBase& b) { b.setTopFixer(on); });
}
void SeamlessBlender::resetTopFixer() {
  forEach([&](SeamlessBlenderBase& b) { b.resetTopFixer(); });
}
void SeamlessBlender::setBlendAngle(float degrees) {
  forEach([&](SeamlessBlenderBase& b) { b.setBlendAngle(degrees); });
}
void SeamlessBlender::setColorAdjustment(bool on) {
  forEach([&](SeamlessBlenderBase& b) { b.setColorAdjustment(on); });
}
void SeamlessBlender::setSeamFinder(bool on) {
  forEach([&](SeamlessBlenderBase& b) { b.setSeamFinder(on); });
}
void SeamlessBlender::setTransformType(TRANSFORMTYPE type) {
  forEach([&](SeamlessBlenderBase& b) { b.setTransformType(type); });
}
void SeamlessBlender::setLogoImage(cv::InputArray logo) {
  forEach([&](SeamlessBlenderBase& b) { b.setLogoImage(logo); });
}
void SeamlessBlender::setRotation(cv::InputArray rotation) {
  forEach([&](SeamlessBlenderBase& b) { b.setRotation(rotation); });
}
void SeamlessBlender::setOptflowType(OPTFLOWTYPE type) {
  forEach([&](SeamlessBlenderBase& b) { b.setOptflowType(type); });
}
void SeamlessBlender::resetFrame() {
  forEach([&](SeamlessBlenderBase& b) { b.resetFrame(); });
}

// The value is also kept, because render uses it to choose threaded or sequential rendering.
void SeamlessBlender::setComputeCapability(const float& cc) {
  computeCapability = cc;
  forEach([&](SeamlessBlenderBase& b) { b.setComputeCapability(cc); });
}

// Reaches slots 0 and 1 directly, whatever count is, skipping empty slots.
void SeamlessBlender::setOpencl2Object(cv::InputArray object) {
  if (blenders[0]) blenders[0]->setOpencl2Object(object);
  if (blenders[1]) blenders[1]->setOpencl2Object(object);
}

// Per-blender init results are not collected; the front end reports 0.
int SeamlessBlender::init(const std::string& offset) {
  forEach([&](SeamlessBlenderBase& b) { b.init(offset); });
  return 0;
}

int SeamlessBlender::blendImage(std::vector<cv::_InputArray> images, std::vector<cv::_InputOutputArray> outputs) {
  return render(false, images, outputs);
}

int SeamlessBlender::blendFrame(std::vector<cv::_InputArray> images, std::vector<cv::_InputOutputArray> outputs) {
  return render(true, images, outputs);
}

// Each blender gets its own copy of the proxy lists through the lambda's by-value parameters,
// moved into its blend call; the blenders' return values are dropped. A capability of 3.0 or more
// selects one thread per blender, so each blender must only write its own part of the outputs.
int SeamlessBlender::render(bool video, std::vector<cv::_InputArray>& images,
                            std::vector<cv::_InputOutputArray>& outputs) {
  auto call = [video](SeamlessBlenderBase& b, InputArrayList in, InputOutputArrayList out) {
    if (video)
      b.blendFrame(std::move(in), std::move(out));
    else
      b.blendImage(std::move(in), std::move(out));
  };
  inner::runOnBlenders(blenders, count, computeCapability >= 3.0f,
                       [&](SeamlessBlenderBase& b) { call(b, images, outputs); });
  return 0;
}

// selectCudaDevice may leave a message in info; only a non-empty message goes to the INFO log.
bool SeamlessBlender::isCudaAvailable() {
  std::string info;
  const bool chosen = inner::selectCudaDevice(info);
  if (!info.empty()) SEAMLESS_FRONT_LLOG(1) << info;
  return chosen;
}

// Always false here, after an INFO line; the OpenCL 2 probe below behaves the same way.
bool SeamlessBlender::isOpenclAvailable() {
  SEAMLESS_FRONT_LLOG(1) << "not define __USE_OPENCL__";
  return false;
}

bool SeamlessBlender::isOpencl2Available() {
  SEAMLESS_FRONT_LLOG(1) << "not define__USE_OPENCL2__";
  return false;
}

}  // namespace orv
