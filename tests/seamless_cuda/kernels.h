#pragma once

// Test launches of the seamless kernels' device samplers, kept in a .cu file so that
// they also compile under the real nvcc.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "orv_gpu.h"

namespace orv {
namespace seamless_cuda_test {

// The sampler `name` (for example "cuda_slerpUchar3") run on the device over `image` at each
// point, with the image's columns and rows as its width and height: a 1 by points.size() matrix
// of the sampler's result type. The image must have the sampler's element type.
cv::Mat deviceSample(const std::string& name, const cv::Mat& image, const std::vector<cv::Point2f>& points);

// The names deviceSample knows.
std::vector<std::string> deviceSamplers();

// Single-byte texture remaps made one read per thread and pixel: out(y, x) = the source texture
// (normalised-float reads of a texture of srcWidth by srcHeight, normalised coordinates) at
// positions(y, x) plus half a texel, times 255 plus 0.5, truncated and saturated. The stretched
// form takes the position of pixel (x, y) of an outSize output from a map texture of mapWidth
// by mapHeight (linear, normalised coordinates) at (x / columns + 0.5 / mapWidth, y / rows +
// 0.5 / mapHeight).
cv::Mat singleReadRemap(cudaTextureObject_t src, int srcWidth, int srcHeight, const gpu::GpuMat& positions);
cv::Mat singleReadStretchedRemap(cudaTextureObject_t src, int srcWidth, int srcHeight, cudaTextureObject_t map,
                                 int mapWidth, int mapHeight, cv::Size outSize);

}  // namespace seamless_cuda_test
}  // namespace orv
