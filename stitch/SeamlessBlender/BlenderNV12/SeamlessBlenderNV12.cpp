/*
 * Gives the NV12 seamless blender its renderer: beforeInit installs a TemplateBlenderNV12, and
 * later logos are handed to it.
 */
#include "SeamlessBlender/BlenderNV12/SeamlessBlenderNV12.h"

#include "TemplateBlender/BlenderNV12/TemplateBlenderNV12.h"

namespace orv {

void SeamlessBlenderNV12::beforeInit() {
  templateBlender = std::make_unique<TemplateBlenderNV12>();
}

void SeamlessBlenderNV12::setLogoImage(cv::InputArray logo) {
  if (templateBlender) templateBlender->setLogoImage(logo);
}

}  // namespace orv
