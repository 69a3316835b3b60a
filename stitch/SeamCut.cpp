/*
 * Builds per-lens blending weights for a six-lens rig by cutting graph-cut seams between
 * neighbouring lenses in equirectangular sphere space. Set-up fills the shared state in order:
 * Init parses the rig and turns its rotations, then setFisheye2SphereMap (or Reset, which builds
 * its own maps) stores the per-lens maps and samples each lens's feathered image circle through
 * them into initMasks. Each frame, UpdateWeight calls SeamRefiner. SeamRefiner runs
 * SeamRefinePairwise for every lens and its right neighbour in parallel. Each pairwise call
 * resamples both lenses into a turned frame, cuts the overlap with inner::SeamCut, and carries the
 * cut masks back. The two cuts of each lens are then intersected, feathered, capped by initMasks
 * and scaled to [0, 1].
 */
#include "SeamCut.h"

#include <cmath>
#include <cstdio>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "OrvAssert.h"
#include "WorkerGroup.h"
#include "angles.h"
#include "geometry.h"

namespace orv {

namespace inner {

float normL2(const cv::Point3f& a) { return (a.x * a.x + a.y * a.y) + a.z * a.z; }

float normL2(const cv::Point3f& a, const cv::Point3f& b) { return normL2(a - b); }

namespace {

// Vertices are added in row-major order, so on a fresh graph pixel (x, y) gets id y * cols + x,
// which addPixelEdges relies on. A pixel only mask1 holds is tied to the source, one only mask2
// holds to the sink, one both hold to both with equal weight, and one neither holds is left free
// for its edges to decide.
void addPixelVertices(const cv::Mat& mask1, const cv::Mat& mask2,
                      cv::detail::GCGraph<float>& graph, float terminalCost) {
  for (int y = 0; y < mask1.rows; ++y) {
    const uchar* m1 = mask1.ptr<uchar>(y);
    const uchar* m2 = mask2.ptr<uchar>(y);
    for (int x = 0; x < mask1.cols; ++x) {
      const int v = graph.addVtx();
      graph.addTermWeights(v, m1[x] ? terminalCost : 0.f, m2[x] ? terminalCost : 0.f);
    }
  }
}

// Adds the horizontal, then the vertical edge of every pixel; `cost(p, q, horizontal)` gives
// the weight before the bad-region penalty.
template <typename Cost>
void addPixelEdges(const cv::Mat& mask1, const cv::Mat& mask2, cv::detail::GCGraph<float>& graph,
                   float badRegionPenalty, Cost cost) {
  const int w = mask1.cols;
  const int h = mask1.rows;
  for (int y = 0; y < h; ++y) {
    const uchar* m1 = mask1.ptr<uchar>(y);
    const uchar* m2 = mask2.ptr<uchar>(y);
    // The next-row pointers are null on the last row; they are read only when y < h - 1.
    const uchar* n1 = y + 1 < h ? mask1.ptr<uchar>(y + 1) : nullptr;
    const uchar* n2 = y + 1 < h ? mask2.ptr<uchar>(y + 1) : nullptr;
    for (int x = 0; x < w; ++x) {
      // Example: with w = 5, pixel (2, 1) is vertex 7, its right neighbour 8 and the one below 12.
      const int v = y * w + x;
      if (x < w - 1) {
        float weight = cost(cv::Point(x, y), cv::Point(x + 1, y), true);
        // Any edge touching a pixel outside either mask costs badRegionPenalty more, so the cut
        // prefers to run where both images have data.
        if (!m1[x] || !m1[x + 1] || !m2[x] || !m2[x + 1]) weight += badRegionPenalty;
        graph.addEdges(v, v + 1, weight, weight);
      }
      if (y < h - 1) {
        float weight = cost(cv::Point(x, y), cv::Point(x, y + 1), false);
        if (!m1[x] || !n1[x] || !m2[x] || !n2[x]) weight += badRegionPenalty;
        graph.addEdges(v, v + w, weight, weight);
      }
    }
  }
}

}  // namespace

// Edge cost is the squared colour difference of the two images at p plus that at q, plus 1 so that
// even identical images prefer short seams. Example: differences (3, 4, 0) at p and 0 at q give 25
// + 0 + 1 = 26.
void setGraphWeightsColor(const cv::Mat& img1, const cv::Mat& img2, const cv::Mat& mask1,
                          const cv::Mat& mask2, cv::detail::GCGraph<float>& graph,
                          float terminalCost, float badRegionPenalty) {
  addPixelVertices(mask1, mask2, graph, terminalCost);
  addPixelEdges(mask1, mask2, graph, badRegionPenalty,
                [&](cv::Point p, cv::Point q, bool) {
                  return (normL2(img1.at<cv::Point3f>(p), img2.at<cv::Point3f>(p)) +
                          normL2(img1.at<cv::Point3f>(q), img2.at<cv::Point3f>(q))) +
                         1.f;
                });
}

// Example: colour term 26 with the four gradient samples summing to 12 gives 26 / 13 + 1 = 3, so
// seams are cheaper across strong edges.
void setGraphWeightsColorGrad(const cv::Mat& img1, const cv::Mat& img2, const cv::Mat& dx1,
                              const cv::Mat& dx2, const cv::Mat& dy1, const cv::Mat& dy2,
                              const cv::Mat& mask1, const cv::Mat& mask2,
                              cv::detail::GCGraph<float>& graph, float terminalCost,
                              float badRegionPenalty) {
  addPixelVertices(mask1, mask2, graph, terminalCost);
  addPixelEdges(mask1, mask2, graph, badRegionPenalty,
                [&](cv::Point p, cv::Point q, bool horizontal) {
                  const cv::Mat& g = horizontal ? dx1 : dy1;
                  const cv::Mat& h = horizontal ? dx2 : dy2;
                  const float grad =
                      g.at<float>(p) + g.at<float>(q) + h.at<float>(p) + h.at<float>(q) + 1.f;
                  return (normL2(img1.at<cv::Point3f>(p), img2.at<cv::Point3f>(p)) +
                          normL2(img1.at<cv::Point3f>(q), img2.at<cv::Point3f>(q))) /
                             grad +
                         1.f;
                });
}

namespace {

// Margin in pixels added on every side of the region, so the cut graph reaches past the overlap
// box.
constexpr int kGap = 10;

// Copies the region of `img`/`mask` at `roi` (common frame, image placed at `tl`), widened by
// the gap on every side, into F (CV_32FC3) and K; outside the image both are 0.
void cutOut(const cv::Mat& img, const cv::Mat& mask, cv::Point tl, const cv::Rect& roi,
            cv::Mat& F, cv::Mat& K) {
  // A depth other than CV_8U is read as three floats per pixel.
  const bool bytes = img.depth() == CV_8U;
  for (int y = -kGap; y < roi.height + kGap; ++y) {
    cv::Point3f* f = F.ptr<cv::Point3f>(y + kGap);
    uchar* k = K.ptr<uchar>(y + kGap);
    // Row of `img` for row y of the widened region. Example: roi.y = 40, tl.y = 30, y = -10 gives
    // y1 = 0.
    const int y1 = roi.y - tl.y + y;
    const bool rowInside = y1 >= 0 && y1 < img.rows;
    for (int x = -kGap; x < roi.width + kGap; ++x) {
      const int x1 = roi.x - tl.x + x;
      if (rowInside && x1 >= 0 && x1 < img.cols) {
        if (bytes) {
          const cv::Vec3b& c = img.at<cv::Vec3b>(y1, x1);
          f[x + kGap] = cv::Point3f(c[0], c[1], c[2]);
        } else {
          f[x + kGap] = img.at<cv::Point3f>(y1, x1);
        }
        k[x + kGap] = mask.at<uchar>(y1, x1);
      } else {
        f[x + kGap] = cv::Point3f(0.f, 0.f, 0.f);
        k[x + kGap] = 0;
      }
    }
  }
}

}  // namespace

int SeamCut(cv::Mat& img1, cv::Mat& img2, cv::Point2f& tl1, cv::Point2f& tl2, cv::Mat& mask1,
            cv::Mat& mask2, cv::Rect& roi) {
  // Placements are rounded to whole pixels before any indexing.
  const cv::Point p1(cvRound(tl1.x), cvRound(tl1.y));
  const cv::Point p2(cvRound(tl2.x), cvRound(tl2.y));
  // locateOverlapROI reports an empty overlap as negative width and height, so no graph is built
  // then.
  if (roi.width >= 0 && roi.height >= 0) {
    const int gw = roi.width + 2 * kGap;
    const int gh = roi.height + 2 * kGap;
    cv::Mat F1(gh, gw, CV_32FC3), F2(gh, gw, CV_32FC3), K1(gh, gw, CV_8UC1), K2(gh, gw, CV_8UC1);
    cutOut(img1, mask1, p1, roi, F1, K1);
    cutOut(img2, mask2, p2, roi, F2, K2);
    // Example: gw = 3, gh = 2 gives 1 * 3 vertical plus 2 * 2 horizontal = 7 undirected edges.
    const int edges = (gh - 1) * gw + (gw - 1) * gh;
    // Each undirected edge is stored as two directed ones.
    cv::detail::GCGraph<float> graph(gh * gw, 2 * edges);
    setGraphWeightsColor(F1, F2, K1, K2, graph, 10000.f, 1000.f);
    graph.maxFlow();
    // Only the inner region, not the gap, is written back. mask2 loses every pixel whose vertex
    // ended on the source side, the side mask1 is tied to.
    for (int y = 0; y < roi.height; ++y) {
      const int my = roi.y - p2.y + y;
      if (my < 0 || my >= mask2.rows) continue;
      uchar* m2 = mask2.ptr<uchar>(my);
      for (int x = 0; x < roi.width; ++x) {
        const int mx = roi.x - p2.x + x;
        if (mx >= 0 && mx < mask2.cols && graph.inSourceSegment((y + kGap) * gw + x + kGap))
          m2[mx] = 0;
      }
    }
  }
  // This runs even when no graph was built. mask1 then gives up whatever mask2 still holds, so
  // afterwards the two masks share no pixel.
  cv::Mat notMask2;
  cv::bitwise_not(mask2, notMask2);
  cv::bitwise_and(mask1, notMask2, mask1);
  return 1;
}

}  // namespace inner

// ---- Free helpers --------------------------------------------------------------------------

cv::Size_<int> operator*(const cv::Size_<int>& size, float k) {
  // Example: 3840 by 1920 times 0.25 gives 960 by 480.
  return cv::Size_<int>(cvRound(static_cast<float>(size.width) * k),
                        cvRound(static_cast<float>(size.height) * k));
}

int maxAxis(const Eigen::Vector3f& v) {
  const float x = std::abs(v.x()), y = std::abs(v.y()), z = std::abs(v.z());
  // Example: (1, -3, 3) fails both comparisons and gives 2.
  if (x > y) return x > z ? 0 : 2;
  return y > z ? 1 : 2;
}

template <typename T>
void cvtCVMat2EigenMat(const cv::Mat& m, Eigen::Matrix<T, 3, 3>& e) {
  ORV_ASSERT(m.rows == 3 && m.cols == 3 && m.type() == cv::DataType<T>::type);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) e(r, c) = m.at<T>(r, c);
}

