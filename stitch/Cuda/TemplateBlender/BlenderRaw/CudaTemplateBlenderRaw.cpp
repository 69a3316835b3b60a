/*
 * Blends Bayer frames on the GPU: each lens frame is split into green, red and blue planes, each
 * colour is blended separately, and the results are merged back into the mosaic in place.
 */
#include "Cuda/TemplateBlender/BlenderRaw/CudaTemplateBlenderRaw.h"

#include <iostream>
#include <vector>

#include "Cuda/TemplateBlender/BlenderRaw/CudaTemplateBlenderRawCu.h"
#include "OrvAssert.h"

namespace orv {

int CudaTemplateBlenderRaw::blendImage(InputArrayList imageVect_, InputOutputArrayList outImage_) {
  ORV_ASSERT(1 == imageVect_.size());
  ORV_ASSERT(1 == outImage_.size());
  const int64 start = cv::getTickCount();
  const std::vector<gpu::GpuMat> frames = gpu_array::getGpuMatVector(imageVect_[0]);
  std::vector<gpu::GpuMat> greens(frames.size()), reds(frames.size()), blues(frames.size());
  // The null-stream wrapper waits for the device, so every plane is ready before blending reads
  // it.
  for (size_t k = 0; k < frames.size(); ++k)
    cuda_orv_raw::cuda_splitRaw(frames[k], greens[k], reds[k], blues[k], gpu::Stream::Null());

  blendPlanes(greens, reds, blues, gpu_array::getGpuMat(outImage_[0]));

  const double seconds = static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency();
  std::cout << "blendImage" << " time:" << seconds << std::endl;
  return 0;
}

void CudaTemplateBlenderRaw::blendPlanes(const std::vector<gpu::GpuMat>& greens,
                                         const std::vector<gpu::GpuMat>& reds,
                                         const std::vector<gpu::GpuMat>& blues, const gpu::GpuMat& frame) {
  gpu::GpuMat target = outputPart(frame);
  // Half the part's size, rounded down, like the split red and blue planes.
  gpu::GpuMat redOut(target.rows / 2, target.cols / 2, target.type());
  // Cloned so that blue gets its own buffer rather than sharing red's.
  gpu::GpuMat blueOut = redOut.clone();
  blend(gpu_array::input(greens), gpu_array::inputOutput(target), 0);
  blend(gpu_array::input(reds), gpu_array::inputOutput(redOut), 0);
  blend(gpu_array::input(blues), gpu_array::inputOutput(blueOut), 0);
  // Merging into target writes the mosaic straight into this blender's part of the frame.
  cuda_orv_raw::cuda_mergeRaw(target, redOut, blueOut, target, gpu::Stream::Null());
}

}  // namespace orv
