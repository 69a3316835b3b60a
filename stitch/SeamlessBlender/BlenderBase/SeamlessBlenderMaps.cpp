// Construction and set-up of the CPU seamless blender: the template blender, the blend-zone
// ramps and the seam-strip maps.
#include <cmath>

#include "OrvAssert.h"
#include "SeamlessBlender/BlenderBase/SeamlessBlenderImpl.h"
#include "TemplateBlender/BlenderBase/RowBands.h"
#include "TemplateBlender/BlenderBase/ZoneRamps.h"
#include "TopFixer.h"
#include "Transform/Transform.h"
#include "WorkerGroup.h"
#include "angles.h"

namespace orv {

using template_blender::runRowBands;
using template_blender::Sector;
using template_blender::sectorOf;
using template_blender::yawMatrix;

namespace {

// Radians per degree, used to turn the strip angle back into degrees.
constexpr float kDegree = 0.017453292f;

// Strip geometry shared by the strip builders: degrees per strip row and pixels per radian
// across the strip.
struct StripScale {
  // Degrees of polar angle covered by one strip row.
  float rowDeg;
  // Pixels per radian across the strip, so that one column step spans the same angle as one row
  // step.
  float f;
};

StripScale stripScale(float polarMin, float polarMax, int h) {
  // h must be at least 2. With the defaults (polar -5 to 185 over 1710 rows), a row is 190 / 1709
  // ≈ 0.111 degrees and f ≈ (360 / 0.111) / 2π ≈ 515 pixels per radian.
  const float rowDeg = (polarMax - polarMin) / static_cast<float>(h - 1);
  return {rowDeg, (360.f / rowDeg) / kTwoPiF};
}

// Sphere-map position of every pixel of a strip turned by R (sign -1 for a left strip, whose
// columns run against the azimuth of the turned frame, +1 for a right one).
void sphere2Line(cv::Mat& map, const cv::Matx33f& R, const StripScale& s, float polarMin, int W,
                 int H, float sign, int threads) {
  const int w = map.cols;
  // For a 216-column strip the centre is 107.5, so the seam runs between columns 107 and 108.
  const float centreColumn = static_cast<float>(w - 1) / 2.f;
  runRowBands(map.rows, threads, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      const float p = static_cast<float>(
          static_cast<double>(static_cast<float>(r) * s.rowDeg + polarMin) * CV_PI / 180.0);
      const float sinP = std::sin(p), cosP = std::cos(p);
      cv::Vec2f* out = map.ptr<cv::Vec2f>(r);
      for (int c = 0; c < w; ++c) {
        // Column offset from the centre in radians, mirrored for a left strip. Together with the
        // row's polar angle it gives a direction in the strip's frame, which R turns into the
        // sphere frame.
        const float e = sign * (static_cast<float>(c) - centreColumn) / s.f;
        const cv::Vec3f v(e, sign * sinP, cosP);
        cv::Vec3f u = R * v;
        // v is not unit length when e is non-zero, so the turned vector is normalised before its
        // angles are taken.
        u /= static_cast<float>(cv::norm(u));
        const float az = std::atan2(u[1], u[0]);
        // Clamped because rounding can push the z component just past ±1, where acos would return
        // NaN.
        const float pol = std::acos(std::max(-1.f, std::min(1.f, u[2])));
        // atan2 lies in [-π, π], so adding three full turns keeps the fmod argument positive. The
        // azimuth is mirrored (2π - az) and scaled to W columns, and the polar angle is scaled to
        // rows 0 to H - 1.
        out[c][0] = std::fmod(3.f * kTwoPiF - az, kTwoPiF) * static_cast<float>(W) / kTwoPiF;
        out[c][1] = static_cast<float>(H - 1) * pol / static_cast<float>(CV_PI);
      }
    }
  });
}

