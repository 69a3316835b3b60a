/*
 * Repairs the zenith cap of each lens's fisheye-to-sphere map. setFisheye2SphereMap keeps headers
 * to the live maps and clones of them, then builds the per-lens fisheye-to-top maps, the
 * top-to-sphere map and the top alpha. setImage projects each lens frame onto a small top view,
 * sums on the CPU the DIS flow from every other view towards it, and rewrites each live map from
 * its saved copy. reset restores the saved copies.
 */
#include "Cuda/SeamlessBlender/TopFixer/CudaTopFixer.h"

#include <algorithm>

#include "Cuda/Dewarp/CudaDewarp.h"
#include "Cuda/Dewarp/CudaTransform.h"
#include "Cuda/SeamlessBlender/TopFixer/CudaTopFixerCu.h"
#include "OpticalFlow/dis_flow.h"
#include "TopFixer.h"
#include "WorkerGroup.h"

namespace orv {

namespace {

constexpr int kDisPasses = 3;  // each pass starts from the previous flow

}  // namespace

CudaTopFixer::CudaTopFixer() : width(300), height(300), fov(30.f) {}

CudaTopFixer::~CudaTopFixer() = default;

void CudaTopFixer::setSphereMap(const gpu::GpuMat& map) { sphereMap = map; }

// The live maps are shared headers, so later rewrites reach the caller's maps, while the clones
// keep the unfixed maps. setSphereMap must come first, because topMap2SphereMap reads sphereMap.
void CudaTopFixer::setFisheye2SphereMap(std::vector<gpu::GpuMat>& maps) {
  fisheye2SphereMaps = maps;
  for (const gpu::GpuMat& m : maps) savedMaps.push_back(m.clone());
  sphereMap2TopMap();
  topMap2SphereMap();
  caclTopAlpha();
}

void CudaTopFixer::sphereMap2TopMap() {
  CV_Assert(!savedMaps.empty());
  sphere2TopMap.create(height, width, CV_32FC2);
  cudaTopFixer::sphere2Top(sphere2TopMap, savedMaps[0].cols, savedMaps[0].rows, fov);
  fisheye2TopMaps.clear();
  for (const gpu::GpuMat& lensMap : savedMaps) {
    gpu::GpuMat out(height, width, CV_32FC2);
    cudaTransform::mapMerge(sphere2TopMap, lensMap, out, width, height, lensMap.cols, lensMap.rows,
                            gpu::Stream::Null());
    fisheye2TopMaps.push_back(out);
  }
}

void CudaTopFixer::topMap2SphereMap() {
  CV_Assert(!savedMaps.empty());
  top2SphereMap.create(savedMaps[0].rows, savedMaps[0].cols, CV_32FC2);
  cudaTopFixer::top2Sphere(top2SphereMap, sphereMap, width, height, fov);
}

void CudaTopFixer::caclTopAlpha() {
  topAlpha.create(height, width, CV_32FC1);
  cudaTopFixer::calcTopAlpha(topAlpha);
}

void CudaTopFixer::setImage(const std::vector<gpu::GpuMat>& images) {
  // Only lenses that have both a frame and a top map are processed.
  const int n = static_cast<int>(std::min(images.size(), fisheye2TopMaps.size()));
  std::vector<cv::Mat> views(n);
  for (int i = 0; i < n; ++i) {
    gpu::GpuMat top(height, width, CV_8UC1);
    cuda_orv::mapImageNorm(images[i], top, fisheye2TopMaps[i], gpu::Stream::Null());
    top.download(views[i]);
  }

  inner::WorkerGroup workers;
  for (int i = 0; i < n; ++i) {
    // Each worker owns its sum, flow and DIS instance; the downloaded views are only read.
    workers.run([this, &views, i, n] {
      cv::Mat sum(height, width, CV_32FC2, cv::Scalar::all(0));
      cv::Mat flow(height, width, CV_32FC2);
      cv::Ptr<cv::orvOptflow::DISOpticalFlow> dis = cv::orvOptflow::createOptFlow_DIS(cv::orvOptflow::kDisPreset);
      for (int k = 0; k < n; ++k) {
        if (k == i) continue;
        // Zeroed for each other lens so that no flow carries over from one pair to the next; the
        // passes then refine it.
        flow.setTo(cv::Scalar::all(0));
        for (int pass = 0; pass < kDisPasses; ++pass) dis->calc(views[k], views[i], flow);
        sum += flow;
      }
      sum /= kTopFlowDivisor;
      gpu::GpuMat averaged(sum);
      // Each frame starts from the saved map, so fixes never pile up across frames.
      savedMaps[i].copyTo(fisheye2SphereMaps[i]);
      cudaTopFixer::fixTop(fisheye2SphereMaps[i], top2SphereMap, fisheye2TopMaps[i], averaged, topAlpha);
    });
  }
  workers.join();
}

void CudaTopFixer::reset() {
  for (size_t i = 0; i < savedMaps.size() && i < fisheye2SphereMaps.size(); ++i)
    savedMaps[i].copyTo(fisheye2SphereMaps[i]);
}

}  // namespace orv