// Explicit float instantiation, because the template is defined only in this file while the header
// declares it for others.
template void cvtCVMat2EigenMat<float>(const cv::Mat&, Eigen::Matrix<float, 3, 3>&);

void buildInitFisheyeMask(const tagFisheyeIntrincParams<float>& intrinsics, cv::Mat& mask,
                          cv::Size&, float scale, ViewPart part) {
  ORV_ASSERT(mask.type() == CV_8UC1);
  const float cx = intrinsics.center.x * scale;
  const float cy = intrinsics.center.y * scale;
  const float r = intrinsics.radius * scale;
  // Weight ramps from 0 at the rim to 255 at 0.4 r inside it. Example: r = 100, d = 80 gives e =
  // 20 and 20 * 255 / 40 = 127; d <= 60 gives 255.
  const float ramp = static_cast<float>(static_cast<double>(r) * 0.4);
  int rowBegin = 0, rowEnd = mask.rows, colBegin = 0, colEnd = mask.cols;
  switch (part) {
    case VIEWPART_LEFT: colEnd = static_cast<int>(mask.cols * 0.5); break;
    case VIEWPART_RIGHT: colBegin = static_cast<int>(mask.cols * 0.5); break;
    case VIEWPART_TOP: rowEnd = static_cast<int>(mask.rows * 0.5); break;
    case VIEWPART_BOTTOM: rowBegin = static_cast<int>(mask.rows * 0.5); break;
    default: break;
  }
  // Cleared first, so the half outside the selected part stays 0.
  mask.setTo(0);
  for (int i = rowBegin; i < rowEnd; ++i) {
    uchar* m = mask.ptr<uchar>(i);
    const float dy = static_cast<float>(i) - cy;
    for (int j = colBegin; j < colEnd; ++j) {
      const float dx = static_cast<float>(j) - cx;
      const float d = std::sqrt(dy * dy + dx * dx);
      const float e = d < r ? r - d : 0.f;
      m[j] = e >= ramp ? 255 : static_cast<uchar>(static_cast<int>(e * 255.f / ramp));
    }
  }
}