// Strip position of every zone pixel (0 < alpha < 1); other pixels keep their value.
void line2Sphere(cv::Mat& map, const cv::Mat& alpha, const cv::Mat& sphere, const cv::Matx33f& R,
                 const StripScale& s, float polarMin, int w, float sign, int threads) {
  const float centreColumn = static_cast<float>(w - 1) / 2.f;
  runRowBands(map.rows, threads, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      const cv::Vec3f* d = sphere.ptr<cv::Vec3f>(r);
      const float* a = alpha.ptr<float>(r);
      cv::Vec2f* out = map.ptr<cv::Vec2f>(r);
      for (int c = 0; c < map.cols; ++c) {
        // Only zone pixels are written. The map is shared by all lenses, so any other pixel keeps
        // what an earlier lens wrote there.
        if (!(a[c] > 0.f && a[c] < 1.f)) continue;
        // Inverse of sphere2Line. The column comes from the x component over the length in the y-z
        // plane, which undoes the normalisation of (e, ±sin p, cos p). The row comes from the
        // angle in that plane.
        const cv::Vec3f u = R * d[c];
        const float len = static_cast<float>(cv::norm(u));
        const float ux = u[0] / len, uy = u[1] / len, uz = u[2] / len;
        const float l = std::sqrt(uy * uy + uz * uz);
        const float m = std::atan2(sign * uy, uz);
        const float o = std::fmod(m / kDegree + 360.f, 360.f);
        out[c][0] = centreColumn + sign * ux * (1.f / l) * s.f;
        out[c][1] = (o - polarMin) / s.rowDeg;
      }
    }
  });
}

}  // namespace

SeamlessBlenderImpl::SeamlessBlenderImpl() = default;

SeamlessBlenderImpl::~SeamlessBlenderImpl() = default;

void SeamlessBlenderImpl::setLogoImage(cv::InputArray logo) {
  if (templateBlender) templateBlender->setLogoImage(logo);
}

void SeamlessBlenderImpl::setLogoImage(const InputArrayList& logos, const InputArrayList& alphas) {
  if (templateBlender) templateBlender->setLogoImage(logos, alphas);
}

void SeamlessBlenderImpl::setRotation(cv::InputArray rotation) {
  if (templateBlender) templateBlender->setRotation(rotation);
}

void SeamlessBlenderImpl::resetTopFixer() {
  if (fixer) fixer->reset();
}

// A new template blender is made on every init, so logos and rotation set before it must be set
// again afterwards.
void SeamlessBlenderImpl::beforeInit() {
  templateBlender = std::make_unique<TemplateBlenderImpl>();
}

// The order matters. setOffset refreshes circleNum and the lens lists before the template blender
// is made and configured. Its sphere and fisheye maps exist only after its init. getMapAndAlpha
// needs those maps, and the top fixer comes last because it reads the lens blocks that
// getMapAndAlpha lays out.
void SeamlessBlenderImpl::init(const std::string& text) {
  setOffset(text);
  beforeInit();
  templateBlender->setOutIndex(outIndex, outCount);
  templateBlender->setPanoType(panoType);
  templateBlender->setBlendAngle(blendAngle);
  templateBlender->setTransformType(transformType);
  templateBlender->setMapSize(mapWidth, mapHeight);
  templateBlender->setColorAdjustment(useColorAdjustment);
  templateBlender->setSeamFinder(useSeamFinder);
  templateBlender->init(offsetString);
  // Assigning a cv::Mat shares its data, so rewriting fisheye2SphereMap changes the map the
  // template blender renders through.
  fisheye2SphereMap = templateBlender->getFisheye2SphereMap();
  sphereMap = templateBlender->getSphereMap();
  opticalFlow.setNums(circleNum);
  getMapAndAlpha(panoType);
  // The old fixer refers to the previous maps, so it is dropped even when the top fixer is now
  // off.
  fixer.reset();
  if (useTopFixer) setTopFixer();
  afterInit();
}

