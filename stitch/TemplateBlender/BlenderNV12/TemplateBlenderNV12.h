#pragma once
// CPU template blender for NV12: planes Y (full size) and interleaved UV (two channels, U first, half width and half
// height). Logos: Y, and U and V merged into one two-channel image, both at the logo's full size.
// Every plane shares one 8-bit alpha at the logo's size.
#include "TemplateBlender/BlenderBase/TemplateBlenderImpl.h"

namespace orv {

class TemplateBlenderNV12 : public TemplateBlenderImpl {
 public:
  TemplateBlenderNV12() = default;
  ~TemplateBlenderNV12() override = default;

  // The two-list form stays reachable; the one-list form of TemplateBlenderImpl is left out
  // of this class's overloads (a single cv::Mat would match it as well as the form below).
  using TemplateBlenderBase::setLogoImage;
  // logo: 8-bit BGRA (alpha from the fourth channel), BGR or grey (both opaque). Another
  // channel count is reported with an INFO line and keeps the previous logos. The caller's
  // image is never modified.
  void setLogoImage(cv::InputArray logo) override;
};

}  // namespace orv
