// Per-frame side of the CPU template blender: hooks, equirectangular and cube-map blending,
// rotation, logo overlay and the logo setters.
#include <cmath>
#include <thread>

#include "ColorAdjustment.h"
#include "OrvAssert.h"
#include "SeamCut.h"
#include "SeamFinder/SeamFinder.h"
#include "TemplateBlender/BlenderBase/RowBands.h"
#include "TemplateBlender/BlenderBase/TemplateBlenderImpl.h"
#include "Transform/Transform.h"
#include "WorkerGroup.h"
#include "angles.h"
#include "llog_message.h"

namespace orv {

using template_blender::runRowBands;
namespace tdetail = Transform::detail;

namespace {

// Row bands per kernel call, and the workers used to rebuild the lens index after a seam cut.
constexpr int kBlendWorkers = 8;

// Output layout: an equirectangular image, or a 3 by 2 cube map read through cube2SphereCoord.
enum class Layout { Sphere, Cube };

// Everything the pixel kernels read. Lens views are headers into the blender's stacked tables.
struct Tables {
  // Sampled by slerpMap3 into a 3-vector direction for a map position; used only when a rotation
  // is set.
  const cv::Mat* sphereMap;
  // One byte of lens bits per map pixel; bit k flags lens k.
  const cv::Mat* alphaIndex;
  std::vector<cv::Mat> alphas;  // per lens, H by W float
  std::vector<cv::Mat> maps;    // per lens, H by W float pairs
  std::vector<cv::Mat> gains;   // per lens, H by W float triples; empty without colour gains
  // The frame's lens images, lens k at index k.
  const std::vector<cv::Mat>* images;
  // True when a rotation matrix was given; rotation then holds it, otherwise the identity.
  bool rotated;
  cv::Matx33f rotation;
  cv::Mat logo, logoAlpha;  // empty: none
  // Map width W, map height H and lens count n.
  int W, H, n;
};

// Keeps acos arguments inside [-1, 1], where rounding of a normalised vector could step just
// outside and give NaN.
inline float clampUnit(float v) { return v < -1.f ? -1.f : (v > 1.f ? 1.f : v); }

// Map position of the direction the rotation turns the map pixel (x, y) to.
inline void rotSphereMap(const Tables& t, float& x, float& y) {
  cv::Vec3f d;
  Transform::slerpMap3(*t.sphereMap, cv::Vec2f(x, y), d);
  const float* R = t.rotation.val;
  cv::Vec3f q(R[0] * d[0] + R[1] * d[1] + R[2] * d[2], R[3] * d[0] + R[4] * d[1] + R[5] * d[2],
              R[6] * d[0] + R[7] * d[1] + R[8] * d[2]);
  const float length = std::sqrt(q.dot(q));
  // Renormalised so that q[2] is the cosine of the polar angle.
  q /= length;
  const float theta = std::acos(clampUnit(q[2]));
  // Azimuth wrapped into [0, 2 pi); x runs opposite to it, so w = 0 gives x = W, which the
  // wrapping taps treat as column 0.
  const float w = std::fmod(std::atan2(q[1], q[0]) + kTwoPiF, kTwoPiF);
  // Example: q = (1, 0, 0) gives theta = pi/2 and w = 0, so x = W and y = (H - 1) / 2.
  x = (kTwoPiF - w) / kTwoPiF * static_cast<float>(t.W);
  y = theta / kPiF * static_cast<float>(t.H - 1);
}

// Lens bits of the four index cells of the bilinear cell at (x, y), given as the taps the
// samplers use: x wraps (a position of W is column 0, the right neighbour of column W - 1 is
// column 0), y is clamped (the lower neighbour of row H - 1 is row H - 1).
inline unsigned getImageIndex(const cv::Mat& index, const tdetail::Tap& tx, const tdetail::Tap& ty) {
  const unsigned char* r0 = index.ptr<unsigned char>(ty.i0);
  const unsigned char* r1 = index.ptr<unsigned char>(ty.i1);
  // Bit k of the result is set when lens k is flagged in any of the four cells; cells are bytes,
  // so only lenses 0 to 7 can be flagged.
  return r0[tx.i0] | r0[tx.i1] | r1[tx.i0] | r1[tx.i1];
}

}  // namespace

// Map position (x, y) seen by pixel (a, b) of a 3 by 2 cube map of face size f.
static void cube2SphereCoord(int a, int b, int f, int W, int H, const cv::Matx33f* rotation,
                             float& x, float& y) {
  // Face column k (0 to 2) and face row (0 or 1) of the pixel; every column from 2f on counts as
  // face 2.
  const int k = a < f ? 0 : (a < 2 * f ? 1 : 2);
  const int row = b < f ? 0 : 1;
  const float fs = static_cast<float>(f);
  // Face coordinates of the pixel centre, each inside (0, 1).
  float s = (static_cast<float>(a - k * f) + 0.5f) / fs;
  float t = (static_cast<float>(b - row * f) + 0.5f) / fs;
  // Stretches each face by 1% about its centre, so edge pixels sample just past the face border: a
  // face coordinate of 0 would map to -0.005.
  s = (s - 0.5f) * 1.01f + 0.5f;
  t = (t - 0.5f) * 1.01f + 0.5f;
  cv::Vec3f P;
  // Top row: the faces at y = +0.5, y = -0.5 and z = +0.5; bottom row: z = -0.5, x = -0.5 and x =
  // +0.5, each a point on the surface of the unit cube.
  if (row == 0) {
    if (k == 0)
      P = {s - 0.5f, 0.5f, 0.5f - t};
    else if (k == 1)
      P = {0.5f - s, -0.5f, 0.5f - t};
    else
      P = {0.5f - t, s - 0.5f, 0.5f};
  } else {
    if (k == 0)
      P = {t - 0.5f, s - 0.5f, -0.5f};
    else if (k == 1)
      P = {-0.5f, s - 0.5f, 0.5f - t};
    else
      P = {0.5f, 0.5f - s, 0.5f - t};
  }
  // The rotation turns the cube direction before it is looked up on the sphere, as rotSphereMap
  // does for the sphere layout.
  if (rotation) {
    const float* R = rotation->val;
    P = cv::Vec3f(R[0] * P[0] + R[1] * P[1] + R[2] * P[2], R[3] * P[0] + R[4] * P[1] + R[5] * P[2],
                  R[6] * P[0] + R[7] * P[1] + R[8] * P[2]);
  }
  P /= std::sqrt(P.dot(P));
  // Same longitude convention as rotSphereMap: lon = -atan2(y, x) / 2 pi, wrapped into [0, 1).
  // Example: the centre of the bottom row's third face is P = (0.5, 0, 0), which gives lon 0 and
  // lat 0.5, so x = 0 and y = (H - 1) / 2.
  float lon = static_cast<float>(std::atan2(-static_cast<double>(P[1]), static_cast<double>(P[0])) /
                                 (2 * CV_PI));
  if (lon < 0) lon += 1.f;
  const float lat = std::acos(clampUnit(P[2])) / kPiF;
  x = static_cast<float>(W) * lon;
  y = static_cast<float>(H - 1) * lat;
}

namespace {

// Stores a blended value: +0.5 and truncation (the colour-gain kernel saturates instead).
template <typename E>
inline E storeValue(float v) {
  // Rounds non-negative values to the nearest integer: 127.5 becomes 128.
  return static_cast<E>(static_cast<int>(v + 0.5f));
}

// E and cn are the output sample type and channel count; layout and withGains are template
// parameters, so each combination gets its own loop with no run-time branching on them.
template <typename E, int cn, Layout layout, bool withGains>
void blendRows(const Tables& t, cv::Mat& out, int begin, int end) {
  using Pixel = cv::Vec<E, cn>;
  using LogoPixel = cv::Vec<unsigned char, cn>;
  const int W = t.W, H = t.H;
  // Output column j reads map x = j * W / cols, so x stays below W. Example: W = 800 with 1600
  // columns gives x = 799.5 at the last column, blended between column 799 and the wrapped column
  // 0.
  const float scaleX = static_cast<float>(W) / static_cast<float>(out.cols);
  // A one-row output shows the top pole row.
  const float scaleY = out.rows > 1 ? static_cast<float>(H - 1) / static_cast<float>(out.rows - 1) : 0.f;
  // Face size of the 3 by 2 cube layout, taken from the output width.
  const int face = out.cols / 3;
  const bool hasLogo = !t.logo.empty();
  float logoRatio = 0.f, logoScale = 1.f;
  if (hasLogo) {
    // The logo spans the full map width and a band at the bottom of the map. Example: an
    // 800-column, 100-row logo with W = 800 and H = 400 gives ratio 0.25, scale 1 and logoTop 300,
    // so map rows 300 to 399 show logo rows 0 to 99.
    logoRatio = static_cast<float>(t.logo.rows) / (static_cast<float>(t.logo.cols) / 2.f);
    logoScale = static_cast<float>(t.logo.cols) / static_cast<float>(W);
  }
  const float logoTop = (1.f - logoRatio) * static_cast<float>(H);
  for (int i = begin; i < end; ++i) {
    Pixel* dst = out.ptr<Pixel>(i);
    for (int j = 0; j < out.cols; ++j) {
      float x, y;
      if (layout == Layout::Sphere) {
        x = static_cast<float>(j) * scaleX;
        y = static_cast<float>(i) * scaleY;
        if (t.rotated) rotSphereMap(t, x, y);
      } else {
        cube2SphereCoord(j, i, face, W, H, t.rotated ? &t.rotation : nullptr, x, y);
      }
      // The taps are computed once and shared by the index, weight, map and gain lookups, so all
      // of them read the same bilinear cell.
      const tdetail::Tap tx = tdetail::wrapTap(x, W), ty = tdetail::clampTap(y, H);
      unsigned mask = getImageIndex(*t.alphaIndex, tx, ty);
      float sum[cn] = {};
      float ws = 0.f;
      // Walks the lens bits from lens 0 and stops as soon as no bits remain.
      for (int k = 0; mask != 0 && k < t.n; ++k, mask >>= 1) {
        if (!(mask & 1u)) continue;
        cv::Vec<float, 1> w;
        tdetail::sampleMat(t.alphas[k], tx, ty, w, 1);
        // A flagged lens whose interpolated weight is zero (or NaN) adds nothing.
        if (!(w[0] > 0.f)) continue;
        cv::Vec2f uv;
        // Source position of this map pixel in lens k's image.
        tdetail::sampleMat(t.maps[k], tx, ty, uv, 2);
        Pixel p;
        Transform::slerpNorm00((*t.images)[k], uv, p, cn);
        if (withGains) {
          cv::Vec3f g;
          // Per-lens colour gains, one per channel, sampled at the same cell as the weight.
          tdetail::sampleMat(t.gains[k], tx, ty, g, 3);
          for (int c = 0; c < cn; ++c) sum[c] += static_cast<float>(p[c]) * w[0] * g[c];
        } else {
          for (int c = 0; c < cn; ++c) sum[c] += static_cast<float>(p[c]) * w[0];
        }
        ws += w[0];
      }
      // A pixel that no lens covers gets a sum of 0 over 1, which is black, instead of a division
      // by zero.
      if (ws <= 0.f) ws = 1.f;
      float value[cn];
      for (int c = 0; c < cn; ++c) value[c] = sum[c] / ws;
      // Inside the band from logoTop down, the logo is mixed in linearly by its alpha (0 to 255)
      // over the blended value.
      if (hasLogo && y - logoTop >= 0.f) {
        const cv::Vec2f at(logoScale * x, logoScale * (y - logoTop));
        cv::Vec<unsigned char, 1> a;
        LogoPixel L;
        Transform::slerp10(t.logoAlpha, at, a, 1);
        Transform::slerp10(t.logo, at, L, cn);
        const float alpha = static_cast<float>(a[0]) / 255.f;
        for (int c = 0; c < cn; ++c)
          value[c] = value[c] * (1.f - alpha) + static_cast<float>(L[c]) * alpha;
      }
      for (int c = 0; c < cn; ++c)
        dst[j][c] = withGains ? cv::saturate_cast<E>(value[c] + 0.5f) : storeValue<E>(value[c]);
    }
  }
}

template <Layout layout, bool withGains, typename E, int cn>
void runKernel(const Tables& t, cv::Mat& out, int workers) {
  // Each band writes only its own output rows, and the tables are only read.
  runRowBands(out.rows, workers,
              [&](int begin, int end) { blendRows<E, cn, layout, withGains>(t, out, begin, end); });
}

}  // namespace

// ---- frame and plane ----------------------------------------------------------------------

int TemplateBlenderImpl::blendImage(InputArrayList in, InputOutputArrayList out) {
  // One input list per output plane.
  ORV_ASSERT(in.size() == out.size());
  const size_t planes = in.size();
  std::vector<cv::Mat> targets(planes);
  // outputPart picks this blender's half of a stacked stereo output; every plane is cut the same
  // way.
  for (size_t i = 0; i < planes; ++i) targets[i] = outputPart(out[i].getMat());
  if (!useSeamCut && !useSeamFinder && !useColorAdjustment) {
    inner::WorkerGroup group;
    // Without hooks the planes are independent, so each plane gets a thread; each plane's kernel
    // also spreads its rows over kBlendWorkers.
    for (size_t i = 0; i < planes; ++i)
      group.run([this, &in, &targets, i] { blend(in[i], targets[i], static_cast<int>(i)); });
    group.join();
  } else {
    // The hooks rewrite the weights and the lens index that every plane reads.
    for (size_t i = 0; i < planes; ++i) blend(in[i], targets[i], static_cast<int>(i));
  }
  return 0;
}

int TemplateBlenderImpl::blend(cv::InputArray images, cv::InputOutputArray output, int plane) {
  std::vector<cv::Mat> imageVect;
  images.getMatVector(imageVect);
  {
    const size_t circleNum = static_cast<size_t>(this->circleNum);
    // The frame must hold exactly one image per lens circle parsed from the offset.
    ORV_ASSERT(circleNum == imageVect.size());
  }
  cv::Mat outImage = output.getMat();
  ORV_ASSERT(!outImage.empty());
  // Every lens image must have the output plane's type.
  for (const cv::Mat& image : imageVect) ORV_ASSERT(image.type() == outImage.type() && !image.empty());
  cv::Mat logo, logoAlpha;
  // A plane with no stored logo gets empty logo matrices, which switch the overlay off.
  if (plane >= 0 && static_cast<size_t>(plane) < logos.size()) {
    logo = logos[static_cast<size_t>(plane)];
    logoAlpha = logoAlphas[static_cast<size_t>(plane)];
  }
  const int workers = kBlendWorkers;
  cv::Mat gains;
  // Colour gains are computed from the current images and used only on the sphere path.
  if (useColorAdjustment && colorMatcher) {
    colorMatcher->setImage(imageVect);
    colorMatcher->getBGRAlpha(gains);
  }
  // The seam finder and the seam cutter see this frame's images before blending; the seam cut
  // rebuilds the lens index that the kernels read.
  if (useSeamFinder && seamFinder) seamFinder->setImage(imageVect);
  if (useSeamCut && seamCutter) doSeamCut(imageVect);
  // Any other transform type writes nothing.
  if (transformType == SPHERE) {
    if (useColorAdjustment && colorMatcher)
      alphaBlendLogo(imageVect, outImage, gains, logo, logoAlpha, workers);
    else
      alphaBlendLogo(imageVect, outImage, logo, logoAlpha, workers);
  } else if (transformType == CUBE) {
    alphaCubeBlendLogo(imageVect, outImage, logo, logoAlpha, workers);
  }
  return 0;
}

void TemplateBlenderImpl::doSeamCut(const std::vector<cv::Mat>& images) {
  // The weights are per-lens views of sphereAlpha; the lens index is rebuilt from them afterwards
  // so its bits match the updated weights.
  std::vector<cv::Mat> weights = lensViews(sphereAlpha);
  seamCutter->UpdateWeight(images, weights);
  getAlphaIndex(weights, alphaIndex, kBlendWorkers);
}

// ---- output routines ------------------------------------------------------------------------

namespace {

// alphas and maps are taken by value and moved in; the other tables are held by pointer or header,
// so they must outlive the returned Tables.
Tables makeTables(const cv::Mat& sphereMap, const cv::Mat& alphaIndex,
                  std::vector<cv::Mat> alphas, std::vector<cv::Mat> maps,
                  const std::vector<cv::Mat>& images, const cv::Mat& rotation, const cv::Mat& logo,
                  const cv::Mat& logoAlpha, int W, int H, int n) {
  Tables t{&sphereMap, &alphaIndex, std::move(alphas), std::move(maps), {}, &images,
           !rotation.empty(), cv::Matx33f::eye(), cv::Mat(), cv::Mat(), W, H, n};
  // Building a cv::Matx33f from a cv::Mat needs a 3 by 3 single-channel float matrix.
  if (t.rotated) t.rotation = cv::Matx33f(rotation);
  if (!logo.empty()) {
    // A plane's logo has the plane's channel count and an alpha of its own size.
    ORV_ASSERT(logoAlpha.type() == CV_8UC1 && logoAlpha.size() == logo.size());
    t.logo = logo;
    t.logoAlpha = logoAlpha;
  }
  return t;
}

}  // namespace

int TemplateBlenderImpl::alphaBlendLogo(const std::vector<cv::Mat>& images, cv::Mat& out,
                                        const cv::Mat& logo, const cv::Mat& logoAlpha,
                                        int workers) {
  ORV_ASSERT(!out.empty());
  const int type = out.type();
  // Accepted types: 8-bit planes of 1 to 3 channels, and one-channel 16-bit planes.
  const bool eightBit = type == CV_8UC1 || type == CV_8UC2 || type == CV_8UC3;
  if (!eightBit && type != CV_16UC1 && type != CV_16SC1) {
    ORV_LLOG(3) << "not supported outImage type!";
    return 0;
  }
  if (eightBit && !logo.empty()) ORV_ASSERT(logo.type() == type);
  // 16-bit planes get no logo, whatever logo was stored.
  Tables t = makeTables(sphereMap, alphaIndex, lensViews(sphereAlpha), lensViews(fisheye2SphereMap),
                        images, rotation, eightBit ? logo : cv::Mat(), logoAlpha, mapWidth,
                        mapHeight, circleNum);
  switch (type) {
    case CV_8UC1: runKernel<Layout::Sphere, false, unsigned char, 1>(t, out, workers); break;
    case CV_8UC2: runKernel<Layout::Sphere, false, unsigned char, 2>(t, out, workers); break;
    case CV_8UC3: runKernel<Layout::Sphere, false, unsigned char, 3>(t, out, workers); break;
    case CV_16UC1: runKernel<Layout::Sphere, false, unsigned short, 1>(t, out, workers); break;
    // Only CV_16SC1 reaches the default case.
    default: runKernel<Layout::Sphere, false, short, 1>(t, out, workers); break;
  }
  return 0;
}

int TemplateBlenderImpl::alphaBlendLogo(const std::vector<cv::Mat>& images, cv::Mat& out,
                                        const cv::Mat& gains, const cv::Mat& logo,
                                        const cv::Mat& logoAlpha, int workers) {
  ORV_ASSERT(!out.empty());
  // The gain kernel handles only three-channel 8-bit planes.
  if (out.type() != CV_8UC3) {
    ORV_LLOG(3) << "not supported outImage type!";
    return 0;
  }
  if (!logo.empty()) ORV_ASSERT(logo.type() == CV_8UC3);
  // gains stacks one mapHeight by mapWidth block per lens, which lensViews splits like the other
  // tables.
  ORV_ASSERT(gains.type() == CV_32FC3 && gains.rows == circleNum * mapHeight && gains.cols == mapWidth);
  Tables t = makeTables(sphereMap, alphaIndex, lensViews(sphereAlpha), lensViews(fisheye2SphereMap),
                        images, rotation, logo, logoAlpha, mapWidth, mapHeight, circleNum);
  cv::Mat g = gains;
  t.gains = lensViews(g);
  runKernel<Layout::Sphere, true, unsigned char, 3>(t, out, workers);
  return 0;
}

int TemplateBlenderImpl::alphaCubeBlendLogo(const std::vector<cv::Mat>& images, cv::Mat& out,
                                            const cv::Mat& logo, const cv::Mat& logoAlpha,
                                            int workers) {
  ORV_ASSERT(!out.empty());
  const int type = out.type();
  // Cube maps support only 8-bit planes of 1 to 3 channels, and colour gains are not applied here.
  if (type != CV_8UC1 && type != CV_8UC2 && type != CV_8UC3) {
    ORV_LLOG(3) << "not supported outImage type!";
    return 0;
  }
  if (!logo.empty()) ORV_ASSERT(logo.type() == type);
  Tables t = makeTables(sphereMap, alphaIndex, lensViews(sphereAlpha), lensViews(fisheye2SphereMap),
                        images, rotation, logo, logoAlpha, mapWidth, mapHeight, circleNum);
  switch (type) {
    case CV_8UC1: runKernel<Layout::Cube, false, unsigned char, 1>(t, out, workers); break;
    case CV_8UC2: runKernel<Layout::Cube, false, unsigned char, 2>(t, out, workers); break;
    default: runKernel<Layout::Cube, false, unsigned char, 3>(t, out, workers); break;
  }
  return 0;
}

// ---- logos ----------------------------------------------------------------------------------

void TemplateBlenderImpl::setLogoImage(cv::InputArray) {}

// Replaces both lists; entry i serves output plane i and must come with an alpha of its own.
void TemplateBlenderImpl::setLogoImage(const InputArrayList& logo,
                                       const InputArrayList& logoAlpha) {
  const size_t size = logo.size();
  ORV_ASSERT(size == logoAlpha.size());
  logos.assign(size, cv::Mat());
  logoAlphas.assign(size, cv::Mat());
  for (size_t i = 0; i < size; ++i) {
    // Stored as getMat returns them: for cv::Mat input, headers that share the caller's pixels.
    logos[i] = logo[i].getMat();
    logoAlphas[i] = logoAlpha[i].getMat();
  }
}

// Derives each plane's alpha from the fourth channel of an 8-bit four-channel image, or makes it
// fully opaque otherwise; the image itself is stored unchanged.
void TemplateBlenderImpl::setLogoImage(const InputArrayList& logo) {
  logos.clear();
  logoAlphas.clear();
  for (const cv::_InputArray& entry : logo) {
    cv::Mat image = entry.getMat();
    cv::Mat alpha;
    if (image.type() == CV_8UC4)
      cv::extractChannel(image, alpha, 3);
    else
      alpha = cv::Mat(image.size(), CV_8UC1, cv::Scalar(255));
    logos.push_back(image);
    logoAlphas.push_back(alpha);
  }
}

}  // namespace orv