void SeamlessBlenderImpl::getMapAndAlpha(PANOTYPE type) {
  const int W = mapWidth, H = mapHeight, n = circleNum, w = flowWidth, h = flowHeight;
  // Records the full strip size of this init. getOpFisheye2SphereMap compares it with the flow
  // size to decide whether sampled strips need resizing.
  builtStripWidth = stripWidth;
  builtStripHeight = stripHeight;
  // Zero outside the zones marks the pixels that no rewrite touches.
  leftSphereAlpha = cv::Mat::zeros(n * H, W, CV_32FC1);
  rightSphereAlpha = leftSphereAlpha.clone();
  leftLine2SphereMap.create(H, W, CV_32FC2);
  rightLine2SphereMap.create(H, W, CV_32FC2);
  for (cv::Mat* m : {&leftFisheye2LineMap, &rightFisheye2LineMap, &leftSphere2LineMap,
                     &rightSphere2LineMap, &flowLR, &flowRL})
    m->create(n * h, w, CV_32FC2);
  // The flow blocks start at zero before the first frame.
  flowLR.setTo(0);
  flowRL.setTo(0);
  stripRois.clear();
  sphereRois.clear();
  for (int i = 0; i < n; ++i) {
    // Lens i owns rows i*h to i*h + h - 1 of the strip tables and rows from i*H of the
    // lens-stacked maps. With h 570 and n 4, the strip tables have 2280 rows.
    stripRois.emplace_back(0, i * h, w, h);
    sphereRois.emplace_back(0, i * H, W, H);
  }

  inner::WorkerGroup lenses;
  for (int i = 0; i < n; ++i) {
    // Each lens task writes only its own blocks, so the lenses run in parallel. The shared
    // line-to-sphere maps are left to the serial loop below.
    lenses.run([this, i, W, H, n, w, h, type] {
      const cv::Rect& strip = stripRois[static_cast<size_t>(i)];
      const cv::Rect& lens = sphereRois[static_cast<size_t>(i)];
      cv::Mat left = leftSphereAlpha(lens), right = rightSphereAlpha(lens);
      getLeftSphereAlpha(left, W, H, i, n, sphereMap, type, template_blender::kSetupWorkers);
      getRightSphereAlpha(right, W, H, i, n, sphereMap, type, template_blender::kSetupWorkers);
      cv::Mat fisheye = fisheye2SphereMap(lens);
      cv::Mat leftS2L = leftSphere2LineMap(strip), rightS2L = rightSphere2LineMap(strip);
      getLeftSphere2LineMap(leftS2L, i, template_blender::kSetupWorkers);
      cv::Mat leftF2L = leftFisheye2LineMap(strip);
      // Combines the strip's sphere positions with the lens's fisheye-to-sphere block to give a
      // fisheye position for each strip pixel. The sphere-to-line block has to be built first.
      Transform::mapMerge(leftS2L.ptr<float>(), fisheye.ptr<float>(), leftF2L.ptr<float>(), w, h, W,
                          H);
      getRightSphere2LineMap(rightS2L, i, template_blender::kSetupWorkers);
      cv::Mat rightF2L = rightFisheye2LineMap(strip);
      Transform::mapMerge(rightS2L.ptr<float>(), fisheye.ptr<float>(), rightF2L.ptr<float>(), w, h,
                          W, H);
    });
  }
  lenses.join();
  // The strip positions of the zone pixels go into maps shared by all lenses. A pixel on the
  // boundary between two zones of one side can pass the zone test of both lenses, so these are
  // written one lens after another (the later lens keeps such a pixel), never concurrently.
  for (int i = 0; i < n; ++i) {
    const cv::Rect& lens = sphereRois[static_cast<size_t>(i)];
    getLeftLine2SphereMap(leftLine2SphereMap, leftSphereAlpha(lens), i, template_blender::kSetupWorkers);
    getRightLine2SphereMap(rightLine2SphereMap, rightSphereAlpha(lens), i, template_blender::kSetupWorkers);
  }
}

void SeamlessBlenderImpl::getLeftSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n,
                                             const cv::Mat& sphere, PANOTYPE type, int threads) {
  // The index must name a lens of the last setOffset.
  ORV_ASSERT(index >= 0 && index < circleNum);
  template_blender::leftZoneAlpha(alpha, W, H, index, n, sphere, type, blendAngle, threads);
}

void SeamlessBlenderImpl::getRightSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n,
                                              const cv::Mat& sphere, PANOTYPE type, int threads) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  template_blender::rightZoneAlpha(alpha, W, H, index, n, sphere, type, blendAngle, threads);
}

