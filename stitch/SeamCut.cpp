#include "SeamCut.h"

#include <opencv2/core.hpp>

namespace orv {

namespace inner {

float normL2(const cv::Point3f& a) { return (a.x * a.x + a.y * a.y) + a.z * a.z; }

float normL2(const cv::Point3f& a, const cv::Point3f& b) { return normL2(a - b); }

namespace {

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
    const uchar* n1 = y + 1 < h ? mask1.ptr<uchar>(y + 1) : nullptr;
    const uchar* n2 = y + 1 < h ? mask2.ptr<uchar>(y + 1) : nullptr;
    for (int x = 0; x < w; ++x) {
      const int v = y * w + x;
      if (x < w - 1) {
        float weight = cost(cv::Point(x, y), cv::Point(x + 1, y), true);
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

constexpr int kGap = 10;

// Copies the region of `img`/`mask` at `roi` (common frame, image placed at `tl`), widened by
// the gap on every side, into F (CV_32FC3) and K; outside the image both are 0.
void cutOut(const cv::Mat& img, const cv::Mat& mask, cv::Point tl, const cv::Rect& roi,
            cv::Mat& F, cv::Mat& K) {
  const bool bytes = img.depth() == CV_8U;
  for (int y = -kGap; y < roi.height + kGap; ++y) {
    cv::Point3f* f = F.ptr<cv::Point3f>(y + kGap);
    uchar* k = K.ptr<uchar>(y + kGap);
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
  const cv::Point p1(cvRound(tl1.x), cvRound(tl1.y));
  const cv::Point p2(cvRound(tl2.x), cvRound(tl2.y));
  if (roi.width >= 0 && roi.height >= 0) {
    const int gw = roi.width + 2 * kGap;
    const int gh = roi.height + 2 * kGap;
    cv::Mat F1(gh, gw, CV_32FC3), F2(gh, gw, CV_32FC3), K1(gh, gw, CV_8UC1), K2(gh, gw, CV_8UC1);
    cutOut(img1, mask1, p1, roi, F1, K1);
    cutOut(img2, mask2, p2, roi, F2, K2);
    const int edges = (gh - 1) * gw + (gw - 1) * gh;
    // Each undirected edge is stored as two directed ones.
    cv::detail::GCGraph<float> graph(gh * gw, 2 * edges);
    setGraphWeightsColor(F1, F2, K1, K2, graph, 10000.f, 1000.f);
    graph.maxFlow();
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
  cv::Mat notMask2;
  cv::bitwise_not(mask2, notMask2);
  cv::bitwise_and(mask1, notMask2, mask1);
  return 1;
}

}  // namespace inner

}  // namespace orv
