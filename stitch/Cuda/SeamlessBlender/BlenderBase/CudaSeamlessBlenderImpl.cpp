#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessBlenderImpl.h"

#include <cstring>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "Cuda/Dewarp/CudaDewarp.h"
#include "Cuda/OpticalFlow/CudaOptFlowCu.h"
#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessBlenderImplCu.h"
#include "Cuda/SeamlessBlender/TopFixer/CudaTopFixer.h"
#include "OrvAssert.h"
#include "TemplateBlender/BlenderBase/ZoneRamps.h"
#include "WorkerGroup.h"
#include "llog_message.h"

namespace orv {

namespace {

constexpr float kTextureCapability = 3.0f;

// The boxes around the marked (non-zero) pixels of one lens's mask: one box, or two where the
// widest run of columns without a mark splits the marked columns (a zone that crosses the
// panorama's left and right edges lies at both ends of the rows); none where nothing is marked.
std::vector<cv::Rect> markedBoxes(const cv::Mat& mask) {
  cv::Mat columns;
  cv::reduce(mask, columns, 0, cv::REDUCE_MAX);
  const uchar* marked = columns.ptr<uchar>(0);
  int first = -1, last = -1, gapFrom = 0, gapTo = 0;  // gap: the widest unmarked run [gapFrom, gapTo)
  for (int c = 0; c < columns.cols; ++c) {
    if (!marked[c]) continue;
    if (last >= 0 && c - last - 1 > gapTo - gapFrom) {
      gapFrom = last + 1;
      gapTo = c;
    }
    if (first < 0) first = c;
    last = c;
  }
  std::vector<cv::Rect> boxes;
  if (first < 0) return boxes;
  auto box = [&](int from, int to) {  // columns [from, to)
    const cv::Rect part = cv::boundingRect(mask.colRange(from, to));
    boxes.emplace_back(part.x + from, part.y, part.width, part.height);
  };
  if (gapTo > gapFrom) {
    box(first, gapFrom);
    box(gapTo, last + 1);
  } else {
    box(first, last + 1);
  }
  return boxes;
}

// Per lens (rows k H to k H + H - 1 of the lens-stacked alpha), the boxes around the pixels of
// weight strictly between 0 and 1, in the lens's own rows (markedBoxes). One lens's rows at a
// time come to the host, into the same two images: fresh pages cost more than the copy.
std::vector<std::vector<cv::Rect>> zoneBoxes(const gpu::GpuMat& alpha, int n, int H) {
  cv::Mat host, inside;
  std::vector<std::vector<cv::Rect>> boxes;
  for (int k = 0; k < n; ++k) {
    alpha.rowRange(k * H, (k + 1) * H).download(host);
    inside.create(host.size(), CV_8UC1);
    for (int r = 0; r < host.rows; ++r) {
      const float* a = host.ptr<float>(r);
      uchar* m = inside.ptr<uchar>(r);
      for (int c = 0; c < host.cols; ++c) m[c] = a[c] > 0.f && a[c] < 1.f ? 255 : 0;
    }
    boxes.push_back(markedBoxes(inside));
  }
  return boxes;
}

}  // namespace

CudaSeamlessBlenderImpl::CudaSeamlessBlenderImpl() = default;

CudaSeamlessBlenderImpl::~CudaSeamlessBlenderImpl() = default;

void CudaSeamlessBlenderImpl::beforeInit() { templateBlender = std::make_unique<CudaTemplateBlenderImpl>(); }

void CudaSeamlessBlenderImpl::resetTopFixer() {
  if (fixer) fixer->reset();
}

void CudaSeamlessBlenderImpl::setLogoImage(cv::InputArray logo) {
  if (templateBlender) templateBlender->setLogoImage(logo);
}

void CudaSeamlessBlenderImpl::setLogoImage(const InputArrayList& logos, const InputArrayList& alphas) {
  if (templateBlender) templateBlender->setLogoImage(logos, alphas);
}

void CudaSeamlessBlenderImpl::setRotation(cv::InputArray rotation) {
  if (templateBlender) templateBlender->setRotation(rotation);
}

void CudaSeamlessBlenderImpl::resetFrame() {
  SeamlessBlenderBase::resetFrame();
  opticalFlow.resetFrameOptFlow();
}

void CudaSeamlessBlenderImpl::init(const std::string& text) {
  const int64 t0 = cv::getTickCount();
  setOffset(text);
  beforeInit();
  opticalFlow.setNums(circleNum);
  templateBlender->setOutIndex(outIndex, outCount);
  templateBlender->setPanoType(panoType);
  templateBlender->setBlendAngle(blendAngle);
  templateBlender->setTransformType(transformType);
  templateBlender->setMapSize(mapWidth, mapHeight);
  templateBlender->setComputeCapability(computeCapability);
  templateBlender->init(offsetString);
  fisheye2SphereMap = templateBlender->getFisheye2SphereMap();
  sphereMap = templateBlender->getSphereMap();
  getMapAndAlpha(panoType);
  fixer.reset();
  if (useTopFixer) setTopFixer();
  afterInit();
  std::cout << "init" << " time:" << static_cast<double>(cv::getTickCount() - t0) / cv::getTickFrequency()
            << std::endl;
}

void CudaSeamlessBlenderImpl::getMapAndAlpha(PANOTYPE type) {
  const int W = mapWidth, H = mapHeight, n = circleNum, w = flowWidth, h = flowHeight;
  builtStripWidth = stripWidth;
  builtStripHeight = stripHeight;
  stripCutter.mapsChanged();
  leftSphereAlpha = gpu::GpuMat(n * H, W, CV_32FC1, cv::Scalar(0));
  rightSphereAlpha = leftSphereAlpha.clone();
  leftLine2SphereMap.create(H, W, CV_32FC2);
  rightLine2SphereMap.create(H, W, CV_32FC2);
  for (gpu::GpuMat* m : {&leftFisheye2LineMap, &rightFisheye2LineMap, &leftSphere2LineMap, &rightSphere2LineMap,
                         &flowLR, &flowRL})
    *m = gpu::GpuMat(n * h, w, CV_32FC2);
  flowLR.setTo(cv::Scalar::all(0));
  flowRL.setTo(cv::Scalar::all(0));
  stripRois.clear();
  sphereRois.clear();
  for (int i = 0; i < n; ++i) {
    stripRois.emplace_back(0, i * h, w, h);
    sphereRois.emplace_back(0, i * H, W, H);
  }

  inner::WorkerGroup lenses;
  for (int i = 0; i < n; ++i) {
    lenses.run([this, i, n, w, h, W, H, type] {
      namespace cs = cuda_orv_seamless;
      const cv::Rect strip = stripRois[static_cast<size_t>(i)], lens = sphereRois[static_cast<size_t>(i)];
      gpu::GpuMat left = leftSphereAlpha(lens), right = rightSphereAlpha(lens);
      cs::cuda_getLeftSphereAlpha(left, i, sphereMap, type, blendAngle, n, template_blender::kSetupWorkers);
      cs::cuda_getRightSphereAlpha(right, i, sphereMap, type, blendAngle, n, template_blender::kSetupWorkers);
      gpu::GpuMat lensMap = fisheye2SphereMap(lens);
      gpu::GpuMat s2l = leftSphere2LineMap(strip), f2l = leftFisheye2LineMap(strip);
      cs::cuda_getLeftSphere2LineMap(s2l, W, H, w, h, stripPolarMin, stripPolarMax, i, n, type);
      cs::cuda_mapMerge(s2l, lensMap, f2l, w, h, W, H);
      s2l = rightSphere2LineMap(strip);
      f2l = rightFisheye2LineMap(strip);
      cs::cuda_getRightSphere2LineMap(s2l, W, H, w, h, stripPolarMin, stripPolarMax, i, n, type);
      cs::cuda_mapMerge(s2l, lensMap, f2l, w, h, W, H);
      cs::cuda_getLeftLine2SphereMap(leftLine2SphereMap, left, sphereMap, w, h, W, H, stripPolarMin, stripPolarMax,
                                     i, n, type);
      cs::cuda_getRightLine2SphereMap(rightLine2SphereMap, right, sphereMap, w, h, W, H, stripPolarMin,
                                      stripPolarMax, i, n, type);
    });
  }
  lenses.join();
  leftZones = zoneBoxes(leftSphereAlpha, n, H);
  rightZones = zoneBoxes(rightSphereAlpha, n, H);
}

void CudaSeamlessBlenderImpl::getFisheye2LineMap() {
  stripCutter.mapsChanged();
  for (size_t i = 0; i < stripRois.size(); ++i) {
    const cv::Rect strip = stripRois[i];
    const gpu::GpuMat lensMap = fisheye2SphereMap(sphereRois[i]);
    gpu::GpuMat left = leftFisheye2LineMap(strip), right = rightFisheye2LineMap(strip);
    cuda_orv_seamless::cuda_mapMerge(leftSphere2LineMap(strip), lensMap, left, strip.width, strip.height, mapWidth,
                                     mapHeight);
    cuda_orv_seamless::cuda_mapMerge(rightSphere2LineMap(strip), lensMap, right, strip.width, strip.height,
                                     mapWidth, mapHeight);
  }
}

void CudaSeamlessBlenderImpl::setTopFixer() {
  std::vector<gpu::GpuMat> maps;
  for (const cv::Rect& lens : sphereRois) maps.push_back(fisheye2SphereMap(lens));
  fixer = std::make_unique<CudaTopFixer>();
  fixer->setSphereMap(sphereMap);
  fixer->setFisheye2SphereMap(maps);
}

void CudaSeamlessBlenderImpl::getOpFisheye2SphereMap(cv::InputArray images, gpu::GpuMat& map, int mode) {
  const std::vector<gpu::GpuMat> frames = gpu_array::getGpuMatVector(images);
  const int n = static_cast<int>(stripRois.size());
  ORV_ASSERT(static_cast<int>(frames.size()) == n);
  if (n == 0) return;
  const int type = frames[0].type();
  const cv::Size flowSize = stripRois[0].size();
  const cv::Size stripSize(builtStripWidth, builtStripHeight);
  const OPTFLOWTYPE method = optflowType;

  const bool textures = computeCapability >= kTextureCapability && type != CV_8UC3;
  // The top fixer makes the strip maps again before every frame; otherwise they stay as they are.
  const bool mapsKept = !(useTopFixer && fixer);
  pairStrips.resize(static_cast<size_t>(n));
  const std::vector<cudaTextureObject_t>& frameTextures =
      stripCutter.begin(frames, textures, static_cast<size_t>(2 * n));

  // Strips and flows of every pair at once: each pair owns its strips, its blocks of flowLR and
  // flowRL and its state in the flow driver.
  inner::WorkerGroup pairs;
  for (int i = 0; i < n; ++i) {
    pairs.run([&, i] {
      const int next = (i + 1) % n;
      // Every pixel of a strip is written, so the pair's strip images of the last frame are
      // simply written over.
      auto strip = [&](int side, int lens, const gpu::GpuMat& lineMap, gpu::GpuMat& out) {
        const size_t k = static_cast<size_t>(lens);
        stripCutter.cut(static_cast<size_t>(2 * i + side), frames[k], frameTextures[k], lineMap, stripSize, mapsKept,
                        out);
      };
      PairStrips& own = pairStrips[static_cast<size_t>(i)];
      strip(0, i, rightFisheye2LineMap(stripRois[static_cast<size_t>(i)]), own.left);
      strip(1, next, leftFisheye2LineMap(stripRois[static_cast<size_t>(next)]), own.right);
      const gpu::GpuMat& a = own.left;
      const gpu::GpuMat& b = own.right;
      const gpu::GpuMat lrBlock = flowLR(stripRois[static_cast<size_t>(i)]);
      const gpu::GpuMat rlBlock = flowRL(stripRois[static_cast<size_t>(i)]);
      gpu::GpuMat lr = lrBlock, rl = rlBlock;
      if (mode == 0)
        opticalFlow.calcOptFlow(a, b, lr, rl, i, method);
      else
        opticalFlow.calcFrameOptFlow(a, b, lr, rl, i, method);
      // A flow method that allocates its result leaves the blocks as they were.
      gpu::GpuMat lrOut = lrBlock, rlOut = rlBlock;
      if (lr.data != lrBlock.data) lr.copyTo(lrOut);
      if (rl.data != rlBlock.data) rl.copyTo(rlOut);
    });
  }
  pairs.join();

  // Zone rewrites, one worker per lens, each writing only its lens's part of the map. Lens k's
  // right zone takes the flow from its neighbour's strip to its own (flowRL of pair k), its left
  // zone the flow from the previous lens's strip to its own (flowLR of pair k - 1). The right
  // zone first, then the left one, in order on one stream: near the poles a lens's two zones
  // meet, and a pixel on that boundary ends with its left-zone value, as on the CPU.
  inner::WorkerGroup lenses;
  for (int k = 0; k < n; ++k) {
    lenses.run([&, k] {
      const cv::Rect& lens = sphereRois[static_cast<size_t>(k)];
      const cv::Rect& strip = stripRois[static_cast<size_t>(k)];
      const cv::Rect& prev = stripRois[static_cast<size_t>((k + n - 1) % n)];
      gpu::GpuMat block = map(lens);
      gpu::Stream stream;
      // Each rewrite over its zone's boxes only: elsewhere the weight is 0 or 1 and nothing is
      // written.
      auto rewrite = [&](const std::vector<cv::Rect>& zones, const gpu::GpuMat& line2fish, const gpu::GpuMat& flow,
                         const gpu::GpuMat& alpha, const gpu::GpuMat& line2sphere) {
        for (const cv::Rect& zone : zones) {
          gpu::GpuMat out = block(zone);
          cuda_orv_seamless::gpu_getLineSphereMap(line2fish, flow, alpha(lens)(zone), line2sphere(zone), out,
                                                  flowSize.width, flowSize.height, zone.width, zone.height, stream);
        }
      };
      rewrite(rightZones[static_cast<size_t>(k)], rightFisheye2LineMap(strip), flowRL(strip), rightSphereAlpha,
              rightLine2SphereMap);
      rewrite(leftZones[static_cast<size_t>(k)], leftFisheye2LineMap(strip), flowLR(prev), leftSphereAlpha,
              leftLine2SphereMap);
      stream.waitForCompletion();
    });
  }
  lenses.join();
}

int CudaSeamlessBlenderImpl::blendWith(const std::vector<gpu::GpuMat>& flowFrames, InputArrayList in,
                                       InputOutputArrayList out, int mode) {
  ORV_ASSERT(templateBlender != nullptr);  // init has run
  if (useTopFixer && fixer) {
    const int64 t1 = cv::getTickCount();
    fixer->setImage(flowFrames);
    getFisheye2LineMap();
    ORV_LLOG(1) << "cudaTopFixer time:" << static_cast<double>(cv::getTickCount() - t1) / cv::getTickFrequency();
  }
  getOpFisheye2SphereMap(gpu_array::input(flowFrames), fisheye2SphereMap, mode);
  templateBlender->blendImage(in, out);
  return 0;
}

int CudaSeamlessBlenderImpl::blendImage(InputArrayList in, InputOutputArrayList out) {
  ORV_ASSERT(!in.empty());
  return blendWith(gpu_array::getGpuMatVector(in[0]), in, out, 0);
}

int CudaSeamlessBlenderImpl::blendFrame(InputArrayList in, InputOutputArrayList out) {
  ORV_ASSERT(!in.empty());
  return blendWith(gpu_array::getGpuMatVector(in[0]), in, out, 1);
}

}  // namespace orv
