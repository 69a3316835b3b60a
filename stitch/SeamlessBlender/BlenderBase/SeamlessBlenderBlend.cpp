// Per-frame work of the CPU seamless blender: strips, flows, zone rewrites, rendering.
#include <opencv2/imgproc.hpp>

#include "OrvAssert.h"
#include "SeamlessBlender/BlenderBase/SeamlessBlenderImpl.h"
#include "TemplateBlender/BlenderBase/RowBands.h"
#include "TopFixer.h"
#include "Transform/Transform.h"
#include "WorkerGroup.h"
#include "llog_message.h"

namespace orv {

using template_blender::runRowBands;

int SeamlessBlenderImpl::blendImage(InputArrayList images, InputOutputArrayList outputs) {
  ORV_ASSERT(!images.empty());
  std::vector<cv::Mat> lensImages;
  images[0].getMatVector(lensImages);
  return blendWith(lensImages, images, outputs, 0);
}

int SeamlessBlenderImpl::blendFrame(InputArrayList images, InputOutputArrayList outputs) {
  ORV_ASSERT(!images.empty());
  std::vector<cv::Mat> lensImages;
  images[0].getMatVector(lensImages);
  return blendWith(lensImages, images, outputs, 1);
}

bool SeamlessBlenderImpl::runTopFixer(const std::vector<cv::Mat>& flowImages) {
  if (!fixer) return false;
  fixer->setImage(flowImages);
  getFisheye2LineMap();
  return true;
}

int SeamlessBlenderImpl::blendWith(const std::vector<cv::Mat>& flowImages, InputArrayList images,
                                   InputOutputArrayList outputs, int mode) {
  ORV_ASSERT(templateBlender != nullptr);  // init has run
  const int64 t0 = cv::getTickCount();
  if (runTopFixer(flowImages))
    ORV_LLOG(1) << "cpu topFixer time:"
                << static_cast<double>(cv::getTickCount() - t0) / cv::getTickFrequency();
  getOpFisheye2SphereMap(flowImages, fisheye2SphereMap, mode);
  templateBlender->blendImage(images, outputs);
  return 0;
}

void SeamlessBlenderImpl::getOpFisheye2SphereMap(cv::InputArray images, cv::Mat& map, int mode) {
  std::vector<cv::Mat> lensImages;
  images.getMatVector(lensImages);
  const int n = static_cast<int>(stripRois.size());
  ORV_ASSERT(static_cast<int>(lensImages.size()) == n);
  if (n == 0) return;
  const int type = lensImages[0].type();
  const cv::Size flowSize = stripRois[0].size();
  const cv::Size stripSize(builtStripWidth, builtStripHeight);
  const OPTFLOWTYPE method = optflowType;

  // Strips and flows of every pair at once: each pair owns its blocks of flowLR and flowRL and
  // its state in the flow driver.
  inner::WorkerGroup pairs;
  for (int i = 0; i < n; ++i) {
    pairs.run([&, i] {
      const int next = (i + 1) % n;
      auto strip = [&](const cv::Mat& image, const cv::Mat& lineMap) {
        cv::Mat out;
        if (stripSize == flowSize) {
          out.create(flowSize, type);
          Transform::getImageNorm(image, out, lineMap, 2);
        } else {
          cv::Mat full(stripSize, type);
          Transform::getImageNorm(image, full, lineMap, 2);
          cv::resize(full, out, flowSize, 0, 0, cv::INTER_AREA);
        }
        return out;
      };
      const cv::Mat a = strip(lensImages[static_cast<size_t>(i)],
                              rightFisheye2LineMap(stripRois[static_cast<size_t>(i)]));
      const cv::Mat b = strip(lensImages[static_cast<size_t>(next)],
                              leftFisheye2LineMap(stripRois[static_cast<size_t>(next)]));
      const cv::Mat lrBlock = flowLR(stripRois[static_cast<size_t>(i)]);
      const cv::Mat rlBlock = flowRL(stripRois[static_cast<size_t>(i)]);
      cv::Mat lr = lrBlock, rl = rlBlock;
      if (mode == 0)
        opticalFlow.calcOptFlow(a, b, lr, rl, i, method);
      else
        opticalFlow.calcFrameOptFlow(a, b, lr, rl, i, method);
      // A flow method that allocates its result leaves the blocks as they were.
      if (lr.data != lrBlock.data) lr.copyTo(lrBlock);
      if (rl.data != rlBlock.data) rl.copyTo(rlBlock);
    });
  }
  pairs.join();

  // Zone rewrites. Lens i's right zone takes the flow from its neighbour's strip to its own
  // (flowRL of pair i), its left zone the flow from the previous lens's strip to its own
  // (flowLR of pair i - 1). All right zones are rewritten first, then all left zones, so that a
  // pixel on the boundary between a lens's two zones is never written by two threads at once
  // (it ends with the left-zone value).
  for (int side = 0; side < 2; ++side) {
    inner::WorkerGroup lenses;
    for (int k = 0; k < n; ++k) {
      lenses.run([&, side, k] {
        const cv::Rect& lens = sphereRois[static_cast<size_t>(k)];
        cv::Mat block = map(lens);
        if (side == 0) {
          getLineSphereMap(rightFisheye2LineMap(stripRois[static_cast<size_t>(k)]),
                           flowRL(stripRois[static_cast<size_t>(k)]), rightSphereAlpha(lens),
                           rightLine2SphereMap, block, k, 2);
        } else {
          const int prev = (k + n - 1) % n;
          getLineSphereMap(leftFisheye2LineMap(stripRois[static_cast<size_t>(k)]),
                           flowLR(stripRois[static_cast<size_t>(prev)]), leftSphereAlpha(lens),
                           leftLine2SphereMap, block, k, 2);
        }
      });
    }
    lenses.join();
  }
}

void SeamlessBlenderImpl::getLineSphereMap(const cv::Mat& line2fish, const cv::Mat& flow,
                                           const cv::Mat& alpha, const cv::Mat& line2sphere,
                                           cv::Mat& map, int, int threads) {
  ORV_ASSERT(flow.isContinuous() && line2fish.isContinuous());
  const int w = flow.cols, h = flow.rows;
  const float lastX = static_cast<float>(w - 1), lastY = static_cast<float>(h - 1);
  const float* flowData = flow.ptr<float>();
  const float* fishData = line2fish.ptr<float>();
  runRowBands(map.rows, threads, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const float* a = alpha.ptr<float>(y);
      const cv::Vec2f* s = line2sphere.ptr<cv::Vec2f>(y);
      cv::Vec2f* out = map.ptr<cv::Vec2f>(y);
      for (int x = 0; x < map.cols; ++x) {
        if (!(a[x] > 0.f && a[x] < 1.f)) continue;
        float d[2];
        Transform::slerpFloat(flowData, s[x][0], s[x][1], d, w, h, 2);
        const float weight = 1.f - a[x];
        const float px = std::min(std::max(s[x][0] + d[0] * weight, 0.f), lastX);
        const float py = std::min(std::max(s[x][1] + d[1] * weight, 0.f), lastY);
        float fish[2];
        Transform::slerpFloat(fishData, px, py, fish, w, h, 2);
        out[x] = cv::Vec2f(fish[0], fish[1]);
      }
    }
  });
}

}  // namespace orv
