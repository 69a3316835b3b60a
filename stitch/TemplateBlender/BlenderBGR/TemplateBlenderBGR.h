#pragma once
// CPU template blender for BGR: one three-channel plane. Logo: the logo as 8-bit BGR.
// Every plane shares one 8-bit alpha at the logo's size.
#include "TemplateBlender/BlenderBase/TemplateBlenderImpl.h"

namespace orv {

class TemplateBlenderBGR : public TemplateBlenderImpl {
 public:
  TemplateBlenderBGR() = default;
  ~TemplateBlenderBGR() override = default;

  // The two-list form stays reachable; the one-list form of TemplateBlenderImpl is left out
  // of this class's overloads (a single cv::Mat would match it as well as the form below).
  using TemplateBlenderBase::setLogoImage;
  // logo: 8-bit BGRA (alpha from the fourth channel), BGR or grey (both opaque). Another
  // channel count is reported with an INFO line and keeps the previous logos. The caller's
  // image is never modified.
  void setLogoImage(cv::InputArray logo) override;
};

}  // namespace orv
