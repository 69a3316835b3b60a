/*
 * Blends the BGR images of the lenses. Grey copies are made on the GPU for the top fixer and for
 * the flow that rewrites fisheye2SphereMap; the BGR template blender then renders the colour
 * images. blendImage uses the still-image flow (mode 0) and blendFrame the video flow (mode 1).
 * Both need exactly one input entry and one output entry, and templateBlender must exist.
 */
#include "Cuda/SeamlessBlender/BlenderBGR/CudaSeamlessBlenderBGR.h"

#include <iostream>

#include "Cuda/SeamlessBlender/TopFixer/CudaTopFixer.h"
#include "Cuda/TemplateBlender/BlenderBGR/CudaTemplateBlenderBGR.h"
#include "OrvAssert.h"

namespace orv {

void CudaSeamlessBlenderBGR::beforeInit() { templateBlender = std::make_unique<CudaTemplateBlenderBGR>(); }

void CudaSeamlessBlenderBGR::setLogoImage(cv::InputArray logo) {
  if (templateBlender) templateBlender->setLogoImage(logo);
}

int CudaSeamlessBlenderBGR::blendImage(InputArrayList imageVect_, InputOutputArrayList outImage_) {
  ORV_ASSERT(1 == imageVect_.size());
  ORV_ASSERT(1 == outImage_.size());
  return blendGrey(imageVect_, outImage_, 0);
}

int CudaSeamlessBlenderBGR::blendFrame(InputArrayList imageVect_, InputOutputArrayList outImage_) {
  ORV_ASSERT(1 == imageVect_.size());
  ORV_ASSERT(1 == outImage_.size());
  return blendGrey(imageVect_, outImage_, 1);
}

int CudaSeamlessBlenderBGR::blendGrey(InputArrayList& imageVect_, InputOutputArrayList& outImage_, int mode) {
  ORV_ASSERT(templateBlender != nullptr);  // init has run
  const std::vector<gpu::GpuMat> frames = gpu_array::getGpuMatVector(imageVect_[0]);
  std::vector<gpu::GpuMat> grey(frames.size());
  // The grey copies only feed the fixer and the flow, and are dropped once the map is rewritten.
  for (size_t i = 0; i < frames.size(); ++i) gpu::cvtColor(frames[i], grey[i], cv::COLOR_BGR2GRAY);
  if (useTopFixer && fixer) {
    const int64 t1 = cv::getTickCount();
    fixer->setImage(grey);
    // The fixer's new image changes the maps the strips are cut with, so the strip maps are merged
    // again before the flow.
    getFisheye2LineMap();
    std::cout << "cudaTopFixer time:" << static_cast<double>(cv::getTickCount() - t1) / cv::getTickFrequency()
              << std::endl;
  }
  getOpFisheye2SphereMap(gpu_array::input(grey), fisheye2SphereMap, mode);
  grey.clear();
  // The template blender receives the original colour list, not the grey copies.
  templateBlender->blendImage(imageVect_, outImage_);
  return 0;
}

}  // namespace orv
