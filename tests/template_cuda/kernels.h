#pragma once

// Test launches of the template blend kernels' device samplers, kept in a .cu file so that
// they also compile under the real nvcc.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "orv_gpu.h"

namespace orv {
namespace template_cuda_test {

// The sampler `name` (for example "cuda_slerpUchar3_00") run on the device over `image` at each
// point, with the image's columns and rows as its width and height: a 1 by points.size() matrix
// of the sampler's result type. The image must have the sampler's element type.
cv::Mat deviceSample(const std::string& name, const cv::Mat& image, const std::vector<cv::Point2f>& points);

// The names deviceSample knows.
std::vector<std::string> deviceSamplers();

}  // namespace template_cuda_test
}  // namespace orv
