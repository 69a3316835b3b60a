#pragma once

// Zenith repair for the CUDA seamless blender. Every lens is rendered into a small view looking
// straight up; dense inverse search (on the CPU) measures the flow from every other lens's view
// to this lens's view; the flows are averaged and this lens's fisheye-to-sphere map is rewritten
// inside the view, moved by the averaged flow fully at the zenith and not at all from 0.6 of the
// half width outward. Maps, views and the rewrite run on the GPU.
//
//   orv::CudaTopFixer fixer;
//   fixer.setSphereMap(sphereMap);              // CV_32FC4 unit directions, H by W
//   fixer.setFisheye2SphereMap(lensMaps);       // one H by W CV_32FC2 header per lens, copied
//   fixer.setImage(greyFrames);                 // per frame: one CV_8UC1 image per lens
//   fixer.reset();                              // the lens maps as they were handed over
//
// Each setImage starts from the saved copies, so repairs never accumulate over frames.

#include <vector>

#include "orv_gpu.h"

namespace orv {

class CudaTopFixer {
 public:
  CudaTopFixer();
  ~CudaTopFixer();

  // Keeps a header of the sphere direction map; must come before setFisheye2SphereMap.
  void setSphereMap(const gpu::GpuMat& sphereMap);
  // Keeps the lens map headers (the fixer writes through them), saves a deep copy of each and
  // builds the view maps and the cap weight.
  void setFisheye2SphereMap(std::vector<gpu::GpuMat>& maps);
  // Repairs the cap of every lens that has both an image and a map; images are CV_8UC1.
  void setImage(const std::vector<gpu::GpuMat>& images);
  // Copies every saved map back over its lens map.
  void reset();

  void sphereMap2TopMap();
  void topMap2SphereMap();
  void caclTopAlpha();

  int width;   // view size in pixels
  int height;
  float fov;   // full field of view of the view in degrees, edge to edge

  std::vector<gpu::GpuMat> fisheye2SphereMaps;  // shared lens maps
  std::vector<gpu::GpuMat> savedMaps;           // their copies as handed over
  gpu::GpuMat sphere2TopMap;                    // view pixel -> sphere-map position
  gpu::GpuMat top2SphereMap;                    // sphere pixel -> view position, or (-1, -1)
  gpu::GpuMat sphereMap;                        // CV_32FC4 directions, shared
  gpu::GpuMat topAlpha;                         // weight of the unwarped mapping per view pixel
  std::vector<gpu::GpuMat> fisheye2TopMaps;     // view pixel -> lens fisheye coordinate
};

}  // namespace orv
