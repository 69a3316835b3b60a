/*
 * Converts a logo to YUV planes and blends planar YUV 4:2:0 frames. setLogoImage turns the logo
 * into BGR plus an alpha, converts it to YUV, splits and uploads the three full-size planes, and
 * hands them to the base with the same alpha for each. blendImage blends Y alone, then U and V in
 * one pair.
 */
#include "Cuda/TemplateBlender/BlenderYUV420P/CudaTemplateBlenderYUV420P.h"

#include <vector>

#include <opencv2/imgproc.hpp>

#include "Cuda/TemplateBlender/BlenderBase/CudaLogoSource.h"

namespace orv {

void CudaTemplateBlenderYUV420P::setLogoImage(cv::InputArray logo) {
  cv::Mat bgr, yuv;
  gpu::GpuMat alpha;
  // If the logo cannot be turned into BGR, the previously set logos stay in place.
  if (!cuda_template_blender::logoToBGR(logo, bgr, alpha)) return;
  cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
  std::vector<cv::Mat> host;
  cv::split(yuv, host);
  const gpu::GpuMat y(host[0]), u(host[1]), v(host[2]);
  CudaTemplateBlenderImpl::setLogoImage(InputArrayList{gpu_array::input(y), gpu_array::input(u), gpu_array::input(v)},
                                        InputArrayList{gpu_array::input(alpha), gpu_array::input(alpha),
                                                       gpu_array::input(alpha)});
}

int CudaTemplateBlenderYUV420P::blendImage(InputArrayList in, InputOutputArrayList out) {
  // Only three input and three output planes take the YUV path; any other count is blended by the
  // base.
  if (in.size() != 3 || out.size() != 3) return CudaTemplateBlenderImpl::blendImage(in, out);
  gpu::GpuMat y = outputPart(gpu_array::getGpuMat(out[0]));
  blend(in[0], gpu_array::inputOutput(y), 0);
  blendPair(in[1], in[2], outputPart(gpu_array::getGpuMat(out[1])), outputPart(gpu_array::getGpuMat(out[2])), 1, 2);
  return 0;
}

}  // namespace orv