void buildInitMap(const tagFisheyeIntrincParams<float>& intrinsics,
                  const tagExtrincParams<float>& extrinsics, cv::Mat& map) {
  cv::Mat_<float> R(3, 3);
  extrinsics.getRotation(R.ptr<float>());
  if (map.empty()) map.create(480, 960, CV_32FC2);
  ORV_ASSERT(map.type() == CV_32FC2);
  map.setTo(cv::Scalar::all(0));
  // Rows step the polar angle from +z and columns the azimuth. Example: a 960 by 480 map gives dt
  // = pi / 480 and dp = 2pi / 960.
  const float dt = static_cast<float>(CV_PI / map.rows);
  const float dp = static_cast<float>(2.0 * CV_PI / map.cols);
  const FisheyeCamera<float> camera(intrinsics);
  for (int i = 0; i < map.rows; ++i) {
    const float t = static_cast<float>(i) * dt;
    const float s = std::sin(t);
    cv::Point3f P(0.f, 0.f, std::cos(t));
    cv::Point2f* out = map.ptr<cv::Point2f>(i);
    for (int j = 0; j < map.cols; ++j) {
      const float p = static_cast<float>(j) * dp;
      // Azimuth runs as 2pi - p, so it decreases with the column. gridDirection, gridPosition and
      // buildSphereMap use the same convention.
      P.x = s * std::cos(static_cast<float>(2.0 * CV_PI) - p);
      P.y = s * std::sin(static_cast<float>(2.0 * CV_PI) - p);
      camera.projection(P, R, out[j]);
    }
  }
}

