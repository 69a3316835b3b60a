/*
 * Chooses the NV12 template blender before init and passes a single logo on to it; before the
 * first init the logo is dropped.
 */
#include "Cuda/SeamlessBlender/BlenderNV12/CudaSeamlessBlenderNV12.h"

#include "Cuda/TemplateBlender/BlenderNV12/CudaTemplateBlenderNV12.h"

namespace orv {

void CudaSeamlessBlenderNV12::beforeInit() { templateBlender = std::make_unique<CudaTemplateBlenderNV12>(); }

void CudaSeamlessBlenderNV12::setLogoImage(cv::InputArray logo) {
  if (templateBlender) templateBlender->setLogoImage(logo);
}

}  // namespace orv
