/*
 * Normalises a logo of 1, 3 or 4 channels to a BGR colour image and a separate opacity plane.
 */
#include "TemplateBlender/BlenderBase/LogoSource.h"

#include <vector>

#include <opencv2/imgproc.hpp>

#include "llog_message.h"

namespace orv {
namespace template_blender {

bool logoToBGR(cv::InputArray logo, cv::Mat& bgr, cv::Mat& alpha) {
  const cv::Mat image = logo.getMat();
  const int channels = image.channels();
  cv::Mat colour, opacity;
  // The fourth plane becomes the opacity; the first three are merged back as the colour.
  if (channels == 4) {
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    opacity = planes[3];
    planes.pop_back();
    cv::merge(planes, colour);
  } else if (channels == 1) {
    cv::cvtColor(image, colour, cv::COLOR_GRAY2BGR);
  } else if (channels == 3) {
    colour = image;
  } else {
    ORV_LLOG(1) << "setLogoImage channels = " << channels << ", not supported!";
    return false;
  }
  // Grey and BGR logos are fully opaque: 255 at every pixel of the logo's size.
  if (opacity.empty()) opacity = cv::Mat(image.size(), CV_8UC1, cv::Scalar(255));
  // The outputs are written only on success, so a rejected logo leaves bgr and alpha as they were.
  bgr = colour;
  alpha = opacity;
  return true;
}

}  // namespace template_blender
}  // namespace orv