// ---- Pairwise seam ---------------------------------------------------------------------------

namespace {

// Direction of pixel (i, j) of a W by H equirectangular grid: polar angle i * pi / H from +z,
// azimuth j * 2pi / W.
inline Eigen::Vector3f gridDirection(int i, int j, float dt, float dp) {
  const float t = static_cast<float>(i) * dt;
  const float p = static_cast<float>(j) * dp;
  const float st = static_cast<float>(std::sin(static_cast<double>(t)));
  const float ct = static_cast<float>(std::cos(static_cast<double>(t)));
  const double q = static_cast<double>(kTwoPiF - p);
  return Eigen::Vector3f(st * static_cast<float>(std::cos(q)), st * static_cast<float>(std::sin(q)),
                         ct);
}

// Grid position (x, y) of direction r, with kx pixels per radian of azimuth and ky per radian
// of polar angle.
inline void gridPosition(const Eigen::Vector3f& r, float kx, float ky, float& x, float& y) {
  const float rho =
      static_cast<float>(std::sqrt(static_cast<double>(r.x() * r.x() + r.y() * r.y())));
  // rho is never negative, so t lies in [0, pi] and y in [0, pi * ky].
  float t = std::atan2(rho, r.z());
  if (t < 0.f) t += kPiF;
  // Inverse of the 2pi - p azimuth of gridDirection. Example: r = (0, 1, 0) gives p = -pi / 2 +
  // 2pi = 3pi / 2, so x = 3W / 4 when kx = W / 2pi.
  float p = -std::atan2(r.y(), r.x());
  if (p < 0.f) p += kTwoPiF;
  y = t * ky;
  x = p * kx;
}

// Step in bytes, as getRowAddr and nextRow add it to a byte address.
inline int rowStep(const cv::Mat& m) { return static_cast<int>(m.step); }

}  // namespace

void MultiCamSeamCut::bestRotationForSeamFinder(const tagExtrincParams<float>& ext1,
                                                const tagExtrincParams<float>& ext2,
                                                cv::Mat& R) {
  // Row-major values in column-major storage: G1 and G2 are the transposed rotations.
  Eigen::Matrix3f G1, G2;
  ext1.getRotation(G1.data());
  ext2.getRotation(G2.data());
  const Eigen::Vector3f z(0.f, 0.f, 1.f);
  const Eigen::Vector3f a1 = G1 * z;
  const Eigen::Vector3f a2 = G2 * z;
  // For unit a1 and a2, v = s x (a1 x a2) works out to (1 + a1.a2)(a1 - a2). So v points along a1
  // - a2, and the directions equally far from a1 and a2 are those perpendicular to v.
  const Eigen::Vector3f s = a1 + a2;
  const Eigen::Vector3f c = a1.cross(a2);
  const Eigen::Vector3f v = s.cross(c);
  // FromTwoVectors of nearly opposite vectors loses the unit length in single precision;
  // normalised, the quaternions stay rotations.
  const Eigen::Matrix3f Q1 =
      Eigen::Quaternionf::FromTwoVectors(z, v).normalized().toRotationMatrix();
  // Q2 turns -x onto w. Both lie in the xy plane, so Q2 turns only about z and keeps the pole that
  // Q1 puts on v.
  Eigen::Vector3f w = Q1 * s;
  w.z() = 0.f;
  const Eigen::Matrix3f Q2 = Eigen::Quaternionf::FromTwoVectors(Eigen::Vector3f(-1.f, 0.f, 0.f), w)
                                 .normalized()
                                 .toRotationMatrix();
  // R = Q1 * Q2 takes the turned frame's +z to v, so the equal-distance directions lie on the
  // turned frame's equator.
  const Eigen::Matrix3f Rm = Q1 * Q2;
  R.create(3, 3, CV_32F);
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) R.at<float>(r, k) = Rm(r, k);
}

void MultiCamSeamCut::locateOverlapROI(const cv::Mat& mask, cv::Rect& roi) {
  int minX = mask.cols, maxX = 0, minY = mask.rows, maxY = 0;
  for (int r = 0; r < mask.rows; ++r) {
    const uchar* m = mask.ptr<uchar>(r);
    for (int c = 0; c < mask.cols; ++c)
      if (m[c]) {
        minX = std::min(minX, c);
        maxX = std::max(maxX, c);
        minY = std::min(minY, r);
        maxY = std::max(maxY, r);
      }
  }
  // An all-zero mask leaves minX = cols and maxX = 0, giving a negative width that SeamCut skips.
  roi = cv::Rect(minX, minY, maxX - minX, maxY - minY);
}

