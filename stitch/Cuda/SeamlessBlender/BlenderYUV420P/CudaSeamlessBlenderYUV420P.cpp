/*
 * Chooses the planar YUV 4:2:0 template blender before init and passes a single logo on to it;
 * before the first init the logo is dropped.
 */
#include "Cuda/SeamlessBlender/BlenderYUV420P/CudaSeamlessBlenderYUV420P.h"

#include "Cuda/TemplateBlender/BlenderYUV420P/CudaTemplateBlenderYUV420P.h"

namespace orv {

void CudaSeamlessBlenderYUV420P::beforeInit() { templateBlender = std::make_unique<CudaTemplateBlenderYUV420P>(); }

void CudaSeamlessBlenderYUV420P::setLogoImage(cv::InputArray logo) {
  if (templateBlender) templateBlender->setLogoImage(logo);
}

}  // namespace orv
