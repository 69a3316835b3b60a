/*
 * Computes per-lens blend weights whose edges follow graph-cut seams, plus helpers for a disc view
 * around the first panorama row, whole-panorama pitch turns and weight-row scans. SeamFinder cuts
 * in a panorama turned through rotMap, so setSphereMap must come first: both turn maps are sized
 * from sphereMap. setEye2SphereAlpha builds the turned masks that setEye2SphereMap needs. Each
 * setImage warps the frame, cuts neighbouring pairs in parallel waves, turns each cut back through
 * invRotMap and feathers it into the caller's weights.
 */
#include "SeamFinder/SeamFinder.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>

#include "OrvAssert.h"
#include "Transform/Transform.h"
#include "WorkerGroup.h"
#include "angles.h"

namespace orv {

namespace {

// Runs body(rowBegin, rowEnd) on `threadCount` workers over chunks of ceil(rows / threadCount)
// rows.
template <typename Body>
void forRowChunks(int rows, int threadCount, Body body) {
  // A count of 0 or less runs on one worker. With rows = 10 and 4 workers the chunk is 3, giving
  // rows 0-2, 3-5, 6-8 and 9; surplus workers get begin past rows and do nothing.
  threadCount = std::max(threadCount, 1);
  const int chunk = (rows + threadCount - 1) / threadCount;
  inner::WorkerGroup workers;
  for (int t = 0; t < threadCount; ++t) {
    const int begin = t * chunk;
    const int end = std::min(rows, begin + chunk);
    // Each worker holds its own copy of `body`, but whatever the body captures by reference is
    // shared, so it must write only the rows it is handed.
    workers.run([=] {
      for (int i = begin; i < end; ++i) body(i);
    });
  }
  workers.join();
}

// The unturned panorama position (x, y) of direction v turned by the row-major R.
inline void turnDirection(const float* R, const cv::Vec3f& v, int cols, int rows, float& x,
                          float& y) {
  float px = R[0] * v[0] + R[1] * v[1] + R[2] * v[2];
  float py = R[3] * v[0] + R[4] * v[1] + R[5] * v[2];
  float pz = R[6] * v[0] + R[7] * v[1] + R[8] * v[2];
  const float len = std::sqrt(px * px + py * py + pz * pz);
  px /= len;
  py /= len;
  pz /= len;
  // Rounding may carry a unit vector's z a hair past 1.
  const float theta = std::acos(std::min(std::max(pz, -1.f), 1.f));
  // atan2 gives -pi to pi, and adding 2 pi then taking fmod maps that to [0, 2 pi). Columns run
  // against the azimuth: phi = pi / 2 lands at 0.75 cols, and phi = 0 gives cols, which is wrapped
  // to 0 below.
  const float phi = std::fmod(std::atan2(py, px) + kTwoPiF, kTwoPiF);
  x = (kTwoPiF - phi) / kTwoPiF * static_cast<float>(cols);
  // Azimuth 0 is column 0: the remaps that read through these maps clamp, so a position of
  // cols would read the last column, on the far side of the seam, and leave the pixels near a
  // pole that land there outside every lens's cut region.
  if (x >= static_cast<float>(cols)) x -= static_cast<float>(cols);
  // The polar angle maps linearly onto rows: theta 0 is row 0, pi is row rows - 1, and pi / 2 is
  // the middle row.
  y = static_cast<float>(theta / CV_PI * (rows - 1));
}

cv::Mat pitchRotation(float degrees) {
  cv::Mat R = cv::Mat::eye(3, 3, CV_32FC1);
  Transform::rotPitch(degrees, R.ptr<float>());
  return R;
}

void requireBgrImages(const std::vector<cv::Mat>& images) {
  for (const cv::Mat& image : images)
    if (image.type() != CV_8UC3) throw "not supported type";
}

}  // namespace

SeamFinder::SeamFinder()
    : kernel(cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * 2 + 1, 2 * 2 + 1),
                                       cv::Point(2, 2))) {}

SeamFinder::~SeamFinder() = default;

void SeamFinder::setSphereMap(const cv::Mat& map) {
  sphereMap = map;
  rotMap.create(sphereMap.size(), CV_32FC2);
  // The +90 degree map turns the panorama for cutting and the -90 degree map turns it back.
  // getRotMap asserts their size against sphereMap, so the assignment above must come first.
  getRotMap(rotMap, pitchRotation(90.f), 8);
  invRotMap.create(sphereMap.size(), CV_32FC2);
  getRotMap(invRotMap, pitchRotation(-90.f), 8);
}