void MultiCamSeamCut::SeamRefinePairwise(const cv::Mat& img1, const cv::Mat& img2,
                                         const cv::Mat& initMask1, const cv::Mat& initMask2,
                                         const cv::Mat& map1, const cv::Mat& map2,
                                         const tagExtrincParams<float>& ext1,
                                         const tagExtrincParams<float>& ext2, cv::Mat& out1,
                                         cv::Mat& out2, float) {
  ORV_ASSERT(img1.type() == CV_8UC3 && img2.type() == CV_8UC3);
  ORV_ASSERT(initMask1.type() == CV_8UC1 && initMask2.size() == initMask1.size() &&
             initMask2.type() == CV_8UC1);
  ORV_ASSERT(map1.type() == CV_32FC2 && map2.type() == CV_32FC2 && !map1.empty() &&
             !map2.empty());
  const int W = initMask1.cols;
  const int H = initMask1.rows;
  cv::Mat R;
  bestRotationForSeamFinder(ext1, ext2, R);
  Eigen::Matrix3f Rm;
  cvtCVMat2EigenMat<float>(R, Rm);

  cv::Mat C(H, W, CV_8UC1), D(H, W, CV_8UC1), A(H, W, CV_8UC3), B(H, W, CV_8UC3);
  const float dt = static_cast<float>(CV_PI / H);
  const float dp = static_cast<float>(2.0 * CV_PI / W);
  // Radians to map pixels: with a 1024-column map, kx = 1024 / 2pi, and ky = rows / pi.
  const float kx = static_cast<float>(map1.cols / (2.0 * CV_PI));
  const float ky = static_cast<float>(map2.rows / CV_PI);

  auto inside = [](const cv::Point2f& uv) {
    return uv.x >= 0.f && uv.x < 1.f && uv.y >= 0.f && uv.y < 1.f;
  };
  // Each pixel of the turned grid is taken by Rm to a sphere direction and then to its sphere-grid
  // position. Both maps there give the lens coordinates (uv) and both masks give coverage.
  for (int i = 0; i < H; ++i) {
    uchar* c = C.ptr<uchar>(i);
    uchar* d = D.ptr<uchar>(i);
    cv::Vec3b* a = A.ptr<cv::Vec3b>(i);
    cv::Vec3b* b = B.ptr<cv::Vec3b>(i);
    for (int j = 0; j < W; ++j) {
      const Eigen::Vector3f r = Rm * gridDirection(i, j, dt, dp);
      float x, y;
      gridPosition(r, kx, ky, x, y);
      const cv::Point2f uva = inner::UVinterp(map1.ptr<cv::Point2f>(), x, y, map1.cols,
                                              map1.rows, rowStep(map1));
      const cv::Point2f uvb = inner::UVinterp(map2.ptr<cv::Point2f>(), x, y, map2.cols,
                                              map2.rows, rowStep(map2));
      const uchar m1 = inner::UVinterp(initMask1.ptr<uchar>(), x, y, W, H, rowStep(initMask1));
      const uchar m2 = inner::UVinterp(initMask2.ptr<uchar>(), x, y, W, H, rowStep(initMask2));
      // Any non-zero value, including the feathered rim, counts as held by that lens.
      c[j] = m1 > 0 ? 255 : 0;
      d[j] = m2 > 0 ? 255 : 0;
      // Colour is read only where the lens holds the pixel and uv falls inside [0, 1); elsewhere
      // it is black.
      a[j] = c[j] && inside(uva)
                 ? inner::NormalizedUVinterp(img1.ptr<cv::Vec3b>(), uva.x, uva.y, img1.cols,
                                             img1.rows, rowStep(img1))
                 : cv::Vec3b(0, 0, 0);
      b[j] = d[j] && inside(uvb)
                 ? inner::NormalizedUVinterp(img2.ptr<cv::Vec3b>(), uvb.x, uvb.y, img2.cols,
                                             img2.rows, rowStep(img2))
                 : cv::Vec3b(0, 0, 0);
    }
  }

  cv::Mat overlap;
  cv::bitwise_and(C, D, overlap);
  cv::Rect roi;
  locateOverlapROI(overlap, roi);
  if (roi.width >= 0 && roi.height >= 0) {
    cv::Point2f tl(0.f, 0.f);
    // A, B, C and D share the turned grid, so both placements are the origin and the ROI needs no
    // offset. C and D are cut in place.
    inner::SeamCut(A, B, tl, tl, C, D, roi);
  }

  // The transpose undoes the rotation Rm. It takes each sphere-grid direction into the turned
  // frame, where the cut masks C and D are sampled, so out1 and out2 come back in sphere space.
  const Eigen::Matrix3f Rt = Rm.transpose();
  out1.create(H, W, CV_8UC1);
  out2.create(H, W, CV_8UC1);
  for (int k = 0; k < H; ++k) {
    uchar* o1 = out1.ptr<uchar>(k);
    uchar* o2 = out2.ptr<uchar>(k);
    for (int l = 0; l < W; ++l) {
      const Eigen::Vector3f r = Rt * gridDirection(k, l, dt, dp);
      float x, y;
      gridPosition(r, kx, ky, x, y);
      o1[l] = inner::UVinterp(C.ptr<uchar>(), x, y, W, H, rowStep(C)) > 0 ? 255 : 0;
      o2[l] = inner::UVinterp(D.ptr<uchar>(), x, y, W, H, rowStep(D)) > 0 ? 255 : 0;
    }
  }
}

