#pragma once

// The seamless blender front end: one seamless blender for a mono panorama, or one per eye for
// a stereo pair stacked top and bottom in one output frame, of the pixel format and device
// chosen by BLENDERTYPE. Settings reach every blender; a frame set is rendered by each blender
// in turn (compute capability below 3.0) or by one thread per blender, whose first failure (in
// slot order) is relayed to the caller after all threads are joined.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "SeamlessBlender/BlenderBase/SeamlessBlenderBase.h"
#include "EyeBlenders.h"
#include "TemplateBlender/BlenderBase/BlenderTypes.h"

namespace orv {

class SeamlessBlender {
 public:
  // An unsupported type writes the ERROR line "not support blender type" to the library log
  // and leaves the front end without blenders: every call below then does nothing.
  SeamlessBlender(BLENDERTYPE type, PANOTYPE pano);
  ~SeamlessBlender();
  SeamlessBlender(const SeamlessBlender&) = delete;
  SeamlessBlender& operator=(const SeamlessBlender&) = delete;

  void setSpeed(SPEED speed);
  void setMapSize(int width, int height);
  void setTopFixer(bool on);
  void resetTopFixer();
  void setBlendAngle(float degrees);
  void setColorAdjustment(bool on);
  void setSeamFinder(bool on);
  void setTransformType(TRANSFORMTYPE type);
  void setLogoImage(cv::InputArray logo);
  void setRotation(cv::InputArray rotation);
  void setOptflowType(OPTFLOWTYPE type);
  void resetFrame();
  void setComputeCapability(const float& cc);
  void setOpencl2Object(cv::InputArray object);

  // Builds every blender's maps from the offset string. Returns 0.
  int init(const std::string& offset);

  // One frame set (blendImage) or the next frame of a video (blendFrame); each blender writes
  // its own part of the outputs. Return 0.
  int blendImage(std::vector<cv::_InputArray> images, std::vector<cv::_InputOutputArray> outputs);
  int blendFrame(std::vector<cv::_InputArray> images, std::vector<cv::_InputOutputArray> outputs);

  static bool isCudaAvailable();
  static bool isOpenclAvailable();
  static bool isOpencl2Available();

  // The blender in slot 0 or 1, or null (for tests and inspection).
  SeamlessBlenderBase* blender(int slot) const { return slot >= 0 && slot < 2 ? blenders[slot] : nullptr; }
  int blenderCount() const { return count; }

 private:
  template <typename F>
  void forEach(F&& f) {
    inner::forEachBlender(blenders, count, f);
  }
  int render(bool video, std::vector<cv::_InputArray>& images, std::vector<cv::_InputOutputArray>& outputs);

  SeamlessBlenderBase* blenders[2] = {nullptr, nullptr};
  PANOTYPE panoType;
  BLENDERTYPE blenderType;
  int count = 1;
  float computeCapability = 5.0f;
};

}  // namespace orv
