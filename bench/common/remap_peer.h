#pragma once

// The template blend done the obvious way with OpenCV, the peer of the template blenders:
// per lens, remap maps and normalised weights at the output size, precomputed once; per frame,
// one bilinear cv::remap of each lens over the part of the output where it has weight, and the
// weighted sum, in row bands on OpenCV's parallel loop.
//
// The tables come from the blender itself (after init): its lens-stacked fisheye-to-sphere map
// (n*H by W CV_32FC2, normalised fisheye positions), its lens weights (n*H by W CV_32FC1) and
// its lens index (H by W CV_8UC1, bit k for lens k), read at the positions the blend kernels
// read them: output pixel (j, i) of C by R at map position (j * W / C, i * (H - 1) / (R - 1)),
// tables sampled bilinearly with x wrapping and y clamped, a lens counted where its bit is set
// in one of the four index cells around the position and its weight is positive, its picture
// read at lensReadPosition of the fisheye position.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace orv_bench {

// Picture position (pixel centres at whole numbers, OpenCV's convention) at which the blenders
// read a lens picture `size` pixels long for the normalised fisheye coordinate u: u * size, the
// rule of the lens maps. Keep in step with the blenders' lens read.
inline float lensReadPosition(float u, int size) { return u * static_cast<float>(size); }

// Map position of output pixel (j, i) of a C by R equirectangular output over a W by H map.
inline cv::Point2f mapPosition(int j, int i, int C, int R, int W, int H) {
  const float sx = static_cast<float>(W) / static_cast<float>(C);
  const float sy = R > 1 ? static_cast<float>(H - 1) / static_cast<float>(R - 1) : 0.f;
  return {static_cast<float>(j) * sx, static_cast<float>(i) * sy};
}

// A template blender with its lens index in reach, for building the peer.
template <class Blender>
struct WithLensIndex : Blender {
  using Blender::alphaIndex;
};

class RemapBlendPeer {
 public:
  // maps, weights, index: the blender's tables (host copies); out: the output plane size;
  // picture: the lens pictures' size for this plane.
  RemapBlendPeer(const cv::Mat& maps, const cv::Mat& weights, const cv::Mat& index, int n, cv::Size out,
                 cv::Size picture)
      : out_(out) {
    const int W = index.cols, H = index.rows;
    CV_Assert(maps.type() == CV_32FC2 && weights.type() == CV_32FC1 && index.type() == CV_8UC1);
    CV_Assert(maps.rows >= n * H && weights.rows >= n * H && maps.cols == W && weights.cols == W);
    // Per lens and output pixel: the picture position and the weight (0 where not counted).
    std::vector<cv::Mat> posX(n), posY(n), weight(n);
    for (int k = 0; k < n; ++k) {
      posX[k].create(out, CV_32FC1);
      posY[k].create(out, CV_32FC1);
      weight[k].create(out, CV_32FC1);
    }
    cv::parallel_for_(cv::Range(0, out.height), [&](const cv::Range& rows) {
      for (int i = rows.start; i < rows.end; ++i)
        for (int j = 0; j < out.width; ++j) {
          const cv::Point2f p = mapPosition(j, i, out.width, out.height, W, H);
          // Bilinear taps: x wraps, y is clamped.
          float x = std::fmod(p.x, static_cast<float>(W));
          if (x < 0) x += static_cast<float>(W);
          const float y = std::min(std::max(p.y, 0.f), static_cast<float>(H - 1));
          const int x0 = std::min(static_cast<int>(x), W - 1), y0 = static_cast<int>(y);
          const int x1 = x0 + 1 < W ? x0 + 1 : 0, y1 = y0 + 1 < H ? y0 + 1 : H - 1;
          const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
          const unsigned bits = index.at<uchar>(y0, x0) | index.at<uchar>(y0, x1) | index.at<uchar>(y1, x0) |
                                index.at<uchar>(y1, x1);
          float sum = 0;
          for (int k = 0; k < n; ++k) {
            auto tap = [&](const cv::Mat& m, int c) {
              const int r0 = k * H + y0, r1 = k * H + y1, cn = m.channels();
              const float* a = m.ptr<float>(r0);
              const float* b = m.ptr<float>(r1);
              return (1 - fy) * ((1 - fx) * a[x0 * cn + c] + fx * a[x1 * cn + c]) +
                     fy * ((1 - fx) * b[x0 * cn + c] + fx * b[x1 * cn + c]);
            };
            float w = k < 8 && (bits & (1u << k)) ? tap(weights, 0) : 0.f;
            if (!(w > 0.f)) w = 0.f;
            weight[k].at<float>(i, j) = w;
            sum += w;
            posX[k].at<float>(i, j) = lensReadPosition(tap(maps, 0), picture.width);
            posY[k].at<float>(i, j) = lensReadPosition(tap(maps, 1), picture.height);
          }
          for (int k = 0; k < n; ++k)
            if (sum > 0) weight[k].at<float>(i, j) /= sum;
        }
    });
    // Each lens over the column runs where it has weight (two at the seam), cropped to the rows
    // where it has weight; maps in OpenCV's fixed-point form for repeated remaps.
    for (int k = 0; k < n; ++k) {
      cv::Mat any;
      cv::reduce(weight[k] > 0, any, 0, cv::REDUCE_MAX);
      for (int j = 0; j < out.width;) {
        if (!any.at<uchar>(0, j)) {
          ++j;
          continue;
        }
        int end = j;
        while (end < out.width && any.at<uchar>(0, end)) ++end;
        const cv::Rect run(j, 0, end - j, out.height);
        const cv::Rect box = cv::boundingRect(weight[k](run) > 0) + run.tl();
        Piece piece;
        piece.lens = k;
        piece.rect = box;
        cv::convertMaps(posX[k](box), posY[k](box), piece.map1, piece.map2, CV_16SC2);
        piece.weight = weight[k](box).clone();
        pieces_.push_back(piece);
        j = end;
      }
    }
  }

