#pragma once

// CUDA template blender for 16-bit RGGB Bayer frames: the GPU twin of orv::TemplateBlenderRaw
// (see TemplateBlender/BlenderRaw/TemplateBlenderRaw.h for the mosaic and plane layouts). Each
// lens frame is split on the GPU into a full-size green plane and half-size red and blue planes
// after its hot pixels are repaired (orv::cuda_orv_raw), the three planes are blended
// separately and the blended planes are re-mosaicked into the output.

#include <vector>

#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateBlenderImpl.h"

namespace orv {

class CudaTemplateBlenderRaw : public CudaTemplateBlenderImpl {
 public:
  CudaTemplateBlenderRaw() = default;
  ~CudaTemplateBlenderRaw() override = default;

  using CudaTemplateBlenderImpl::blendImage;

  // in: one entry, the n GPU lens frames (CV_16UC1); out: one entry, the GPU raw output frame
  // (CV_16UC1; all of it, or its top or bottom half for a stereo pair; an odd last row or column
  // of it keeps the blended green plane's values). Green, red and blue are all blended as
  // plane 0; 16-bit planes carry no logo, so a logo leaves the mosaic as it is. Prints
  // "blendImage time:<seconds>" on standard output. Returns 0.
  int blendImage(InputArrayList in, InputOutputArrayList out) override;

  // Blends split lens planes (n each, from cuda_orv_raw::cuda_splitRaw) into this blender's part
  // of the GPU raw output frame (all of it, or its top or bottom half with output count 2) and
  // re-mosaics that part in place. The part must not be empty.
  void blendPlanes(const std::vector<gpu::GpuMat>& greens, const std::vector<gpu::GpuMat>& reds,
                   const std::vector<gpu::GpuMat>& blues, const gpu::GpuMat& frame);
};

}  // namespace orv
