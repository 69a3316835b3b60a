#pragma once
// Repair of the zenith cap, where every lens overlaps and the seam strips converge. Every lens
// is rendered into a small square view looking straight up; per lens, the dense flow from every
// other lens's view to its own is averaged, and the lens's fisheye-to-sphere map inside the view
// is resampled through the view, moved by that flow fully at the zenith and not at all from
// about 9 degrees off it.
//
// The per-lens maps are headers over the seamless blender's lens-stacked map: writing through
// them changes what the blender renders. setFisheye2SphereMap keeps a copy of each as given;
// every setImage starts again from those copies, so nothing accumulates between frames.
#include <vector>

#include <opencv2/core.hpp>

namespace orv {

// The top fixers' averaged flow of a lens is the sum over the other lenses divided by this: with
// six lenses it is the mean over all of them, the lens's own flow counted as zero.
constexpr double kTopFlowDivisor = 6.0;

class TopFixer {
 public:
  TopFixer() = default;
  ~TopFixer() = default;
  TopFixer(const TopFixer&) = delete;
  TopFixer& operator=(const TopFixer&) = delete;

  // The sphere direction map (H by W, CV_32FC3); kept as a header. Call before
  // setFisheye2SphereMap.
  void setSphereMap(const cv::Mat& sphereMap);
  // The per-lens fisheye-to-sphere maps (H by W, CV_32FC2), kept as headers and copied; builds
  // the view maps and the alpha. Called once per top fixer.
  void setFisheye2SphereMap(std::vector<cv::Mat>& maps);
  // One 8-bit single-channel image per lens, in lens order (at most as many as maps were
  // given): restores and repairs the maps of those lenses.
  void setImage(const std::vector<cv::Mat>& images);
  // Restores every map as it was given to setFisheye2SphereMap.
  void reset();

  // Builders, public for the CUDA twin's tests and for inspection.
  void sphere2Top(cv::Mat& map, int sphereWidth, int sphereHeight, float fov);
  void top2Sphere(cv::Mat& map, const cv::Mat& sphereMap, int width, int height, float fov);
  void sphereMap2TopMap();
  void topMap2SphereMap();
  void calcAlphaStep0(cv::Mat& polar);
  void calcAlphaStep1(cv::Mat& alpha, const cv::Mat& polar, float);
  void calcTopAlpha();
  static void fixTop(cv::Mat& map, const cv::Mat& top2SphereMap, const cv::Mat& fisheye2TopMap,
                     cv::Mat flow, cv::Mat alpha);

  int width = 300;
  int height = 300;
  float fov = 30.0f;  // edge to edge along a row or column, degrees
  std::vector<cv::Mat> fisheye2SphereMaps;
  std::vector<cv::Mat> savedMaps;
  cv::Mat sphere2TopMap;  // height by width: sphere-map position each view pixel looks at
  cv::Mat top2SphereMap;  // H by W: view position of each sphere pixel, (-1, -1) outside
  cv::Mat sphereMap;
  cv::Mat topAlpha;  // height by width: 0 at the centre, 1 from 0.6 of the half width out
  std::vector<cv::Mat> fisheye2TopMaps;
};

// Multiplies both channels of a two-float image by (1 - alpha), in place.
void mul1(cv::Mat& flow, cv::Mat& alpha);

}  // namespace orv