void SeamFinder::getRotMap(cv::Mat& map, const cv::Mat& R, int threadCount) {
  ORV_ASSERT(R.type() == CV_32FC1 && R.rows == 3 && R.cols == 3 && R.isContinuous());
  ORV_ASSERT(map.type() == CV_32FC2 && map.size() == sphereMap.size());
  const float* r = R.ptr<float>();
  const int rows = map.rows;
  const int cols = map.cols;
  forRowChunks(rows, threadCount, [&](int i) {
    cv::Vec2f* out = map.ptr<cv::Vec2f>(i);
    for (int j = 0; j < cols; ++j) {
      cv::Vec3f v;
      Transform::slerpMap3(sphereMap, cv::Vec2f(static_cast<float>(j), static_cast<float>(i)),
                           v);
      turnDirection(r, v, cols, rows, out[j][0], out[j][1]);
    }
  });
}

void SeamFinder::getMaskFromAlpha(const cv::Mat& alpha, cv::Mat& mask, int threadCount) {
  if (mask.size() != alpha.size()) mask = cv::Mat::zeros(alpha.size(), CV_8UC1);
  forRowChunks(alpha.rows, threadCount, [&](int i) {
    const float* a = alpha.ptr<float>(i);
    uchar* m = mask.ptr<uchar>(i);
    for (int j = 0; j < alpha.cols; ++j) m[j] = static_cast<double>(a[j]) > 0.2 ? 255 : 0;
  });
}

void SeamFinder::normalizeAlpha(std::vector<cv::Mat>& alphas, int threadCount) {
  if (alphas.empty()) return;
  const int rows = alphas[0].rows;
  const int cols = alphas[0].cols;
  for (const cv::Mat& a : alphas) ORV_ASSERT(a.type() == CV_32FC1 && a.size() == alphas[0].size());
  forRowChunks(rows, threadCount, [&](int i) {
    for (int j = 0; j < cols; ++j) {
      float sum = 0.f;
      for (const cv::Mat& a : alphas) sum += a.ptr<float>(i)[j];
      // Pixels no lens covers keep their zeros rather than dividing by 0; elsewhere weights 0.5
      // and 1.5 become 0.25 and 0.75.
      if (sum > 0.f)
        for (cv::Mat& a : alphas) a.ptr<float>(i)[j] /= sum;
    }
  });
}

void SeamFinder::updateAlphaWidthMask(cv::Mat size, cv::Mat& weight, const cv::Mat& mask) {
  for (int i = 0; i < size.rows; ++i) {
    float* w = weight.ptr<float>(i);
    const uchar* m = mask.ptr<uchar>(i);
    for (int j = 0; j < size.cols; ++j) w[j] = m[j] ? 1.f : 0.f;
  }
}

void SeamFinder::setEye2SphereAlpha(std::vector<cv::Mat>& alphas) {
  ORV_ASSERT(!rotMap.empty());
  // Copying the vector copies headers, so the normalisation below rewrites the caller's storage,
  // and setImage later writes each frame's weights through the same headers.
  eye2SphereAlphas = alphas;
  normalizeAlpha(eye2SphereAlphas, 8);
  rotEye2SphereMasks.clear();
  initAlphas.clear();
  for (const cv::Mat& alpha : eye2SphereAlphas) {
    ORV_ASSERT(alpha.size() == rotMap.size());
    cv::Mat mask;
    getMaskFromAlpha(alpha, mask, 8);
    cv::Mat turned(alpha.size(), CV_8UC1);
    Transform::getImage(mask, turned, rotMap, 8);
    rotEye2SphereMasks.push_back(turned);
    // These clones hold the normalised set-up weights, which featherCut uses as an upper bound
    // every frame.
    initAlphas.push_back(alpha.clone());
  }
}

