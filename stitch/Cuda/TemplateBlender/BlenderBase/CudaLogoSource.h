#pragma once

// The common first step of the CUDA per-format logo setters: one logo image (host or GPU) as a
// host BGR image plus its 8-bit alpha on the GPU.

#include <opencv2/core.hpp>

#include "orv_gpu.h"

namespace orv {
namespace cuda_template_blender {

// False (after the INFO line "setLogoImage channels = <n>, not supported!") when the logo is
// neither grey, BGR nor BGRA. A GPU logo is downloaded first.
bool logoToBGR(cv::InputArray logo, cv::Mat& bgr, gpu::GpuMat& alpha);

}  // namespace cuda_template_blender
}  // namespace orv
