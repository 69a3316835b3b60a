/*
 * Both raw entry points share blendRaw and differ only in the flow mode they pass (0 still image,
 * 1 video). Each raw frame is split into green, red and blue planes and an 8-bit guide. The top
 * fixer and the flow work on the guides, and the raw template blender then blends the three planes
 * through the rewritten map.
 */
#include "Cuda/SeamlessBlender/BlenderRaw/CudaSeamlessBlenderRaw.h"

#include <iostream>

#include "Cuda/SeamlessBlender/TopFixer/CudaTopFixer.h"
#include "Cuda/TemplateBlender/BlenderRaw/CudaTemplateBlenderRaw.h"
#include "Cuda/TemplateBlender/BlenderRaw/CudaTemplateBlenderRawCu.h"
#include "OrvAssert.h"
#include "SeamlessBlender/BlenderRaw/SeamlessBlenderRaw.h"

namespace orv {

using seamless_raw::kGuideScale;
using seamless_raw::secondsSince;

void CudaSeamlessBlenderRaw::beforeInit() { templateBlender = std::make_unique<CudaTemplateBlenderRaw>(); }

int CudaSeamlessBlenderRaw::blendImage(InputArrayList imageVect_, InputOutputArrayList outImage_) {
  return blendRaw(imageVect_, outImage_, 0);
}

int CudaSeamlessBlenderRaw::blendFrame(InputArrayList imageVect_, InputOutputArrayList outImage_) {
  return blendRaw(imageVect_, outImage_, 1);
}

int CudaSeamlessBlenderRaw::blendRaw(InputArrayList& imageVect_, InputOutputArrayList& outImage_, int mode) {
  // Exactly one input entry (the vector of lens frames) and one output entry are accepted.
  ORV_ASSERT(1 == imageVect_.size());
  ORV_ASSERT(1 == outImage_.size());
  // Only the raw template blender offers blendPlanes, and it exists only once beforeInit has made
  // it.
  auto* raw = dynamic_cast<CudaTemplateBlenderRaw*>(templateBlender.get());
  ORV_ASSERT(raw != nullptr);  // init has run
  const int64 t0 = cv::getTickCount();
  const std::vector<gpu::GpuMat> frames = gpu_array::getGpuMatVector(imageVect_[0]);
  const size_t n = frames.size();
  std::vector<gpu::GpuMat> greens(n), reds(n), blues(n), guides(n);
  for (size_t k = 0; k < n; ++k) {
    cuda_orv_raw::cuda_splitRaw(frames[k], greens[k], reds[k], blues[k], gpu::Stream::Null());
    greens[k].convertTo(guides[k], CV_8U, kGuideScale, 0.0);
  }

  if (useTopFixer && fixer) {
    const int64 t1 = cv::getTickCount();
    fixer->setImage(guides);
    // The fixer rewrote the lens maps, so the strip maps are rebuilt from them before the flow is
    // measured.
    getFisheye2LineMap();
    std::cout << "cudaTopFixer time:" << secondsSince(t1) << std::endl;
  }
  getOpFisheye2SphereMap(gpu_array::input(guides), fisheye2SphereMap, mode);
  // The guides are released before the planes are blended, since nothing later reads them.
  guides.clear();

  raw->blendPlanes(greens, reds, blues, gpu_array::getGpuMat(outImage_[0]));
  std::cout << (mode == 0 ? "blendImage" : "blendFrame") << " time:" << secondsSince(t0) << std::endl;
  return 0;
}

}  // namespace orv