void SeamFinder::setEye2SphereMap(const std::vector<cv::Mat>& maps) {
  ORV_ASSERT(maps.size() == rotEye2SphereMasks.size());
  rotEye2SphereMaps.clear();
  for (size_t i = 0; i < maps.size(); ++i) {
    ORV_ASSERT(maps[i].type() == CV_32FC2 && maps[i].size() == rotMap.size());
    // Only the pixels of the turned lens mask are ever read; the rest stay 0.
    cv::Mat turned = cv::Mat::zeros(maps[i].size(), CV_32FC2);
    Transform::getImage(maps[i], turned, rotMap, rotEye2SphereMasks[i], 8);
    rotEye2SphereMaps.push_back(turned);
  }
}

void SeamFinder::seamCut(const cv::Mat& img1, const cv::Mat& img2, cv::Mat& mask1,
                         cv::Mat& mask2) {
  cv::Mat f1, f2;
  // OpenCV's colour graph cut compares pixels as three-channel floats, so both 8-bit images are
  // converted without scaling.
  img1.convertTo(f1, CV_32FC3, 1.0, 0.0);
  img2.convertTo(f2, CV_32FC3, 1.0, 0.0);
  const std::vector<cv::Point> corners{cv::Point(0, 0), cv::Point(0, 0)};
  // Views of the caller's matrices: the cut lands in mask1 and mask2.
  const std::vector<cv::UMat> src{f1.getUMat(cv::ACCESS_FAST), f2.getUMat(cv::ACCESS_FAST)};
  std::vector<cv::UMat> masks{mask1.getUMat(cv::ACCESS_FAST), mask2.getUMat(cv::ACCESS_FAST)};
  cv::detail::GraphCutSeamFinder finder(cv::detail::GraphCutSeamFinderBase::COST_COLOR, 10000.f,
                                        1000.f);
  finder.find(src, corners, masks);
}

void SeamFinder::setImage(const std::vector<cv::Mat>& images) {
  const int n = static_cast<int>(images.size());
  // Both set-up calls must have run with one entry per lens. The type check throws before any
  // worker starts.
  ORV_ASSERT(images.size() == eye2SphereAlphas.size());
  ORV_ASSERT(images.size() == rotEye2SphereMaps.size());
  requireBgrImages(images);

  std::vector<cv::Mat> warped(n);
  inner::WorkerGroup workers;
  for (int i = 0; i < n; ++i)
    workers.run([&, i] {
      warped[i] = cv::Mat::zeros(rotEye2SphereMaps[i].size(), CV_8UC3);
      // Each lens image is warped into the turned panorama through its turned map, only inside its
      // turned mask, with all lenses running at once.
      Transform::getImageNorm(images[i], warped[i], rotEye2SphereMaps[i], rotEye2SphereMasks[i],
                              6);
    });
  workers.join();

  std::vector<cv::Mat> cuts(n);
  // Cuts start as the full turned masks. Each seamCut narrows its two masks, and every lens meets
  // its two neighbours in different waves.
  for (int i = 0; i < n; ++i) cuts[i] = rotEye2SphereMasks[i].clone();

  // Each lens cuts against its right neighbour. Within a wave no two pairs share a lens: the
  // even pairs, the odd pairs, and with an odd lens count the closing pair (n - 1, 0) alone.
  // A single lens has nothing to cut against.
  auto cutWave = [&](int first, int last) {
    for (int i = first; i <= last; i += 2)
      workers.run([&, i] {
        const int j = (i + 1) % n;
        seamCut(warped[i], warped[j], cuts[i], cuts[j]);
      });
    workers.join();
  };
  if (n >= 2) {
    const bool odd = n % 2 == 1;
    // With n = 5 the waves cut (0, 1) and (2, 3), then (1, 2) and (3, 4), then (4, 0). With n = 2
    // the single pair is cut twice, (0, 1) then (1, 0).
    cutWave(0, odd ? n - 3 : n - 2);
    cutWave(1, n - 1 - (odd ? 1 : 0));
    if (odd) cutWave(n - 1, n - 1);
  }

  for (int i = 0; i < n; ++i)
    workers.run([&, i] {
      cv::Mat back = cv::Mat::zeros(sphereMap.size(), CV_8UC1);
      Transform::getImage(cuts[i], back, invRotMap, 8);
      // The turned-back cut is feathered into eye2SphereAlphas[i], whose header points into the
      // caller's weights; each worker writes only its own lens.
      featherCut(back, eye2SphereAlphas[i], initAlphas[i]);
    });
  workers.join();
}

