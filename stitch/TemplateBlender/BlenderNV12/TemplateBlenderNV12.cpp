/*
 * Converts a BGR logo into a luma plane and a two-channel U/V plane at the logo's full size, and
 * gives both planes the same alpha.
 */
#include "TemplateBlender/BlenderNV12/TemplateBlenderNV12.h"

#include <vector>

#include <opencv2/imgproc.hpp>

#include "TemplateBlender/BlenderBase/LogoSource.h"

namespace orv {

void TemplateBlenderNV12::setLogoImage(cv::InputArray logo) {
  cv::Mat bgr, alpha, yuv, uv;
  // When logoToBGR fails, the earlier logos stay in use.
  if (!template_blender::logoToBGR(logo, bgr, alpha)) return;
  cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
  std::vector<cv::Mat> planes;
  cv::split(yuv, planes);
  cv::merge(std::vector<cv::Mat>{planes[1], planes[2]}, uv);
  TemplateBlenderImpl::setLogoImage({planes[0], uv}, {alpha, alpha});
}

}  // namespace orv