  // The area the lenses are remapped over per frame, in output areas.
  double remappedArea() const {
    double area = 0;
    for (const Piece& p : pieces_) area += p.rect.area();
    return area / out_.area();
  }

  // The blended output (8-bit, the lens pictures' channel count) of the n lens pictures.
  void blend(const std::vector<cv::Mat>& pictures, cv::Mat& out) const {
    const int type = pictures.at(0).type(), cn = CV_MAT_CN(type);
    CV_Assert(CV_MAT_DEPTH(type) == CV_8U && cn <= 4);
    out.create(out_, type);
    sum_.create(out_, CV_32FC(cn));
    warped_.create(out_, type);
    const int stripes = 4 * cv::getNumThreads();
    cv::parallel_for_(
        cv::Range(0, out_.height),
        [&](const cv::Range& rows) {
          const cv::Rect band(0, rows.start, out_.width, rows.size());
          sum_(band).setTo(cv::Scalar::all(0));
          for (const Piece& p : pieces_) {
            const cv::Rect part = p.rect & band;
            if (part.empty()) continue;
            const cv::Rect local = part - p.rect.tl();
            cv::Mat warped = warped_(part);
            cv::remap(pictures[static_cast<size_t>(p.lens)], warped, p.map1(local), p.map2(local), cv::INTER_LINEAR,
                      cv::BORDER_REPLICATE);
            for (int r = 0; r < part.height; ++r) {
              const uchar* src = warped.ptr<uchar>(r);
              const float* w = p.weight.ptr<float>(local.y + r) + local.x;
              float* s = sum_.ptr<float>(part.y + r) + part.x * cn;
              for (int c = 0; c < part.width; ++c)
                for (int e = 0; e < cn; ++e) s[c * cn + e] += w[c] * static_cast<float>(src[c * cn + e]);
            }
          }
          cv::Mat target = out(band);
          sum_(band).convertTo(target, type);
        },
        stripes);
  }

 private:
  struct Piece {
    int lens = 0;
    cv::Rect rect;
    cv::Mat map1, map2, weight;
  };
  cv::Size out_;
  std::vector<Piece> pieces_;
  mutable cv::Mat sum_, warped_;
};