// ---- Set-up ----------------------------------------------------------------------------------

MultiCamSeamCut::MultiCamSeamCut()
    : imageSize(0, 0),
      outputSize(3840, 1920),
      mapSize(1024, 512),
      maskSize(1024, 512),
      mapScale(0.f),
      maskScale(0.f),
      viewPart(VIEWPART_ALL),
      feather(0.01f),
      camNum(6) {}

MultiCamSeamCut::~MultiCamSeamCut() = default;

void MultiCamSeamCut::Init(const std::string& offset) {
  std::vector<cv::Size_<int>> sizes;
  fromString<float>(offset, intrinsics, extrinsics, sizes);
  // The cutter pairs lens i with lens (i + 1) mod 6: it needs a six-lens rig.
  ORV_ASSERT(static_cast<int>(intrinsics.size()) == camNum);
  ORV_ASSERT(extrinsics.size() == intrinsics.size() && sizes.size() == intrinsics.size());
  adjustExtrincPamams(extrinsics);
  // The working image size is taken from the first lens.
  imageSize = sizes[0];
  viewPart = VIEWPART_ALL;
}

void MultiCamSeamCut::adjustExtrincPamams(std::vector<tagExtrincParams<float>>& ext) {
  ORV_ASSERT(static_cast<int>(ext.size()) >= camNum);
  float best = 0.f;
  int index = 0;
  // The lens with the largest rotation angle (axis-angle length) wins; on ties the earlier lens
  // stays, because the comparison is strict.
  for (int i = 0; i < camNum; ++i) {
    Eigen::Vector3f v;
    ext[i].getAxisAngle(v.data());
    const float n = v.norm();
    if (n > best) {
      index = i;
      best = n;
    }
  }
  Eigen::Vector3f dominant;
  ext[index].getAxisAngle(dominant.data());
  // Example: a dominant vector (0.1, -2.0, 0.3) gives axis 1, so A turns -90 degrees about x.
  const int a = maxAxis(dominant);
  // A rig turned about z keeps its orientation.
  Eigen::Matrix3f A = Eigen::Matrix3f::Identity();
  if (a == 0)
    A = Eigen::AngleAxisf(-1.5707964f, Eigen::Vector3f::UnitY()).toRotationMatrix();
  else if (a == 1)
    A = Eigen::AngleAxisf(-1.5707964f, Eigen::Vector3f::UnitX()).toRotationMatrix();
  const Eigen::Matrix3f B =
      Eigen::AngleAxisf(-3.1415927f, Eigen::Vector3f::UnitZ()).toRotationMatrix();
  // Offsets of version 7 are turned by the inverse (transpose) of A.
  const bool version7 = !intrinsics.empty() && intrinsics[0].version == 7;
  const Eigen::Matrix3f M = version7 ? Eigen::Matrix3f(A.transpose()) : A;
  for (int j = 0; j < camNum; ++j) {
    Eigen::Matrix<float, 3, 3, Eigen::RowMajor> Rj;
    ext[j].getRotation(Rj.data());
    // Each lens rotation is multiplied on the right by the rig turn and a half turn about z, then
    // stored back as axis-angle.
    const Eigen::Matrix3f turned = Rj * M * B;
    const Eigen::AngleAxisf aa(turned);
    const Eigen::Vector3f vec = aa.axis() * aa.angle();
    ext[j].setAxisAngle(vec.data());
  }
}

void MultiCamSeamCut::setFisheye2SphereMap(std::vector<cv::Mat>& maps) {
  ORV_ASSERT(static_cast<int>(maps.size()) == camNum);
  for (const cv::Mat& m : maps)
    ORV_ASSERT(m.type() == CV_32FC2 && !m.empty() && m.size() == maps[0].size());
  fisheye2SphereMaps = maps;
  const float P = static_cast<float>(maps[0].total());
  const float Q = static_cast<float>(outputSize.width * outputSize.height);
  // The scale matches pixel counts. Example: a 1024 by 512 map against 3840 by 1920 output gives
  // sqrt(524288 / 7372800) = 0.2667, and 3840 * 0.2667 = 1024.
  const float k = static_cast<float>(std::sqrt(static_cast<double>(P / Q)));
  mapScale = maskScale = k;
  mapSize = outputSize * mapScale;
  maskSize = outputSize * maskScale;
  buildInitMasks(intrinsics, fisheye2SphereMaps, imageSize);
}

