#pragma once
// CPU seamless blender for planar YUV 4:2:0: element 0 of the inputs holds the n Y planes (flow
// is measured on them), elements 1 and 2 the U and V planes; the outputs follow the same order.
// Renders through orv::TemplateBlenderYUV420P.
#include "SeamlessBlender/BlenderBase/SeamlessBlenderImpl.h"

namespace orv {

class SeamlessBlenderYUV420P : public SeamlessBlenderImpl {
 public:
  SeamlessBlenderYUV420P() = default;
  ~SeamlessBlenderYUV420P() override = default;

  using SeamlessBlenderImpl::setLogoImage;
  void beforeInit() override;
  // Forwarded to the template blender (nothing before init).
  void setLogoImage(cv::InputArray logo) override;
};

}  // namespace orv
