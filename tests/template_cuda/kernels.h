#pragma once

// Test launches of the template blend kernels' device samplers and of the set-up kernels'
// bounds, kept in a .cu file so that they also compile under the real nvcc.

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

// Per point (p, q) of `points`, run on the device: what template_geometry::zoneByBounds decides
// with zoneBounds(side, halfBlend, n) (1, 0, or -1 for undecided), and the exact zoneTest (1 or 0).
struct ZoneDecisions {
  std::vector<int> bounded, exact;
};
ZoneDecisions zoneDecisions(const std::vector<cv::Point2f>& points, float side, float halfBlend, int n);

// Per direction (x, y) of `points` with -p = c of `cosines`, run on the device: the side that
// template_geometry::coreSide decides with coreBounds(limit, centre) (1, 2 or 0), the side the
// exact longitude gives (1, 2, or 0 for none), whether c lies beyond coreMax or below coreMin,
// and the exact core test (degreesAcos(c) within [0, limit]).
struct CoreDecisions {
  std::vector<int> side, exactSide, aboveMax, belowMin, exactCore;
};
CoreDecisions coreDecisions(const std::vector<cv::Point2f>& points, const std::vector<float>& cosines, float limit,
                            float centre);

}  // namespace template_cuda_test
}  // namespace orv
