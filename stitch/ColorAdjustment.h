#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace orv {

// Evens out brightness and colour between neighbouring lenses. From the mean colours of each
// neighbouring pair inside their common area (per window of panorama rows) it builds per-lens,
// per-channel gains over the panorama that ramp linearly over one lens sector on either side
// of the lens's anchor column.
//
// Set-up: setEye2SphereAlpha, then setEye2SphereMap. Every setImage rewrites the gains, which
// getBGRAlpha hands out as a header (lens i owns rows i*H to (i + 1)*H - 1, CV_32FC3).
class ColorAdjustment {
 public:
  ColorAdjustment();
  ~ColorAdjustment();

  void setOffset(std::string& offset);
  void setYawOff(float yawOff);
  // n lens weights (H by W, CV_32FC1): a lens counts where its weight exceeds 0.2.
  void setEye2SphereAlpha(std::vector<cv::Mat>& alphas);
  // n fisheye-to-sphere maps (H by W, CV_32FC2, normalised fisheye coordinates).
  void setEye2SphereMap(std::vector<cv::Mat>& maps);
  // The n lens images of one frame, CV_8UC3. Another type throws "not supported type" (a
  // const char*) and keeps the previous gains.
  void setImage(const std::vector<cv::Mat>& images);
  void getBGRAlpha(cv::Mat& gains);
  void getBGRAlpha(std::vector<cv::Mat>& gains);

  // mask = 255 where alpha > 0.2, else 0; a mask of another size is replaced.
  void getMaskFromAlpha(const cv::Mat& alpha, cv::Mat& mask, int threadCount);
  // Mean colours of both images over the mask, counting only pixels whose largest channel
  // difference is below the threshold; all rows, or rows rowBegin to rowEnd - 1.
  void meanImage(const cv::Mat& image1, const cv::Mat& image2, const cv::Mat& mask,
                 cv::Scalar& mean1, cv::Scalar& mean2, int threshold);
  void meanImage(const cv::Mat& image1, const cv::Mat& image2, const cv::Mat& mask,
                 cv::Scalar& mean1, cv::Scalar& mean2, int rowBegin, int rowEnd, int threshold);

 private:
  std::vector<cv::Mat> eye2SphereAlphas;
  std::vector<cv::Mat> eye2SphereMasks;
  std::vector<cv::Mat> eye2SphereMaps;
  std::vector<cv::Mat> bgrAlphas;
  cv::Mat bgrAlpha;
  float yawOff;
};

}  // namespace orv
