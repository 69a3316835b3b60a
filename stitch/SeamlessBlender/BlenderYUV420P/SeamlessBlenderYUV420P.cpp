/*
 * Gives the planar YUV 4:2:0 seamless blender its renderer: beforeInit installs a
 * TemplateBlenderYUV420P, and later logos are handed to it.
 */
#include "SeamlessBlender/BlenderYUV420P/SeamlessBlenderYUV420P.h"

#include "TemplateBlender/BlenderYUV420P/TemplateBlenderYUV420P.h"

namespace orv {

void SeamlessBlenderYUV420P::beforeInit() {
  templateBlender = std::make_unique<TemplateBlenderYUV420P>();
}

void SeamlessBlenderYUV420P::setLogoImage(cv::InputArray logo) {
  if (templateBlender) templateBlender->setLogoImage(logo);
}

}  // namespace orv
