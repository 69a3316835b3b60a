/*
 * Converts one logo of any accepted channel count to BGR with a GPU alpha, then sets it as the
 * only plane's logo.
 */
#include "Cuda/TemplateBlender/BlenderBGR/CudaTemplateBlenderBGR.h"

#include "Cuda/TemplateBlender/BlenderBase/CudaLogoSource.h"

namespace orv {

void CudaTemplateBlenderBGR::setLogoImage(cv::InputArray logo) {
  cv::Mat bgr;
  gpu::GpuMat alpha;
  // An unsupported channel count returns here, so the earlier logos and their textures stay in
  // use.
  if (!cuda_template_blender::logoToBGR(logo, bgr, alpha)) return;
  const gpu::GpuMat image(bgr);
  CudaTemplateBlenderImpl::setLogoImage(InputArrayList{gpu_array::input(image)},
                                        InputArrayList{gpu_array::input(alpha)});
}

}  // namespace orv
