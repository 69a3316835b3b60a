#pragma once

// CUDA seamless blender for BGR: in = {BGR images of the n lenses}, out = {BGR panorama},
// exactly one entry each. Flow and the top fixer use grey copies made on the GPU; the BGR
// template blender renders the colour images.

#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessBlenderImpl.h"

namespace orv {

class CudaSeamlessBlenderBGR : public CudaSeamlessBlenderImpl {
 public:
  CudaSeamlessBlenderBGR() = default;
  ~CudaSeamlessBlenderBGR() override = default;

  using CudaSeamlessBlenderImpl::blendFrame;
  using CudaSeamlessBlenderImpl::blendImage;
  using CudaSeamlessBlenderImpl::setLogoImage;
  void beforeInit() override;
  void setLogoImage(cv::InputArray logo) override;
  int blendImage(InputArrayList imageVect_, InputOutputArrayList outImage_) override;
  int blendFrame(InputArrayList imageVect_, InputOutputArrayList outImage_) override;

 private:
  int blendGrey(InputArrayList& imageVect_, InputOutputArrayList& outImage_, int mode);
};

}  // namespace orv