void MultiCamSeamCut::buildInitMasks(const std::vector<tagFisheyeIntrincParams<float>>&,
                                     const std::vector<cv::Mat>& maps, cv::Size& size) {
  ORV_ASSERT(static_cast<int>(intrinsics.size()) >= camNum);
  ORV_ASSERT(static_cast<int>(maps.size()) >= camNum);
  // Mask pixel (c, r) reads the map at (c * ratio, r * ratio); with equal scales the ratio is 1.
  const float ratio = maskScale / mapScale;
  // Resized before the workers start, so each worker writes only its own initMasks[i] slot without
  // reallocation.
  initMasks.resize(camNum);
  weights.resize(camNum);
  // The fisheye mask is built at the image size times maskScale, matching the centre and radius
  // scaling in buildInitFisheyeMask.
  const cv::Size S = size * maskScale;
  ORV_ASSERT(S.width > 0 && S.height > 0);
  const int W = maskSize.width;
  const int H = maskSize.height;
  inner::WorkerGroup workers;
  for (int i = 0; i < camNum; ++i)
    workers.run([&, i] {
      cv::Mat F(S, CV_8UC1);
      buildInitFisheyeMask(intrinsics[i], F, size, maskScale, viewPart);
      // Pixels beyond a smaller map stay 0.
      cv::Mat mask = cv::Mat::zeros(H, W, CV_8UC1);
      const cv::Mat& map = maps[i];
      for (int r = 0; r < H; ++r) {
        uchar* m = mask.ptr<uchar>(r);
        const float y = static_cast<float>(r) * ratio;
        for (int c = 0; c < W; ++c) {
          const float x = static_cast<float>(c) * ratio;
          if (!(x < static_cast<float>(map.cols) && y < static_cast<float>(map.rows))) continue;
          const cv::Point2f uv = inner::UVinterp(map.ptr<cv::Point2f>(), x, y, map.cols,
                                                 map.rows, rowStep(map));
          // Map coordinates outside [0, 1) lie outside the lens image and give 0.
          m[c] = uv.x >= 0.f && uv.x < 1.f && uv.y >= 0.f && uv.y < 1.f
                     ? inner::NormalizedInterp(F.ptr<uchar>(), uv.x, uv.y, F.cols, F.rows,
                                               rowStep(F))
                     : 0;
        }
      }
      initMasks[i] = mask;
    });
  workers.join();
}

void MultiCamSeamCut::Init(const std::string& offset, int width, int height) {
  Init(offset);
  outputSize = cv::Size(width, height);
  // Reset builds the maps from the camera model at mapSize, which is 1024 by 512 unless set
  // earlier.
  Reset(width, height);
}

void MultiCamSeamCut::Init(const std::string& offset, cv::Mat&, std::vector<cv::Mat>& maps,
                           int width, int height) {
  Init(offset);
  ORV_ASSERT(!maps.empty());
  fisheye2SphereMaps = maps;
  outputSize = cv::Size(width, height);
  const float P = static_cast<float>(maps[0].total());
  const float Q = static_cast<float>(width * height);
  // Scales are computed as in setFisheye2SphereMap, but no initial masks are built here.
  mapScale = maskScale = static_cast<float>(std::sqrt(static_cast<double>(P / Q)));
  mapSize = outputSize * mapScale;
  maskSize = outputSize * maskScale;
}

void MultiCamSeamCut::Reset(int width, int height) {
  outputSize = cv::Size(width, height);
  const float P = static_cast<float>(mapSize.area());
  const float Q = static_cast<float>(width * height);
  // Example: mapSize 1024 by 512 with 3840 by 1920 output gives 0.2667.
  mapScale = maskScale = static_cast<float>(std::sqrt(static_cast<double>(P / Q)));
  initMasks.resize(camNum);
  // Fresh matrices: maps handed in earlier belong to the caller and are not overwritten.
  fisheye2SphereMaps.assign(camNum, cv::Mat());
  for (int i = 0; i < camNum; ++i) {
    fisheye2SphereMaps[i].create(mapSize, CV_32FC2);
    initMasks[i].create(maskSize, CV_8UC1);
  }
  // The maps must exist before the masks, because buildInitMasks samples them.
  buildInitMaps(intrinsics, extrinsics, imageSize);
  buildInitMasks(intrinsics, fisheye2SphereMaps, imageSize);
}

void MultiCamSeamCut::buildInitMaps(const std::vector<tagFisheyeIntrincParams<float>>& intr,
                                    const std::vector<tagExtrincParams<float>>& extr,
                                    cv::Size&) {
  ORV_ASSERT(static_cast<int>(intr.size()) >= camNum && static_cast<int>(extr.size()) >= camNum);
  for (int i = 0; i < camNum; ++i) buildInitMap(intr[i], extr[i], fisheye2SphereMaps[i]);
}

