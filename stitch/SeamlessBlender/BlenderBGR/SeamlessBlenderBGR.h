#pragma once
// CPU seamless blender for BGR: exactly one input element with the n BGR lens images and exactly
// one output. Flow and the top fixer see grey copies; the template blender
// (orv::TemplateBlenderBGR) renders the colour images. Each call writes its time to standard
// output.
#include "SeamlessBlender/BlenderBase/SeamlessBlenderImpl.h"

namespace orv {

class SeamlessBlenderBGR : public SeamlessBlenderImpl {
 public:
  SeamlessBlenderBGR() = default;
  ~SeamlessBlenderBGR() override = default;

  using SeamlessBlenderImpl::blendFrame;
  using SeamlessBlenderImpl::blendImage;
  using SeamlessBlenderImpl::setLogoImage;
  void beforeInit() override;
  // Forwarded to the template blender (nothing before init).
  void setLogoImage(cv::InputArray logo) override;
  int blendImage(InputArrayList images, InputOutputArrayList outputs) override;
  int blendFrame(InputArrayList images, InputOutputArrayList outputs) override;

 private:
  int blendGrey(InputArrayList& images, InputOutputArrayList& outputs, int mode);
};

}  // namespace orv
