#pragma once

#include <opencv2/core.hpp>

namespace orv {

// Pads `src` into `dst` with `left`, `right`, `top` and `bottom` new columns and rows.
// Each direction has its own border type: cv::BORDER_WRAP (3) mirrors the image with the edge
// pixel repeated (cba|abc), any other value repeats the edge pixel (aaa|abc). The corner blocks
// continue the left and right strips upwards and downwards by the vertical rule.
//
// T and cn name the element: float, unsigned char or int with 1, 2 or 3 channels. A source of
// another type, a negative width, a mirrored border wider than the image, or a border on an
// empty image throws cv::Exception and leaves `dst` untouched. Always call it with its template
// arguments (orv::copyMakeBorder<float, 1>(...)): cv::copyMakeBorder takes other arguments in
// the same positions.
template <typename T, int cn>
void copyMakeBorder(const cv::Mat& src, cv::Mat& dst, int left, int right, int top, int bottom,
                    cv::BorderTypes borderTypeX, cv::BorderTypes borderTypeY);

}  // namespace orv
