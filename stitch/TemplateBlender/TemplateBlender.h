#pragma once

// The template blender front end: one template blender for a mono panorama, or one per eye for
// a stereo pair stacked top and bottom in one output frame, of the pixel format and device
// chosen by BLENDERTYPE. Settings reach every blender; a frame set is rendered by each blender
// in turn (compute capability below 3.0) or by one thread per blender.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "EyeBlenders.h"
#include "TemplateBlender/BlenderBase/BlenderTypes.h"
#include "TemplateBlender/BlenderBase/TemplateBlenderBase.h"

namespace orv {

class TemplateBlender {
 public:
  // An unsupported type writes the ERROR line "not support blender type" to the library log
  // and leaves the front end without blenders: every call below then does nothing.
  TemplateBlender(BLENDERTYPE type, PANOTYPE pano);
  ~TemplateBlender();
  TemplateBlender(const TemplateBlender&) = delete;
  TemplateBlender& operator=(const TemplateBlender&) = delete;

  void setLogoImage(cv::InputArray logo);
  void setTransformType(TRANSFORMTYPE type);
  void setAlpha(cv::InputArray alphas);
  void setBlendAngle(float degrees);
  void setSeamCut(bool on);
  void setMapSize(int width, int height);
  void setComputeCapability(const float& cc);
  void setRotation(cv::InputArray rotation);
  void setOpencl2Object(cv::InputArray object);

  // Builds every blender's maps and masks. Returns 1.
  int init(const std::string& offset);

  // Renders one frame set; each blender writes its own part of the outputs. An exception of a
  // blender reaches the caller (in threaded rendering after every blender has finished).
  // Returns 1.
  int blendImage(std::vector<cv::_InputArray> images, std::vector<cv::_InputOutputArray> outputs);

  static bool isCudaAvailable();
  static bool isOpenclAvailable();
  static bool isOpencl2Available();

  // The blender in slot 0 or 1, or null (for tests and inspection).
  TemplateBlenderBase* blender(int slot) const { return slot >= 0 && slot < 2 ? blenders[slot] : nullptr; }
  int blenderCount() const { return count; }

 private:
  template <typename F>
  void forEach(F&& f) {
    inner::forEachBlender(blenders, count, f);
  }

  TemplateBlenderBase* blenders[2] = {nullptr, nullptr};
  PANOTYPE panoType;
  BLENDERTYPE blenderType;
  int count = 1;
  float computeCapability = 5.0f;
};

}  // namespace orv