void SeamFinder::featherCut(cv::Mat& back, cv::Mat& weight, const cv::Mat& initAlpha) const {
  // Dilating and then eroding with the 5 by 5 ellipse closes small gaps and notches along the cut
  // before distances are measured.
  cv::dilate(back, back, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
             cv::morphologyDefaultBorderValue());
  cv::erode(back, back, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
            cv::morphologyDefaultBorderValue());
  cv::distanceTransform(back, weight, cv::DIST_L1, 3, CV_32F);
  // The ramp is 100 steps wide: a pixel 30 steps inside the region gets 0.3, and one 150 steps
  // inside is truncated to 1. The minimum then keeps the result at or below the lens's set-up
  // weight.
  weight.convertTo(weight, -1, static_cast<double>(0.01f));
  cv::threshold(weight, weight, 1, 1, cv::THRESH_TRUNC);
  cv::min(weight, initAlpha, weight);
}

// ---- Latitude views -------------------------------------------------------------------------

namespace {

// The panorama position shown by view pixel (i, j) of a view with centre c and disc radius R;
// false outside the disc.
inline bool viewToPano(int i, int j, float c, float R, int W, int H, float& x, float& y) {
  const float dx = static_cast<float>(j) - c;
  const float dy = static_cast<float>(i) - c;
  const float r = std::sqrt(dx * dx + dy * dy);
  if (!(r >= 0.f && r <= R)) return false;
  // Angle 0 points down the view (dy > 0) and grows towards negative dx. The centre pixel gets
  // angle 0, so it reads column 0 of row 0.
  float a = std::atan2(-dx, dy);
  if (a < 0.f) a = static_cast<float>(a + 2.0 * CV_PI);
  x = static_cast<float>(a / (2.0 * CV_PI) * W);
  y = r / R * static_cast<float>(H - 1);
  return true;
}

// The view position that shows panorama pixel (i, j) of an Hd by Wd panorama.
inline cv::Vec2f panoToView(int i, int j, int Hd, int Wd, float R, float cx, float cy) {
  const float r = static_cast<float>(i) * R / static_cast<float>(Hd - 1);
  // Here t = 2 pi - a undoes viewToPano's angle a = 2 pi j / W, because atan2(-r sin t, r cos t) =
  // a. The two mappings are inverse when they share R and the centre.
  const float t = static_cast<float>(2.0 * CV_PI - 2.0 * j * CV_PI / Wd);
  return cv::Vec2f(std::sin(t) * r + cx, std::cos(t) * r + cy);
}

template <typename T>
void latitudeView(const cv::Mat& pano, cv::Mat& view, float R) {
  const int S = pano.cols;
  view = cv::Mat::zeros(S, S, pano.type());
  const float c = static_cast<float>(S - 1) / 2.f;
  for (int i = 0; i < S; ++i) {
    T* out = view.ptr<T>(i);
    for (int j = 0; j < S; ++j) {
      float x, y;
      if (viewToPano(i, j, c, R, pano.cols, pano.rows, x, y))
        Transform::slerp00(pano, cv::Vec2f(x, y), out[j], T::channels);
    }
  }
}

}  // namespace

void ll2LatitudeMask(cv::Mat& view, int, int) {
  const int dstWidth = view.cols;
  const int dstHeight = view.rows;
  ORV_ASSERT(dstWidth == dstHeight);
  // This disc has radius S / 2, as in ll2LatitudeAlpha, latitude2llAlpha and latitude2llMask.
  // ll2Latitude, ll2LatitudeMap and latitude2ll use (S - 1) / 2 instead.
  const float R = static_cast<float>(dstWidth) / 2.f;
  const float c = static_cast<float>(dstWidth - 1) / 2.f;
  view.setTo(0);
  for (int i = 0; i < dstHeight; ++i) {
    uchar* m = view.ptr<uchar>(i);
    for (int j = 0; j < dstWidth; ++j) {
      const float dx = static_cast<float>(j) - c;
      const float dy = static_cast<float>(i) - c;
      const float r = std::sqrt(dx * dx + dy * dy);
      if (r >= 0.f && r <= R) m[j] = 255;
    }
  }
}

