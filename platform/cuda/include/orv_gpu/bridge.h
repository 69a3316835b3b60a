#pragma once

// GPU images through OpenCV's type-erased arguments (cv::_InputArray and its output forms).
// The library passes GPU images, and vectors of them, as cv::InputArray / cv::OutputArray /
// cv::InputOutputArray and dispatches host-or-GPU by kind(). Wrap and unwrap them only with
// these functions; on the board they are OpenCV's own constructors and getGpuMat* members.
//
//   std::vector<cv::_InputArray> in{gpu_array::input(lensImages)};   // vector<gpu::GpuMat>
//   std::vector<cv::_InputOutputArray> out{gpu_array::inputOutput(panorama)};
//   if (gpu_array::isGpuMatVector(in[0])) { auto images = gpu_array::getGpuMatVector(in[0]); }
//   gpu::GpuMat target = gpu_array::getGpuMat(out[0]);   // header on the caller's memory
//
// A single gpu::GpuMat also converts to cv::InputArray / cv::InputOutputArray implicitly, as
// OpenCV's GpuMat does; a std::vector<gpu::GpuMat> must go through gpu_array::input.
//
// In the CPU build the image behind such an argument is not OpenCV's cv::cuda::GpuMat, so on
// these arguments call only kind(), isGpuMat(), isGpuMatVector(), getObj() and getFlags(), plus
// the functions below. Never call getGpuMat(), getGpuMatVector(), getGpuMatRef(),
// getGpuMatVecRef(), getMat(), getMatVector(), getUMat(), size(), sizend(), type(), depth(),
// channels(), dims(), empty(), total(), isContinuous(), isSubmatrix(), offset(), step(),
// sameSize(), copyTo(), create(), createSameSize(), release(), clear(), setTo(), assign() or
// any OpenCV function on them: they would treat the image as OpenCV's GPU image (or throw).

#include <vector>

#include <opencv2/core.hpp>

namespace orv {
namespace gpu_array {

#ifdef ORV_GPU_BOARD

inline cv::_InputArray input(const gpu::GpuMat& m) { return cv::_InputArray(m); }
inline cv::_InputArray input(const std::vector<gpu::GpuMat>& v) { return cv::_InputArray(v); }
inline cv::_OutputArray output(gpu::GpuMat& m) { return cv::_OutputArray(m); }
inline cv::_OutputArray output(std::vector<gpu::GpuMat>& v) { return cv::_OutputArray(v); }
inline cv::_InputOutputArray inputOutput(gpu::GpuMat& m) { return cv::_InputOutputArray(m); }
inline cv::_InputOutputArray inputOutput(std::vector<gpu::GpuMat>& v) { return cv::_InputOutputArray(v); }
inline bool isGpuMat(const cv::_InputArray& a) { return a.kind() == cv::_InputArray::CUDA_GPU_MAT; }
inline bool isGpuMatVector(const cv::_InputArray& a) { return a.kind() == cv::_InputArray::STD_VECTOR_CUDA_GPU_MAT; }
inline gpu::GpuMat getGpuMat(const cv::_InputArray& a) { return a.getGpuMat(); }
inline std::vector<gpu::GpuMat> getGpuMatVector(const cv::_InputArray& a) {
  std::vector<gpu::GpuMat> v;
  a.getGpuMatVector(v);
  return v;
}
inline gpu::GpuMat& getGpuMatRef(const cv::_OutputArray& a) { return a.getGpuMatRef(); }
inline std::vector<gpu::GpuMat>& getGpuMatVectorRef(const cv::_OutputArray& a) { return a.getGpuMatVecRef(); }

#else

// Wrap: a GPU image, or a vector of them, as a type-erased argument of kind CUDA_GPU_MAT or
// STD_VECTOR_CUDA_GPU_MAT that refers to (does not copy) the caller's object.
cv::_InputArray input(const gpu::GpuMat& m);
cv::_InputArray input(const std::vector<gpu::GpuMat>& v);
cv::_OutputArray output(gpu::GpuMat& m);
cv::_OutputArray output(std::vector<gpu::GpuMat>& v);
cv::_InputOutputArray inputOutput(gpu::GpuMat& m);
cv::_InputOutputArray inputOutput(std::vector<gpu::GpuMat>& v);

bool isGpuMat(const cv::_InputArray& a);
bool isGpuMatVector(const cv::_InputArray& a);
// Unwrap. getGpuMat gives a header sharing the caller's memory (an empty image for
// cv::noArray()); the Ref forms give the caller's object itself. Any other kind of argument
// throws cv::Exception, as OpenCV does.
gpu::GpuMat getGpuMat(const cv::_InputArray& a);
std::vector<gpu::GpuMat> getGpuMatVector(const cv::_InputArray& a);
gpu::GpuMat& getGpuMatRef(const cv::_OutputArray& a);
std::vector<gpu::GpuMat>& getGpuMatVectorRef(const cv::_OutputArray& a);

#endif

}  // namespace gpu_array
}  // namespace orv