void MultiCamSeamCut::buildSphereMap(cv::Mat& map, int width, int height) {
  if (map.empty()) map = cv::Mat::zeros(height, width, CV_32FC3);
  ORV_ASSERT(map.type() == CV_32FC3 && map.rows >= height && map.cols >= width);
  // Four workers each fill a band of height / 4 rows, and the last also takes the remainder.
  // Example: height 10 gives rows 0-1, 2-3, 4-5 and 6-9.
  const int band = height / 4;
  inner::WorkerGroup workers;
  for (int k = 0; k < 4; ++k)
    workers.run([&, k] {
      const int end = k == 3 ? height : (k + 1) * band;
      for (int a = k * band; a < end; ++a) {
        const float t = static_cast<float>(a * CV_PI / height);
        const float s = std::sin(t);
        const float c = std::cos(t);
        cv::Vec3f* out = map.ptr<cv::Vec3f>(a);
        for (int i = 0; i < width; ++i) {
          const float p = kTwoPiF - static_cast<float>(i) * kTwoPiF / static_cast<float>(width);
          // Each entry is the unit direction of that sphere pixel.
          out[i] = cv::Vec3f(s * std::cos(p), s * std::sin(p), c);
        }
      }
    });
  workers.join();
}

// ---- Per frame -------------------------------------------------------------------------------

void MultiCamSeamCut::UpdateWeight(cv::InputArray images, cv::InputOutputArray out) {
  std::vector<cv::Mat> list;
  images.getMatVector(list);
  const int64 t0 = cv::getTickCount();
  SeamRefiner(list);
  const double seconds = static_cast<double>(cv::getTickCount() - t0) / cv::getTickFrequency();
  std::printf("SeamRefiner : %f ms. \n", seconds * 1000.0);
  // A list of another length is recreated with camNum entries before the copies.
  if (static_cast<int>(out.total()) != camNum) out.create(camNum, 1, CV_8U);
  for (int i = 0; i < camNum; ++i) weights[i].copyTo(out.getMatRef(i));
}

void MultiCamSeamCut::SeamRefiner(std::vector<cv::Mat>& images) {
  ORV_ASSERT(static_cast<int>(images.size()) == camNum);
  ORV_ASSERT(static_cast<int>(initMasks.size()) == camNum &&
             static_cast<int>(fisheye2SphereMaps.size()) == camNum &&
             static_cast<int>(extrinsics.size()) >= camNum);
  for (const cv::Mat& image : images)
    if (image.type() != CV_8UC3) throw "not supported type";

  weights.resize(camNum);
  // Cloned, so the cuts never overwrite initMasks. SeamRefinePairwise's create keeps these W by H
  // buffers and overwrites them.
  for (int i = 0; i < camNum; ++i) weights[i] = initMasks[i].clone();
  // Lens i's cut against its right neighbour lands in weights (even pairs) or oddMasks (odd
  // pairs), so that each matrix has one writer; camNum is even.
  std::vector<cv::Mat> oddMasks(camNum);
  inner::WorkerGroup workers;
  for (int first = 0; first < 2; ++first)
    for (int i = first; i < camNum; i += 2)
      workers.run([&, i, first] {
        const int j = (i + 1) % camNum;
        std::vector<cv::Mat>& outs = first == 0 ? weights : oddMasks;
        SeamRefinePairwise(images[i], images[j], initMasks[i], initMasks[j],
                           fisheye2SphereMaps[i], fisheye2SphereMaps[j], extrinsics[i],
                           extrinsics[j], outs[i], outs[j], maskScale);
      });
  workers.join();

  // A lens keeps only the pixels both its cuts gave it: the one against its left neighbour and the
  // one against its right.
  for (int i = 0; i < camNum; ++i) cv::bitwise_and(weights[i], oddMasks[i], weights[i]);

  for (int i = 0; i < camNum; ++i)
    workers.run([&, i] { FeatherMask(weights[i], initMasks[i], feather); });
  workers.join();

  // 0..255 becomes 0..1.
  for (int i = 0; i < camNum; ++i)
    weights[i].convertTo(weights[i], CV_32FC1, static_cast<double>(1.f / 255.f), 0);
}

void MultiCamSeamCut::FeatherMask(cv::Mat& mask, const cv::Mat& initMask, float feather) {
  const cv::Mat element =
      cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(15, 15), cv::Point(-1, -1));
  // Dilation first widens the cut region, so the feathered ramp reaches past the seam.
  cv::dilate(mask, mask, element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
             cv::morphologyDefaultBorderValue());
  cv::Mat D(mask.size(), CV_32FC1);
  cv::distanceTransform(mask, D, cv::DIST_L1, 3, CV_32F);
  // Example: with feather 0.01, full weight is reached 100 pixels from the nearest zero; distance
  // 40 gives 0.4, which becomes 102.
  D.convertTo(D, -1, static_cast<double>(feather));
  cv::threshold(D, D, 1, 1, cv::THRESH_TRUNC);
  D.convertTo(mask, CV_8U, 255);
  // The lens's initial rim falloff caps the result.
  cv::min(mask, initMask, mask);
}

}  // namespace orv
