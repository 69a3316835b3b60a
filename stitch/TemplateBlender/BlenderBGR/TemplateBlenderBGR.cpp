/*
 * Turns one logo image into the logo and alpha of the single BGR plane; a logo that logoToBGR
 * rejects leaves the stored logos unchanged.
 */
#include "TemplateBlender/BlenderBGR/TemplateBlenderBGR.h"

#include "TemplateBlender/BlenderBase/LogoSource.h"

namespace orv {

void TemplateBlenderBGR::setLogoImage(cv::InputArray logo) {
  cv::Mat bgr, alpha;
  if (!template_blender::logoToBGR(logo, bgr, alpha)) return;
  TemplateBlenderImpl::setLogoImage({bgr}, {alpha});
}

}  // namespace orv
