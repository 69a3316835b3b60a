/*
 * Builds per-lens colour gains over a panorama of stacked lens bands. setEye2SphereAlpha turns
 * each lens weight into a mask and lays out the gain stack, whose per-lens bands are views of one
 * matrix. setEye2SphereMap keeps the maps. setImage, which needs one mask and one map per lens,
 * measures each lens against its next neighbour where both masks are set, one row window at a
 * time, and turns those means into linear gain ramps.
 */
#include "ColorAdjustment.h"

#include <algorithm>
#include <cstdlib>

#include "OrvAssert.h"
#include "Transform/Transform.h"
#include "WorkerGroup.h"

namespace orv {

ColorAdjustment::ColorAdjustment() : yawOff(0.f) {}

ColorAdjustment::~ColorAdjustment() = default;

void ColorAdjustment::setOffset(std::string&) {}

void ColorAdjustment::setYawOff(float yaw) { yawOff = yaw; }

void ColorAdjustment::getMaskFromAlpha(const cv::Mat& alpha, cv::Mat& mask, int threadCount) {
  // A mask of the right size is written in place, so a view into a larger matrix stays attached to
  // it.
  if (mask.size() != alpha.size()) mask = cv::Mat::zeros(alpha.size(), CV_8UC1);
  threadCount = std::max(threadCount, 1);
  // 10 rows over 3 threads give chunk 4 and rows 0-3, 4-7, 8-9; a thread whose range starts past
  // the last row does nothing.
  const int chunk = (alpha.rows + threadCount - 1) / threadCount;
  inner::WorkerGroup workers;
  for (int t = 0; t < threadCount; ++t)
    workers.run([&, t] {
      const int end = std::min(alpha.rows, (t + 1) * chunk);
      for (int i = t * chunk; i < end; ++i) {
        const float* a = alpha.ptr<float>(i);
        uchar* m = mask.ptr<uchar>(i);
        // Compared as double, so a weight of exactly 0.2f, slightly above 0.2, still counts.
        for (int j = 0; j < alpha.cols; ++j) m[j] = static_cast<double>(a[j]) > 0.2 ? 255 : 0;
      }
    });
  // The workers capture locals by reference, so all of them must finish before returning.
  workers.join();
}

void ColorAdjustment::setEye2SphereAlpha(std::vector<cv::Mat>& alphas) {
  eye2SphereAlphas.clear();
  eye2SphereMasks.clear();
  bgrAlphas.clear();
  const int n = static_cast<int>(alphas.size());
  ORV_ASSERT(n > 0);
  const int W = alphas[0].cols;
  const int H = alphas[0].rows;
  // The gains stay 0 until the first setImage.
  bgrAlpha = cv::Mat::zeros(n * H, W, CV_32FC3);
  cv::Mat maskStack = cv::Mat::zeros(n * H, W, CV_8UC1);
  for (int i = 0; i < n; ++i) {
    ORV_ASSERT(alphas[i].type() == CV_32FC1 && alphas[i].size() == alphas[0].size());
    eye2SphereAlphas.push_back(alphas[i]);
    const cv::Rect band(0, i * H, W, H);
    // The mask view already has the right size, so getMaskFromAlpha writes into maskStack.
    cv::Mat mask = maskStack(band);
    getMaskFromAlpha(alphas[i], mask, 8);
    eye2SphereMasks.push_back(mask);
    // Each band is a view of bgrAlpha, so gains written through bgrAlphas also appear in the
    // stacked matrix.
    bgrAlphas.push_back(bgrAlpha(band));
  }
}

void ColorAdjustment::setEye2SphereMap(std::vector<cv::Mat>& maps) {
  eye2SphereMaps.clear();
  for (const cv::Mat& map : maps) eye2SphereMaps.push_back(map);
}

void ColorAdjustment::getBGRAlpha(cv::Mat& gains) { gains = bgrAlpha; }

void ColorAdjustment::getBGRAlpha(std::vector<cv::Mat>& gains) { gains = bgrAlphas; }

void ColorAdjustment::meanImage(const cv::Mat& image1, const cv::Mat& image2,
                                const cv::Mat& mask, cv::Scalar& mean1, cv::Scalar& mean2,
                                int threshold) {
  meanImage(image1, image2, mask, mean1, mean2, 0, image1.rows, threshold);
}

void ColorAdjustment::meanImage(const cv::Mat& image1, const cv::Mat& image2,
                                const cv::Mat& mask, cv::Scalar& mean1, cv::Scalar& mean2,
                                int rowBegin, int rowEnd, int threshold) {
  mean1 = cv::Scalar::all(0);
  mean2 = cv::Scalar::all(0);
  ORV_ASSERT(image1.depth() == CV_8U && image1.type() == image2.type());
  ORV_ASSERT(image1.size() == image2.size() && mask.type() == CV_8UC1);
  const int ch = image1.channels();
  ORV_ASSERT(ch <= 4);
  const int begin = std::max(rowBegin, 0);
  const int end = std::min(rowEnd, image1.rows);
  long count = 0;
  for (int r = begin; r < end; ++r) {
    const uchar* a = image1.ptr<uchar>(r);
    const uchar* b = image2.ptr<uchar>(r);
    const uchar* m = mask.ptr<uchar>(r);
    for (int c = 0; c < image1.cols; ++c) {
      if (!m[c]) continue;
      const uchar* pa = a + c * ch;
      const uchar* pb = b + c * ch;
      int d = 0;
      // (100, 50, 20) against (110, 40, 20) gives d = 10, counted only when the threshold exceeds
      // 10.
      for (int k = 0; k < ch; ++k) d = std::max(d, std::abs(pa[k] - pb[k]));
      if (d < threshold) {
        ++count;
        for (int k = 0; k < ch; ++k) {
          mean1[k] += pa[k];
          mean2[k] += pb[k];
        }
      }
    }
  }
  if (count > 0)
    for (int k = 0; k < ch; ++k) {
      mean1[k] /= static_cast<double>(count);
      mean2[k] /= static_cast<double>(count);
    }
}

void ColorAdjustment::setImage(const std::vector<cv::Mat>& images) {
  const int n = static_cast<int>(images.size());
  ORV_ASSERT(n > 0);
  ORV_ASSERT(images.size() == eye2SphereMasks.size());
  ORV_ASSERT(images.size() == eye2SphereMaps.size());
  for (const cv::Mat& image : images)
    if (image.type() != CV_8UC3) throw "not supported type";
  const int W = eye2SphereMasks[0].cols;
  const int H = eye2SphereMasks[0].rows;

  std::vector<cv::Mat> remapped(n);
  for (int i = 0; i < n; ++i) {
    remapped[i] = cv::Mat::zeros(H, W, CV_8UC3);
    Transform::getImageNorm(images[i], remapped[i], eye2SphereMaps[i], eye2SphereMasks[i], 8);
  }

  // rightMeans(k, i): lens i in its overlap with its right neighbour; leftMeans(k, j): lens j
  // in its overlap with its left neighbour; both over the row window of row k.
  cv::Mat rightMeans(H, n, CV_32FC3, cv::Scalar::all(0));
  cv::Mat leftMeans(H, n, CV_32FC3, cv::Scalar::all(0));
  // H = 1000 gives band 50, half 25, rows k-25 to k+24; below 40 rows half is 0, every window is
  // empty and the ratios stay 1.
  const int band = H / 20;
  const int half = band / 2;
  cv::Mat overlap;
  for (int i = 0; i < n; ++i) {
    const int j = (i + 1) % n;
    // 255 * 255 saturates to 255 in CV_8U, so the overlap is set only where both lenses count;
    // with one lens j equals i.
    cv::multiply(eye2SphereMasks[i], eye2SphereMasks[j], overlap, 1.0, CV_8U);
    for (int k = 0; k < H; ++k) {
      const int begin = std::max(0, k - half);
      const int end = std::min(H, k + half);
      cv::Scalar meanI, meanJ;
      // Threshold 255 counts every overlapping pixel except one with a channel difference of
      // exactly 255; image j goes first, so meanJ gets its mean.
      meanImage(remapped[j], remapped[i], overlap, meanJ, meanI, begin, end, 255);
      double diff = 0;
      for (int c = 0; c < 3; ++c) diff = std::max(diff, std::abs(meanI[c] - meanJ[c]));
      // Means 12 apart give threshold 42, so pixels differing far more than the means do are left
      // out.
      const int threshold2 = static_cast<int>(diff + 30);
      meanImage(remapped[j], remapped[i], overlap, meanJ, meanI, begin, end, threshold2);
      rightMeans.at<cv::Vec3f>(k, i) = cv::Vec3f(static_cast<float>(meanI[0]),
                                                 static_cast<float>(meanI[1]),
                                                 static_cast<float>(meanI[2]));
      leftMeans.at<cv::Vec3f>(k, j) = cv::Vec3f(static_cast<float>(meanJ[0]),
                                                static_cast<float>(meanJ[1]),
                                                static_cast<float>(meanJ[2]));
    }
  }

  // Through the views this also resets bgrAlpha.
  for (cv::Mat& gains : bgrAlphas) gains.setTo(cv::Scalar::all(1));

  auto anchor = [&](int k) {
    // n = 4, W = 3600, yawOff 0 give anchor(0) = 1799 and anchor(1) = 2699; anchor(n) lies past W
    // and column wraps it.
    const int q = k * 360 / n;
    return static_cast<int>((yawOff + 180.f + static_cast<float>(q)) * static_cast<float>(W - 1) /
                            360.f);
  };
  auto column = [&](int c) {
    // % keeps the sign of c, so a negative column is shifted by W.
    const int r = c % W;
    return r < 0 ? r + W : r;
  };
  // perColumn / perSector is 1 / sector, so the weights below reach magnitude 1 one sector from
  // the anchor.
  const float sector = static_cast<float>(W) / static_cast<float>(n);
  const float perColumn = 180.f / static_cast<float>(W);
  const float perSector = 180.f / static_cast<float>(n);
  for (int i = 0; i < n; ++i) {
    const int j = (i + 1) % n;
    const int a = anchor(i);
    const int a2 = anchor(i + 1);
    const int aEnd = static_cast<int>(static_cast<float>(a) + sector);
    const int a2Begin = static_cast<int>(static_cast<float>(a2) - sector);
    for (int r = 0; r < H; ++r) {
      const cv::Vec3f left = leftMeans.at<cv::Vec3f>(r, j);
      const cv::Vec3f right = rightMeans.at<cv::Vec3f>(r, i);
      cv::Vec3f ratioJ, ratioI;
      for (int c = 0; c < 3; ++c) {
        // left 120, right 80 give avg 100, ratioJ 1.2, ratioI 0.8.
        const float avg = (left[c] + right[c]) / 2.f;
        // No counted pixel in this window: no correction rather than 0 / 0.
        ratioJ[c] = avg > 0.f ? left[c] / avg : 1.f;
        ratioI[c] = avg > 0.f ? right[c] / avg : 1.f;
      }
      cv::Vec3f* gainJ = bgrAlphas[j].ptr<cv::Vec3f>(r);
      cv::Vec3f* gainI = bgrAlphas[i].ptr<cv::Vec3f>(r);
      // Here w runs from 0 to -1, so lens j's gain moves from 1 at a2 to ratioI one sector left:
      // 0.8 in the example.
      for (int c = a2; c >= a2Begin; --c) {
        const float w = static_cast<float>(c - a2) * perColumn / perSector;
        cv::Vec3f& g = gainJ[column(c)];
        for (int k = 0; k < 3; ++k) g[k] += (1.f - ratioI[k]) * w;
      }
      // Lens i's gain moves from 1 at a to ratioJ at aEnd, 1.2 in the example; contributions are
      // added, not assigned.
      for (int c = a; c <= aEnd; ++c) {
        const float w = static_cast<float>(c - a) * perColumn / perSector;
        cv::Vec3f& g = gainI[column(c)];
        for (int k = 0; k < 3; ++k) g[k] += (ratioJ[k] - 1.f) * w;
      }
    }
  }
}

}  // namespace orv