void SeamlessBlenderImpl::getMidSphereAlpha(cv::Mat& alpha, int W, int H, int index, int n,
                                            const cv::Mat& sphere, PANOTYPE type, int threads) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  template_blender::midZoneAlpha(alpha, W, H, index, n, sphere, type, blendAngle, threads);
}

void SeamlessBlenderImpl::getLeftSphere2LineMap(cv::Mat& map, int index, int threads) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  // A left strip is centred at the sector's centre plus its gap, and a right one at the centre
  // minus the gap. The strip builders turn by the negative of that yaw, and the inverse builders
  // below turn by the positive one.
  const Sector s = sectorOf(index, circleNum, panoType);
  sphere2Line(map, yawMatrix(-(s.centre + s.gap)),
              stripScale(stripPolarMin, stripPolarMax, map.rows), stripPolarMin, mapWidth,
              mapHeight, -1.f, threads);
}

void SeamlessBlenderImpl::getRightSphere2LineMap(cv::Mat& map, int index, int threads) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  const Sector s = sectorOf(index, circleNum, panoType);
  sphere2Line(map, yawMatrix(-(s.centre - s.gap)),
              stripScale(stripPolarMin, stripPolarMax, map.rows), stripPolarMin, mapWidth,
              mapHeight, 1.f, threads);
}

void SeamlessBlenderImpl::getLeftLine2SphereMap(cv::Mat& map, const cv::Mat& alpha, int index,
                                                int threads) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  const Sector s = sectorOf(index, circleNum, panoType);
  // Uses the current flowHeight and flowWidth, the sizes with which getMapAndAlpha built the strip
  // tables.
  line2Sphere(map, alpha, sphereMap, yawMatrix(s.centre + s.gap),
              stripScale(stripPolarMin, stripPolarMax, flowHeight), stripPolarMin, flowWidth, -1.f,
              threads);
}

void SeamlessBlenderImpl::getRightLine2SphereMap(cv::Mat& map, const cv::Mat& alpha, int index,
                                                 int threads) {
  ORV_ASSERT(index >= 0 && index < circleNum);
  const Sector s = sectorOf(index, circleNum, panoType);
  line2Sphere(map, alpha, sphereMap, yawMatrix(s.centre - s.gap),
              stripScale(stripPolarMin, stripPolarMax, flowHeight), stripPolarMin, flowWidth, 1.f,
              threads);
}

void SeamlessBlenderImpl::setTopFixer() {
  std::vector<cv::Mat> maps;
  // ROIs of a cv::Mat are headers over its data, so the fixer gets the lens blocks of the live
  // map, not copies. sphereRois must already be filled by getMapAndAlpha.
  for (const cv::Rect& lens : sphereRois) maps.push_back(fisheye2SphereMap(lens));
  fixer = std::make_unique<TopFixer>();
  fixer->setSphereMap(sphereMap);
  fixer->setFisheye2SphereMap(maps);
}

void SeamlessBlenderImpl::getFisheye2LineMap() {
  // H comes from the lens blocks laid out at the last init. With no lenses it is 0 and the loop
  // does not run.
  const int W = fisheye2SphereMap.cols, H = sphereRois.empty() ? 0 : sphereRois[0].height;
  // Sizes come from stripRois, so settings changed since init have no effect here. runTopFixer
  // calls this after giving the fixer new images, so the strips follow the current
  // fisheye-to-sphere map.
  for (size_t i = 0; i < stripRois.size(); ++i) {
    const cv::Rect& strip = stripRois[i];
    cv::Mat fisheye = fisheye2SphereMap(sphereRois[i]);
    cv::Mat leftS2L = leftSphere2LineMap(strip), rightS2L = rightSphere2LineMap(strip);
    cv::Mat leftF2L = leftFisheye2LineMap(strip), rightF2L = rightFisheye2LineMap(strip);
    Transform::mapMerge(leftS2L.ptr<float>(), fisheye.ptr<float>(), leftF2L.ptr<float>(),
                        strip.width, strip.height, W, H);
    Transform::mapMerge(rightS2L.ptr<float>(), fisheye.ptr<float>(), rightF2L.ptr<float>(),
                        strip.width, strip.height, W, H);
  }
}

}  // namespace orv
