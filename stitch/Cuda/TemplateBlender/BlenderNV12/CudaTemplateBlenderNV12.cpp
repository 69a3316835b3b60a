/*
 * Turns a logo into the NV12 blender's planes on the host, a full-size Y and an interleaved UV
 * plane, then uploads both and gives them to the base blender with one shared alpha.
 */
#include "Cuda/TemplateBlender/BlenderNV12/CudaTemplateBlenderNV12.h"

#include <vector>

#include <opencv2/imgproc.hpp>

#include "Cuda/TemplateBlender/BlenderBase/CudaLogoSource.h"

namespace orv {

void CudaTemplateBlenderNV12::setLogoImage(cv::InputArray logo) {
  cv::Mat bgr, yuv, uvHost;
  gpu::GpuMat alpha;
  // A false return leaves the logos already set as they were.
  if (!cuda_template_blender::logoToBGR(logo, bgr, alpha)) return;
  cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
  std::vector<cv::Mat> host;
  cv::split(yuv, host);
  cv::merge(std::vector<cv::Mat>{host[1], host[2]}, uvHost);
  const gpu::GpuMat y(host[0]), uv(uvHost);
  CudaTemplateBlenderImpl::setLogoImage(InputArrayList{gpu_array::input(y), gpu_array::input(uv)},
                                        InputArrayList{gpu_array::input(alpha), gpu_array::input(alpha)});
}

}  // namespace orv
