/*
 * Converts the logo through logoToBGR and OpenCV into Y, U and V planes and passes each to the
 * base blender with the same alpha. A logo that logoToBGR rejects sets nothing.
 */
#include "TemplateBlender/BlenderYUV420P/TemplateBlenderYUV420P.h"

#include <vector>

#include <opencv2/imgproc.hpp>

#include "TemplateBlender/BlenderBase/LogoSource.h"

namespace orv {

void TemplateBlenderYUV420P::setLogoImage(cv::InputArray logo) {
  cv::Mat bgr, alpha, yuv;
  if (!template_blender::logoToBGR(logo, bgr, alpha)) return;
  cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
  std::vector<cv::Mat> planes;
  cv::split(yuv, planes);
  TemplateBlenderImpl::setLogoImage({planes[0], planes[1], planes[2]}, {alpha, alpha, alpha});
}

}  // namespace orv
