/*
 * Brings a host or GPU logo to the host, converts it there with the CPU blender's logoToBGR, and
 * uploads only the resulting 8-bit alpha to the GPU.
 */
#include "Cuda/TemplateBlender/BlenderBase/CudaLogoSource.h"

#include "TemplateBlender/BlenderBase/LogoSource.h"

namespace orv {
namespace cuda_template_blender {

bool logoToBGR(cv::InputArray logo, cv::Mat& bgr, gpu::GpuMat& alpha) {
  cv::Mat host, opacity;
  if (gpu_array::isGpuMat(logo))
    gpu_array::getGpuMat(logo).download(host);
  else
    host = logo.getMat();
  if (!template_blender::logoToBGR(host, bgr, opacity)) return false;
  alpha.upload(opacity);
  return true;
}

}  // namespace cuda_template_blender
}  // namespace orv
