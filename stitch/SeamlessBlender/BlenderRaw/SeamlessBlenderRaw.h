#pragma once
// CPU seamless blender for 16-bit RGGB Bayer frames: exactly one input element with the n raw
// lens frames (CV_16UC1) and exactly one output, a raw frame of the same format.
//
// Each lens frame is split into its green, red and blue planes (orv::TemplateBlenderRaw, hot
// pixels repaired). Flow and the top fixer see 8-bit guides, the green planes divided by 16
// (12-bit samples fill the guide's range, brighter ones saturate at 255); the maps warped by
// that flow serve all three planes, which the raw template blender blends one by one and
// re-mosaics into the output. Each call writes its time to the library log (INFO).
#include "SeamlessBlender/BlenderBase/SeamlessBlenderImpl.h"

namespace orv {

namespace seamless_raw {

// The 8-bit guide of a raw frame is its green plane times this (12-bit samples to 8 bits).
constexpr double kGuideScale = 1.0 / 16;

// Seconds from the tick count t to now.
inline double secondsSince(int64 t) {
  return static_cast<double>(cv::getTickCount() - t) / cv::getTickFrequency();
}

}  // namespace seamless_raw

class SeamlessBlenderRaw : public SeamlessBlenderImpl {
 public:
  SeamlessBlenderRaw() = default;
  ~SeamlessBlenderRaw() override = default;

  using SeamlessBlenderImpl::blendFrame;
  using SeamlessBlenderImpl::blendImage;
  void beforeInit() override;
  int blendImage(InputArrayList images, InputOutputArrayList outputs) override;
  // The video path: the same steps with the flow driver's per-pair state (the raw frames
  // themselves are no input for the 8-bit flow methods).
  int blendFrame(InputArrayList images, InputOutputArrayList outputs) override;

 private:
  int blendRaw(InputArrayList& images, InputOutputArrayList& outputs, int mode);
};

}  // namespace orv