void ll2Latitude(cv::Mat& view, int panoWidth, int panoHeight) {
  const int dstWidth = view.cols;
  const int dstHeight = view.rows;
  ORV_ASSERT(dstWidth == dstHeight);
  const float c = static_cast<float>(dstWidth - 1) / 2.f;
  const float R = c;
  view.setTo(cv::Scalar::all(0));
  for (int i = 0; i < dstHeight; ++i) {
    cv::Vec2f* out = view.ptr<cv::Vec2f>(i);
    for (int j = 0; j < dstWidth; ++j) {
      float x, y;
      if (viewToPano(i, j, c, R, panoWidth, panoHeight, x, y)) out[j] = cv::Vec2f(x, y);
    }
  }
}

void ll2LatitudeMap(const cv::Mat& pano, cv::Mat& view) {
  latitudeView<cv::Vec2f>(pano, view, static_cast<float>(pano.cols - 1) / 2.f);
}

void ll2LatitudeAlpha(const cv::Mat& pano, cv::Mat& view) {
  latitudeView<cv::Vec<float, 1>>(pano, view, static_cast<float>(pano.cols) / 2.f);
}

void latitude2ll(cv::Mat& pano, int viewWidth, int viewHeight) {
  const float R = static_cast<float>(viewWidth - 1) / 2.f;
  const float cx = static_cast<float>(viewWidth - 1) / 2.f;
  const float cy = static_cast<float>(viewHeight - 1) / 2.f;
  pano.setTo(cv::Scalar::all(0));
  for (int i = 0; i < pano.rows; ++i) {
    cv::Vec2f* out = pano.ptr<cv::Vec2f>(i);
    for (int j = 0; j < pano.cols; ++j) out[j] = panoToView(i, j, pano.rows, pano.cols, R, cx, cy);
  }
}

void latitude2llMask(cv::Mat& mask, int, int) {
  mask.setTo(0);
  mask.setTo(255);
}

void latitude2llAlpha(const cv::Mat& view, cv::Mat& pano) {
  const int S = view.cols;
  const float R = static_cast<float>(S) / 2.f;
  const float c = static_cast<float>(S - 1) / 2.f;
  for (int i = 0; i < pano.rows; ++i) {
    cv::Vec<float, 1>* out = pano.ptr<cv::Vec<float, 1>>(i);
    for (int j = 0; j < pano.cols; ++j)
      Transform::slerp00(view, panoToView(i, j, pano.rows, pano.cols, R, c, c), out[j], 1);
  }
}

void latitude2llMask(const cv::Mat& view, cv::Mat& pano) {
  const int S = view.cols;
  const float R = static_cast<float>(S) / 2.f;
  const float c = static_cast<float>(S - 1) / 2.f;
  for (int i = 0; i < pano.rows; ++i) {
    uchar* out = pano.ptr<uchar>(i);
    for (int j = 0; j < pano.cols; ++j)
      Transform::slerpMaxUchar00(view, panoToView(i, j, pano.rows, pano.cols, R, c, c), out[j]);
  }
}

// ---- Whole-panorama turns ---------------------------------------------------------------------

void rotSphereMap1(float& x, float& y, cv::Mat& R, cv::Mat& sphereMap, int width, int height) {
  cv::Vec3f v;
  Transform::slerpMap3(sphereMap, cv::Vec2f(x, y), v);
  // (x, y) goes in as a position in the turned panorama and comes out as the unturned position in
  // a width by height panorama.
  turnDirection(R.ptr<float>(), v, width, height, x, y);
}

namespace {

template <typename Sample>
void turnPanorama(cv::Mat& pano, cv::Mat& sphereMap, const cv::Mat& rotation, Sample sample) {
  cv::Mat R = rotation;
  const cv::Mat copy = pano.clone();
  for (int i = 0; i < pano.rows; ++i)
    for (int j = 0; j < pano.cols; ++j) {
      float x = static_cast<float>(j);
      float y = static_cast<float>(i);
      rotSphereMap1(x, y, R, sphereMap, pano.cols, pano.rows);
      sample(copy, cv::Vec2f(x, y), i, j);
    }
}

}  // namespace

void rotSphereMap2float(cv::Mat& pano, cv::Mat& sphereMap) {
  turnPanorama(pano, sphereMap, pitchRotation(90.f),
               [&](const cv::Mat& copy, const cv::Vec2f& p, int i, int j) {
                 Transform::slerp01(copy, p, pano.ptr<cv::Vec<float, 1>>(i)[j], 1);
               });
}

