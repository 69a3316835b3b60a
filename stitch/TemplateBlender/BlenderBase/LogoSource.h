#pragma once
// The common first step of the per-format logo setters: one logo image as BGR plus an 8-bit
// alpha of its size.
#include <opencv2/core.hpp>

namespace orv {
namespace template_blender {

// False (after the INFO line "setLogoImage channels = <n>, not supported!") when the logo is
// neither grey, BGR nor BGRA. A BGR logo is returned as a header of the caller's image.
bool logoToBGR(cv::InputArray logo, cv::Mat& bgr, cv::Mat& alpha);

}  // namespace template_blender
}  // namespace orv
