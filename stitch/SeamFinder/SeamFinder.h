#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace orv {

// Blend weights that follow graph-cut seams between neighbouring lenses, found every frame in
// the panorama turned by +90 degrees of pitch (so that the seams between the lenses around the
// horizon are cut away from the wrap-around column).
//
// Set-up, in this order: setSphereMap, setEye2SphereAlpha (normalises the caller's weights in
// place), setEye2SphereMap. Then every setImage rewrites the caller's weight matrices in place
// with this frame's weights, each at most its set-up weight.
class SeamFinder {
 public:
  SeamFinder();
  ~SeamFinder();

  // The sphere direction map (H by W, CV_32FC3); builds both turn maps.
  void setSphereMap(const cv::Mat& sphereMap);
  // The n lens weights (H by W, CV_32FC1, headers into the caller's storage).
  void setEye2SphereAlpha(std::vector<cv::Mat>& alphas);
  // The n fisheye-to-sphere maps (H by W, CV_32FC2, normalised fisheye coordinates).
  void setEye2SphereMap(const std::vector<cv::Mat>& maps);
  // The n lens images of one frame, CV_8UC3, any size. Another type throws "not supported
  // type" (a const char*) before anything is written; an exception inside a worker is rethrown
  // here after all workers have finished.
  void setImage(const std::vector<cv::Mat>& images);

  // Cuts the seam of one pair into both 0/255 masks (OpenCV's colour graph cut).
  void seamCut(const cv::Mat& img1, const cv::Mat& img2, cv::Mat& mask1, cv::Mat& mask2);
  // mask = 255 where alpha > 0.2, else 0; a mask of another size is replaced.
  void getMaskFromAlpha(const cv::Mat& alpha, cv::Mat& mask, int threadCount);
  // Fills an allocated H by W CV_32FC2 map with the unturned pixel position of every pixel
  // turned by R (3 by 3 CV_32FC1).
  void getRotMap(cv::Mat& map, const cv::Mat& R, int threadCount);
  // Divides the weights at every pixel by their sum where the sum is positive.
  void normalizeAlpha(std::vector<cv::Mat>& alphas, int threadCount);
  // weight = 1 where the mask is set, else 0, over the size of `size`.
  void updateAlphaWidthMask(cv::Mat size, cv::Mat& weight, const cv::Mat& mask);
  // The weight of one lens from its cut region turned back into the panorama (`back`, 8-bit,
  // closed in place by the 5 by 5 ellipse): at every pixel the city-block distance to the
  // nearest zero pixel times 0.01, capped at 1, and at most `initAlpha`. `weight` keeps its
  // storage when it already has the size of `back` and type CV_32FC1.
  void featherCut(cv::Mat& back, cv::Mat& weight, const cv::Mat& initAlpha) const;

 private:
  cv::Mat rotMap;
  cv::Mat invRotMap;
  cv::Mat sphereMap;
  cv::Mat kernel;
  std::vector<cv::Mat> initAlphas;
  std::vector<cv::Mat> eye2SphereAlphas;
  std::vector<cv::Mat> rotEye2SphereMasks;
  std::vector<cv::Mat> rotEye2SphereMaps;
};

// Latitude views: the sphere seen as a square disc around the north pole (centre: first
// panorama row, rim: last row). Panoramas are laid out like the sphere direction map.

// Disc mask of an allocated square CV_8UC1 view (radius S / 2).
void ll2LatitudeMask(cv::Mat& view, int panoWidth, int panoHeight);
// Per pixel of an allocated square CV_32FC2 view the panorama position it shows, (0, 0)
// outside the disc of radius (S - 1) / 2.
void ll2Latitude(cv::Mat& view, int panoWidth, int panoHeight);
// W by W latitude views of an H by W panorama of CV_32FC2 values and of CV_32FC1 weights.
void ll2LatitudeMap(const cv::Mat& pano, cv::Mat& view);
void ll2LatitudeAlpha(const cv::Mat& pano, cv::Mat& view);
// Per pixel of an allocated CV_32FC2 panorama the position in a view of the given size.
void latitude2ll(cv::Mat& pano, int viewWidth, int viewHeight);
// Every panorama pixel has a source in the view: the mask becomes all 255.
void latitude2llMask(cv::Mat& mask, int viewWidth, int viewHeight);
// Resamples an allocated panorama from a latitude view: weights bilinearly, masks by the
// largest of the four neighbouring bytes.
void latitude2llAlpha(const cv::Mat& view, cv::Mat& pano);
void latitude2llMask(const cv::Mat& view, cv::Mat& pano);

// Turns the panorama position (x, y) by R (3 by 3 CV_32FC1) through the sphere direction map.
void rotSphereMap1(float& x, float& y, cv::Mat& R, cv::Mat& sphereMap, int width, int height);
// Turn a whole panorama in place by +90 degrees of pitch (the mask by its inverse).
void rotSphereMap2float(cv::Mat& pano, cv::Mat& sphereMap);
void rotSphereMap2float2(cv::Mat& pano, cv::Mat& sphereMap);
void invRotSphereMap2uchar(cv::Mat& mask, cv::Mat& sphereMap);

// A new CV_8UC1 mask: 255 where the CV_32FC1 weight exceeds 0.2, else 0.
cv::Mat getMaskFromAlpha(const cv::Mat& alpha);
// The run of positive columns of the weight's first row (wrapping around the right edge),
// over all rows; a row positive everywhere gives the whole width, none gives width 0.
cv::Rect getAlphaROI(cv::Mat alpha);
// The first column of the first row where the weight turns from negative to positive; the
// width when there is none.
int getAlphaXOff(cv::Mat alpha);
// Keeps in every row of the mask only its first non-zero run after `offset` (without the run's
// last byte) and moves `offset` to the rising edge found last.
void getAlpha(cv::Mat& mask, int& offset);

}  // namespace orv