// The peer of a blender's whole frame: one RemapBlendPeer per plane (planes of the same
// picture and output sizes share one).
class FramePeer {
 public:
  FramePeer(const cv::Mat& maps, const cv::Mat& weights, const cv::Mat& index, int n,
            const std::vector<cv::Size>& pictureSizes, const std::vector<cv::Size>& outSizes) {
    CV_Assert(pictureSizes.size() == outSizes.size());
    for (size_t p = 0; p < outSizes.size(); ++p) {
      if (p > 0 && pictureSizes[p] == pictureSizes[p - 1] && outSizes[p] == outSizes[p - 1])
        planes_.push_back(planes_.back());
      else
        planes_.push_back(std::make_shared<RemapBlendPeer>(maps, weights, index, n, outSizes[p], pictureSizes[p]));
    }
    std::fprintf(stderr, "peer: each frame remaps %.2f output areas of lens pictures\n", planes_[0]->remappedArea());
  }

  // pictures[plane][lens] into out[plane].
  void blend(const std::vector<std::vector<cv::Mat>>& pictures, std::vector<cv::Mat>& out) const {
    out.resize(planes_.size());
    for (size_t p = 0; p < planes_.size(); ++p) planes_[p]->blend(pictures[p], out[p]);
  }

 private:
  std::vector<std::shared_ptr<RemapBlendPeer>> planes_;
};

// A blender, one frame of lens pictures and the blender's peer on them: what the template blend
// benchmarks share. The benchmark makes the peer with makePeer after init.
template <class Blender>
struct BlendCase {
  WithLensIndex<Blender> blender;
  std::vector<std::vector<cv::Mat>> pictures;  // [plane][lens]
  std::vector<cv::Mat> peerOut;
  std::unique_ptr<FramePeer> peer;

  explicit BlendCase(std::vector<std::vector<cv::Mat>> planes) : pictures(std::move(planes)) {}

  void makePeer(const cv::Mat& maps, const cv::Mat& weights, const cv::Mat& index, int n,
                const std::vector<cv::Size>& outSizes) {
    std::vector<cv::Size> pictureSizes;
    for (const std::vector<cv::Mat>& plane : pictures) pictureSizes.push_back(plane.at(0).size());
    peer.reset(new FramePeer(maps, weights, index, n, pictureSizes, outSizes));
  }
  void peerBlend() { peer->blend(pictures, peerOut); }
};

// Differences between two 8-bit images of one size: the largest, and the shares of elements
// that differ by more than 1 and by more than 2 levels.
struct Agreement {
  int maxDiff = 0;
  double over1 = 0, over2 = 0;
};

inline Agreement agreement(const cv::Mat& a, const cv::Mat& b) {
  CV_Assert(a.size() == b.size() && a.type() == b.type());
  cv::Mat d;
  cv::absdiff(a, b, d);
  d = d.reshape(1);
  double maxDiff = 0;
  cv::minMaxLoc(d, nullptr, &maxDiff);
  const double total = static_cast<double>(d.total());
  return {static_cast<int>(maxDiff), cv::countNonZero(d > 1) / total, cv::countNonZero(d > 2) / total};
}

// Compares every plane of ours with the peer's and reports on standard error; exits when more
// than 0.1 % of the samples of a plane differ by more than 2 levels (rounding and the weights'
// precision move a sample by a level or two; a few samples at lens borders and along edges of
// the lens index move more), since timing two different jobs would be meaningless.
inline void checkAgreement(const char* name, const std::vector<cv::Mat>& ours, const std::vector<cv::Mat>& peer) {
  CV_Assert(ours.size() == peer.size());
  for (size_t p = 0; p < ours.size(); ++p) {
    const Agreement a = agreement(ours[p], peer[p]);
    std::fprintf(stderr,
                 "%s, plane %zu against the peer: max difference %d, %.4f %% of samples differ by more than 1, "
                 "%.4f %% by more than 2\n",
                 name, p, a.maxDiff, 100 * a.over1, 100 * a.over2);
    if (a.over2 > 1e-3) {
      std::fprintf(stderr, "%s: the outputs disagree, the comparison would be meaningless\n", name);
      std::exit(1);
    }
  }
}

}  // namespace orv_bench