void rotSphereMap2float2(cv::Mat& pano, cv::Mat& sphereMap) {
  turnPanorama(pano, sphereMap, pitchRotation(90.f),
               [&](const cv::Mat& copy, const cv::Vec2f& p, int i, int j) {
                 Transform::slerp01(copy, p, pano.ptr<cv::Vec2f>(i)[j], 2);
               });
}

void invRotSphereMap2uchar(cv::Mat& mask, cv::Mat& sphereMap) {
  const cv::Mat R = pitchRotation(90.f).inv(cv::DECOMP_LU);
  turnPanorama(mask, sphereMap, R, [&](const cv::Mat& copy, const cv::Vec2f& p, int i, int j) {
    Transform::slerpMaxUchar00(copy, p, mask.ptr<uchar>(i)[j]);
  });
}

// ---- Weight rows ------------------------------------------------------------------------------

cv::Mat getMaskFromAlpha(const cv::Mat& alpha) {
  cv::Mat mask(alpha.size(), CV_8UC1);
  for (int i = 0; i < alpha.rows; ++i) {
    const float* a = alpha.ptr<float>(i);
    uchar* m = mask.ptr<uchar>(i);
    for (int j = 0; j < alpha.cols; ++j) m[j] = static_cast<double>(a[j]) > 0.2 ? 255 : 0;
  }
  return mask;
}

cv::Rect getAlphaROI(cv::Mat alpha) {
  const int W = alpha.cols;
  const float* p = alpha.ptr<float>(0);
  int start = -1;
  int end = -1;
  if (p[0] > 0.f && p[W - 1] > 0.f) {
    bool metNonPositive = false;
    for (int i = 0; i < W; ++i) {
      if (p[i] > 0.f) {
        // With W = 8 and positive columns 0-2 and 6-7, end becomes 2 + 8 + 1 = 11 and start
        // becomes 6. The Rect then spans columns 6 to 10, where 8 to 10 stand for 0 to 2.
        if (!metNonPositive) end = i + W + 1;
      } else {
        metNonPositive = true;
        start = i + 1;
      }
    }
    // Positive everywhere: the run is the whole row.
    if (!metNonPositive) return cv::Rect(0, 0, W, alpha.rows);
  } else {
    for (int i = 0; i < W; ++i)
      if (p[i] > 0.f) {
        // The Rect runs from the first positive column to just past the last, gaps included. With
        // no positive column, start and end stay -1, giving x = -1 and width 0.
        if (start < 0) start = i;
        end = i + 1;
      }
  }
  return cv::Rect(start, 0, end - start, alpha.rows);
}

int getAlphaXOff(cv::Mat alpha) {
  const int W = alpha.cols;
  const float* p = alpha.ptr<float>(0);
  for (int i = 1; i < W; ++i) {
    // A negative first weight lets any later positive column count. Otherwise the positive must
    // directly follow a negative: [0.1, -1, 0.5] gives 2, but [0.1, -1, 0, 0.5] gives 4, the
    // width.
    if (p[0] < 0.f ? p[i] > 0.f : (p[i - 1] < 0.f && p[i] > 0.f)) return i;
  }
  return W;
}

void getAlpha(cv::Mat& mask, int& offset) {
  const int x0 = offset;
  const int W = mask.cols;
  for (int r = 0; r < mask.rows; ++r) {
    uchar* m = mask.ptr<uchar>(r);
    // `offset` here is the rising edge found in the previous row, while the scan starts at x0.
    // With x0 = 0 and an edge at 5 in row 0, row 1 has columns 0 to 4 cleared first.
    for (int c = 0; c < std::min(offset, W); ++c) m[c] = 0;
    int state = 0;
    for (int c = std::max(x0, 0); c < W - 1; ++c) {
      // Row [0, 255, 255, 255, 0, 0] from x0 = 0 sets offset to 0 and becomes [0, 255, 255, 0, 0,
      // 0]. The falling edge clears the run's last byte, and state -1 clears the rest.
      if (state == 0 && m[c] == 0 && m[c + 1] != 0) {
        offset = c;
        state = 1;
      } else if (state == 1 && m[c] != 0 && m[c + 1] == 0) {
        state = -1;
      }
      if (state == 0 || state == -1) m[c] = 0;
    }
  }
}

}  // namespace orv
