#pragma once
// CPU seamless blender for NV12: element 0 of the inputs holds the n Y planes (flow is measured
// on them), element 1 the n interleaved UV planes; the outputs follow the same order. Renders
// through orv::TemplateBlenderNV12.
#include "SeamlessBlender/BlenderBase/SeamlessBlenderImpl.h"

namespace orv {

class SeamlessBlenderNV12 : public SeamlessBlenderImpl {
 public:
  SeamlessBlenderNV12() = default;
  ~SeamlessBlenderNV12() override = default;

  using SeamlessBlenderImpl::setLogoImage;
  void beforeInit() override;
  // Forwarded to the template blender (nothing before init).
  void setLogoImage(cv::InputArray logo) override;
};

}  // namespace orv
