#include "Cuda/TemplateBlender/BlenderYUV420P/CudaTemplateBlenderYUV420P.h"

#include <vector>

#include <opencv2/imgproc.hpp>

#include "Cuda/TemplateBlender/BlenderBase/CudaLogoSource.h"

namespace orv {

void CudaTemplateBlenderYUV420P::setLogoImage(cv::InputArray logo) {
  cv::Mat bgr, yuv;
  gpu::GpuMat alpha;
  if (!cuda_template_blender::logoToBGR(logo, bgr, alpha)) return;
  cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
  std::vector<cv::Mat> host;
  cv::split(yuv, host);
  const gpu::GpuMat y(host[0]), u(host[1]), v(host[2]);
  CudaTemplateBlenderImpl::setLogoImage(InputArrayList{gpu_array::input(y), gpu_array::input(u), gpu_array::input(v)},
                                        InputArrayList{gpu_array::input(alpha), gpu_array::input(alpha),
                                                       gpu_array::input(alpha)});
}

}  // namespace orv
