// The CUDA template blender: tables and textures at init, per-plane blending per frame.

#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateBlenderImpl.h"

#include <algorithm>

#include "Cuda/Dewarp/CudaCheck.h"
#include "Cuda/Dewarp/CudaDewarp.h"
#include "Cuda/Dewarp/CudaTexture.h"
#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateBlenderImplCu.h"
#include "OrvAssert.h"
#include "TemplateBlender/BlenderBase/ZoneRamps.h"
#include "Transform/Transform.h"
#include "WorkerGroup.h"

namespace orv {

namespace {

// Lens textures kept per lens: enough for the three planes of the pictures of a decoder that
// cycles through a pool of a few tens of buffers.
constexpr size_t kKeptTexturesPerLens = 64;

using cudaTexture::destroyTexture;
using cudaTexture::makeTexture;

// Normalised coordinates wrapping across the seam, clamped at the poles.
cudaTextureObject_t tableTexture(const gpu::GpuMat& image, cudaTextureFilterMode filter, cudaTextureReadMode read,
                                 const char* what) {
  return makeTexture(image, cudaAddressModeWrap, cudaAddressModeClamp, filter, read, 1, what);
}

// CV_8UC3 images get no texture. Any lens set or logo of this type is read through device views on
// the image path.
bool threeChannelBytes(const gpu::GpuMat& m) { return m.type() == CV_8UC3; }

}  // namespace

// The destructor body runs before the GpuMat members are released, so every texture object is
// destroyed while the memory it views is still allocated.
CudaTemplateBlenderImpl::~CudaTemplateBlenderImpl() {
  destroySetupTextures();
  destroyLogoTextures();
  destroyLensTextures();
}

void CudaTemplateBlenderImpl::init(const std::string& text) {
  destroySetupTextures();  // they view the tables, which may be made anew
  // The cached lens-weight tables come from the weights and the lens index that are rebuilt below,
  // so they must not outlive this call.
  lensWeightTables.clear();
  setOffset(text);
  getMapAndAlpha(panoType);
  // Below compute capability 3.0 the set-up handles stay 0. texturesReady is then false, and every
  // blend takes the image path.
  if (computeCapability >= 3.0f) getTextures();
}

void CudaTemplateBlenderImpl::getMapAndAlpha(PANOTYPE type) {
  const int W = mapWidth, H = mapHeight, n = circleNum;
  Lens::LENSVER version;
  offset.getVersion(version);
  sphereAlpha.create(n * H, W, CV_32FC1);
  // The weights start at 0 and the ramps are added into their clones. A pixel outside all of a
  // lens's zones keeps weight 0 and sets no bit in the lens index.
  sphereAlpha.setTo(cv::Scalar::all(0));
  leftSphereAlpha = sphereAlpha.clone();
  rightSphereAlpha = sphereAlpha.clone();
  fisheye2SphereMap.create(n * H, W, CV_32FC2);
  fisheye2SphereMap.setTo(cv::Scalar::all(0));
  lensRects.clear();
  // Lens i owns rows i * H to i * H + H - 1 of every stacked table. For example, with H = 960,
  // lens 2 owns rows 1920 to 2879.
  for (int i = 0; i < n; ++i) lensRects.emplace_back(0, i * H, W, H);
  sphereMap.create(H, W, CV_32FC4);
  sphereMap.setTo(cv::Scalar::all(0));
  cuda_orv_template::cuda_getSphereMap(sphereMap, gpu::Stream::Null());

  // Each lens is built by its own worker. Each worker writes only its own rectangle of the stacked
  // tables and reads the shared sphere map, so the workers do not overlap.
  inner::WorkerGroup lenses;
  for (int i = 0; i < n; ++i) {
    lenses.run([this, i, n, W, H, type, version] {
      const cv::Rect rect = lensRects[static_cast<size_t>(i)];
      cv::Mat R = cv::Mat::eye(3, 3, CV_32FC1);
      // R is composed in place as pitch (plus 90 degrees), then yaw, then roll. It is uploaded as
      // the 3 by 3 turn handed to getMapNorm.
      Transform::rotPitch(pitches[i] + 90.f, R.ptr<float>());
      Transform::rotYaw(yaws[i], R.ptr<float>());
      Transform::rotRoll(rolls[i], R.ptr<float>());
      gpu::GpuMat turn(R);
      // A header into the stacked map, so getMapNorm writes this lens's rows in place and
      // allocates nothing new.
      gpu::GpuMat map = fisheye2SphereMap(rect);
      cuda_orv::getMapNorm(map, circleX[i], circleY[i], circleRadius[i], widths[i], heights[i], W, H, lensTypes[i],
                           turn, 0, 0, 0, 0, 0.f, 0.f, gpu::Stream::Null());
      // For calibration version 8, each odd lens's map is flipped to (u, 1 - v), which reads that
      // fisheye image upside down.
      if (version == 8 && i % 2 == 1) cuda_orv_template::cuda_flipMapTopBottom(map, heights[i]);
      gpu::GpuMat mid = sphereAlpha(rect), left = leftSphereAlpha(rect), right = rightSphereAlpha(rect);
      cuda_orv_template::cuda_getMidSphereAlpha(mid, i, sphereMap, type, blendAngle, n, gpu::Stream::Null());
      cuda_orv_template::cuda_getLeftSphereAlpha(left, i, sphereMap, type, blendAngle, n, template_blender::kSetupWorkers);
      cuda_orv_template::cuda_getRightSphereAlpha(right, i, sphereMap, type, blendAngle, n, template_blender::kSetupWorkers);
      // The full weight ends as core plus rising ramp plus falling ramp. The left and right tables
      // keep the ramps alone.
      gpu::add(left, mid, mid);
      gpu::add(right, mid, mid);
      // cuda_flipMapTopBottom does not wait, so this wait makes sure the lens's GPU work is done
      // before its worker ends. After join, every table is therefore complete.
      ORV_CUDA_CHECK(cudaDeviceSynchronize(), "lens weights");
    });
  }
  lenses.join();

  std::vector<gpu::GpuMat> weights;
  for (const cv::Rect& rect : lensRects) weights.push_back(sphereAlpha(rect));
  // Released so that getAlphaIndex builds the index anew from the summed weights. Bit k is set
  // where lens k weighs more than 0.
  alphaIndex.release();
  cuda_orv::getAlphaIndex(weights, alphaIndex, W, H, gpu::Stream::Null());
}

void CudaTemplateBlenderImpl::getTextures() {
  sphereMapTexture = tableTexture(sphereMap, cudaFilterModeLinear, cudaReadModeElementType, "sphere map texture");
  alphaIndexTexture = tableTexture(alphaIndex, cudaFilterModePoint, cudaReadModeElementType, "lens index texture");
  sphereAlphaTexture = tableTexture(sphereAlpha, cudaFilterModeLinear, cudaReadModeElementType, "weights texture");
  fisheye2SphereMapTexture =
      tableTexture(fisheye2SphereMap, cudaFilterModeLinear, cudaReadModeElementType, "fisheye map texture");
}

void CudaTemplateBlenderImpl::destroySetupTextures() {
  destroyTexture(sphereMapTexture);
  destroyTexture(alphaIndexTexture);
  destroyTexture(sphereAlphaTexture);
  destroyTexture(fisheye2SphereMapTexture);
}

void CudaTemplateBlenderImpl::destroyLogoTextures() {
  for (cudaTextureObject_t& tex : logoTextures) destroyTexture(tex);
  for (cudaTextureObject_t& tex : logoAlphaTextures) destroyTexture(tex);
}

// A handle of 0 means the texture was never made, failed, or was destroyed. Any one of the four
// being 0 sends blends down the image path.
bool CudaTemplateBlenderImpl::texturesReady() const {
  return sphereMapTexture != 0 && alphaIndexTexture != 0 && sphereAlphaTexture != 0 && fisheye2SphereMapTexture != 0;
}

void CudaTemplateBlenderImpl::setRotation(cv::InputArray R) {
  if (gpu_array::isGpuMat(R)) {
    // A GPU rotation is shared, not copied, so later changes to it take effect in the next blend.
    rotation = gpu_array::getGpuMat(R);
  } else {
    const cv::Mat m = R.getMat();
    // An empty host matrix turns rotation off. The blends then use the sphere map unturned, and
    // equirectangular planes may use a lens-weight table.
    if (m.empty())
      rotation.release();
    else
      rotation.upload(m);
  }
  ORV_ASSERT(rotation.empty() || (rotation.rows == 3 && rotation.cols == 3 && rotation.type() == CV_32FC1));
}

void CudaTemplateBlenderImpl::setLogoImage(cv::InputArray) {}

void CudaTemplateBlenderImpl::setLogoImage(const InputArrayList& logo, const InputArrayList& logoAlpha) {
  const size_t size = logo.size();
  ORV_ASSERT(size == logoAlpha.size());
  // The old handles are destroyed before the vectors are reset to 0, so no texture object is lost
  // when the logo count changes.
  destroyLogoTextures();
  logoTextures.assign(size, 0);
  logoAlphaTextures.assign(size, 0);
  logos.assign(size, gpu::GpuMat());
  logoAlphas.assign(size, gpu::GpuMat());
  for (size_t k = 0; k < size; ++k) {
    logos[k] = gpu_array::getGpuMat(logo[k]);
    logoAlphas[k] = gpu_array::getGpuMat(logoAlpha[k]);
    // A CV_8UC3 logo, or a capability below 3.0, keeps handles of 0. planeLogo then gives no logo
    // on the texture path, and the image path reads logos[k] directly.
    if (computeCapability >= 3.0f && !threeChannelBytes(logos[k])) {
      logoTextures[k] = tableTexture(logos[k], cudaFilterModeLinear, cudaReadModeNormalizedFloat, "logo texture");
      logoAlphaTextures[k] =
          tableTexture(logoAlphas[k], cudaFilterModeLinear, cudaReadModeNormalizedFloat, "logo alpha texture");
    }
  }
}

void CudaTemplateBlenderImpl::setAlpha(cv::InputArray alphas) {
  std::vector<gpu::GpuMat> masks;
  if (gpu_array::isGpuMatVector(alphas)) {
    masks = gpu_array::getGpuMatVector(alphas);
  } else if (alphas.kind() == cv::_InputArray::STD_VECTOR_MAT) {
    std::vector<cv::Mat> host;
    alphas.getMatVector(host);
    for (const cv::Mat& m : host) masks.emplace_back(m);
  } else {
    return;
  }
  ORV_ASSERT(static_cast<int>(masks.size()) >= circleNum);
  // The tables cached from the old weights would no longer match the new ones.
  lensWeightTables.clear();
  gpu::Stream stream;
  for (int i = 0; i < circleNum; ++i) {
    gpu::GpuMat view = sphereAlpha(lensRects[static_cast<size_t>(i)]);
    // For CV_32FC1 masks, the view already has the target size and type, so resize writes into the
    // stacked weights. The weights texture views that memory and sees the change without being
    // made again.
    gpu::resize(masks[static_cast<size_t>(i)], view, cv::Size(mapWidth, mapHeight), 0, 0, cv::INTER_LINEAR, stream);
  }
  // The private stream is waited on before returning, so the next blend reads finished weights.
  stream.waitForCompletion();
}

const cuda_orv_template::LensWeightTable& CudaTemplateBlenderImpl::lensWeightTable(bool tabled,
                                                                                   const cv::Size& size,
                                                                                   bool texture) {
  static const cuda_orv_template::LensWeightTable none;
  // Without a table (rotation set or cube output), the empty static table makes the kernels look
  // up each pixel's lenses in the index.
  if (!tabled) return none;
  // Tables are keyed by output size and path. A 3840 by 1920 luma plane and a 1920 by 960 chroma
  // plane therefore get one table each per path.
  for (const SizedTable& t : lensWeightTables)
    if (t.size == size && t.texture == texture) return t.table;
  SizedTable t{size, texture, {}};
  // The bound downloads the index and scans it on the host. This runs only when a new table is
  // made, and lets that table be built in one pass.
  const int bound = cuda_orv_template::lensIndexBound(alphaIndex, mapWidth, mapHeight);
  if (texture)
    cuda_orv_template::lensWeightTableTexture(sphereAlphaTexture, alphaIndexTexture, size.width, size.height,
                                              mapWidth, mapHeight, circleNum, t.table, bound);
  else
    cuda_orv_template::lensWeightTableImage(sphereAlpha, alphaIndex, size.width, size.height, mapWidth, mapHeight,
                                            circleNum, t.table, bound);
  lensWeightTables.push_back(t);
  // Returns the stored entry rather than the local one, so later calls with the same key find and
  // reuse it.
  return lensWeightTables.back().table;
}

int CudaTemplateBlenderImpl::blendImage(InputArrayList in, InputOutputArrayList out) {
  for (size_t i = 0; i < in.size() && i < out.size(); ++i) {
    // outputPart picks the region of output plane i to write, either the whole plane or one half
    // of a stereo pair. Plane index i also selects that plane's logo and kept lens array.
    gpu::GpuMat target = outputPart(gpu_array::getGpuMat(out[i]));
    blend(in[i], gpu_array::inputOutput(target), static_cast<int>(i));
  }
  return 0;
}

bool CudaTemplateBlenderImpl::texturePath(const std::vector<gpu::GpuMat>& images) const {
  // The texture path needs the set-up textures, which init made only at a capability of 3.0
  // or more.
  return computeCapability >= 3.0f && texturesReady() && !images.empty() && !threeChannelBytes(images[0]);
}

CudaTemplateBlenderImpl::PlaneLogo CudaTemplateBlenderImpl::planeLogo(int plane, bool texture) const {
  PlaneLogo logo;
  const size_t p = static_cast<size_t>(plane);
  // An out-of-range or negative plane gives the empty logo, which the kernels treat as no logo.
  // The size is read from logos, which setLogoImage keeps at the same length as the texture
  // vectors.
  if (plane < 0 || p >= (texture ? logoTextures.size() : logos.size())) return logo;
  if (texture) {
    logo.texture = logoTextures[p];
    logo.alphaTexture = logoAlphaTextures[p];
  } else {
    logo.image = logos[p];
    logo.alpha = logoAlphas[p];
  }
  logo.cols = logos[p].cols;
  logo.rows = logos[p].rows;
  return logo;
}

bool CudaTemplateBlenderImpl::lensTextures(const std::vector<gpu::GpuMat>& images,
                                           std::vector<cudaTextureObject_t>& textures) {
  // Starts this call's round. The textures fetched during the round are the ones trim treats as
  // most recently used.
  keptTextures.newRound();
  bool made = true;
  for (const gpu::GpuMat& image : images) {
    const cudaTextureObject_t tex = keptTextures.get(image, [&] {
      // Lens textures use pixel coordinates (last flag 0) and clamped edges. The kernels then
      // scale each lens position by imageCols and imageRows.
      return makeTexture(image, cudaAddressModeClamp, cudaAddressModeClamp, cudaFilterModeLinear,
                         cudaReadModeNormalizedFloat, 0, "lens image texture");
    });
    textures.push_back(tex);
    // One failed texture makes the whole set unusable for this blend. Its handle is still
    // appended, so `textures` keeps one entry per image.
    made = made && tex != 0;
  }
  // The cache grows with the lens count. For example, with 6 lenses up to 384 textures stay alive
  // between frames.
  keptTextures.trim(kKeptTexturesPerLens * static_cast<size_t>(std::max(circleNum, 1)));
  return made;
}

void CudaTemplateBlenderImpl::destroyLensTextures() { keptTextures.clear(); }

cuda_orv_template::LensArray* CudaTemplateBlenderImpl::lensArray(int plane) {
  if (plane < 0) return nullptr;
  const size_t p = static_cast<size_t>(plane);
  // Grows the vector so that any plane index maps to a slot. The LensArray itself is made only on
  // first use, and later calls reuse it.
  if (lensArrays.size() <= p) lensArrays.resize(p + 1);
  if (!lensArrays[p]) lensArrays[p] = std::make_shared<cuda_orv_template::LensArray>();
  return lensArrays[p].get();
}

int CudaTemplateBlenderImpl::blend(cv::InputArray imageVect, cv::InputOutputArray outImage, int plane) {
  const std::vector<gpu::GpuMat> images = gpu_array::getGpuMatVector(imageVect);
  ORV_ASSERT(circleNum == static_cast<int>(images.size()));
  gpu::GpuMat out = gpu_array::getGpuMat(outImage);
  ORV_ASSERT(!out.empty());
  const int W = mapWidth, H = mapHeight;
  // On the texture path, only the first lens image's size is passed. Every lens position is scaled
  // by it, so all lens images of a plane are expected to share it.
  const int imageCols = images.empty() ? 0 : images[0].cols, imageRows = images.empty() ? 0 : images[0].rows;
  if (texturePath(images)) {
    std::vector<cudaTextureObject_t> inputs;
    // When a lens texture cannot be made, nothing is drawn and the image path is not tried. The
    // output keeps its previous contents and 0 is still returned.
    if (lensTextures(images, inputs)) {
      const PlaneLogo logo = planeLogo(plane, true);
      // A transform type other than SPHERE or CUBE draws nothing on either path. Only the
      // equirectangular blend takes a lens-weight table, and only when no rotation is set.
      if (transformType == SPHERE)
        cuda_orv_template::alphaBlendLogoTexture(
            inputs, out, logo.texture, logo.alphaTexture, fisheye2SphereMapTexture, sphereAlphaTexture,
            alphaIndexTexture, sphereMapTexture, rotation, W, H, imageCols, imageRows, logo.cols, logo.rows,
            lensWeightTable(rotation.empty(), out.size(), true), lensArray(plane));
      else if (transformType == CUBE)
        cuda_orv_template::cubeAlphaBlendLogoTexture(inputs, out, logo.texture, logo.alphaTexture,
                                                     fisheye2SphereMapTexture, sphereAlphaTexture, alphaIndexTexture,
                                                     rotation, W, H, imageCols, imageRows, logo.cols, logo.rows,
                                                     lensArray(plane));
    }
    return 0;
  }
  const PlaneLogo logo = planeLogo(plane, false);
  if (transformType == SPHERE)
    cuda_orv_template::alphaBlendLogoImage(images, out, logo.image, logo.alpha, fisheye2SphereMap, sphereAlpha,
                                           alphaIndex, sphereMap, rotation, W, H, imageCols, imageRows, logo.cols,
                                           logo.rows,
                                           lensWeightTable(rotation.empty(), out.size(), false),
                                           lensArray(plane));
  else if (transformType == CUBE)
    cuda_orv_template::cubeAlphaBlendLogoImage(images, out, logo.image, logo.alpha, fisheye2SphereMap, sphereAlpha,
                                               alphaIndex, rotation, W, H, imageCols, imageRows, logo.cols,
                                               logo.rows, lensArray(plane));
  return 0;
}

void CudaTemplateBlenderImpl::blendPair(cv::InputArray imagesA, cv::InputArray imagesB, const gpu::GpuMat& outA,
                                        const gpu::GpuMat& outB, int planeA, int planeB) {
  const std::vector<gpu::GpuMat> a = gpu_array::getGpuMatVector(imagesA), b = gpu_array::getGpuMatVector(imagesB);
  // One pass needs n lens pictures per plane, 8-bit single-channel planes of one size, and on the
  // texture path lens pictures of one size in both planes (the kernels scale every lens position
  // by the first's). Anything else goes plane by plane, where blend checks its arguments.
  bool together = circleNum == static_cast<int>(a.size()) && circleNum == static_cast<int>(b.size()) &&
                  !a.empty() && a[0].size() == b[0].size() && !outA.empty() && outA.type() == CV_8UC1 &&
                  outB.type() == CV_8UC1 && outA.size() == outB.size();
  for (size_t k = 0; together && k < a.size(); ++k) together = a[k].type() == CV_8UC1 && b[k].type() == CV_8UC1;
  if (!together) {
    gpu::GpuMat first = outA, second = outB;
    blend(imagesA, gpu_array::inputOutput(first), planeA);
    blend(imagesB, gpu_array::inputOutput(second), planeB);
    return;
  }
  // The kernel's entry list is plane A's n lens images followed by plane B's, the 2n layout the
  // pair wrappers expect.
  std::vector<gpu::GpuMat> images = a;
  images.insert(images.end(), b.begin(), b.end());
  // The path is chosen from plane A alone. The checks above already made both planes' lens images
  // CV_8UC1 and their first images the same size.
  const bool textures = texturePath(a);
  cuda_orv_template::PlanePair planes;
  const int plane[2] = {planeA, planeB};
  for (int q = 0; q < 2; ++q) {
    const PlaneLogo logo = planeLogo(plane[q], textures);
    planes.logoTexture[q] = logo.texture;
    planes.logoAlphaTexture[q] = logo.alphaTexture;
    planes.logo[q] = logo.image;
    planes.logoAlpha[q] = logo.alpha;
    planes.logoCols[q] = logo.cols;
    planes.logoRows[q] = logo.rows;
  }
  planes.out[0] = outA;
  planes.out[1] = outB;
  const int W = mapWidth, H = mapHeight;
  // The pair uses a table under the same rule as blend: equirectangular output with no rotation.
  // Cube output always looks lenses up.
  const bool tabled = transformType == SPHERE && rotation.empty();
  if (textures) {
    std::vector<cudaTextureObject_t> inputs;
    // As in blend, a failed lens texture leaves both outputs as they were.
    if (lensTextures(images, inputs))
      cuda_orv_template::alphaBlendLogoTexturePair(inputs, planes, transformType, fisheye2SphereMapTexture,
                                                   sphereAlphaTexture, alphaIndexTexture, sphereMapTexture, rotation,
                                                   W, H, a[0].cols, a[0].rows,
                                                   lensWeightTable(tabled, outA.size(), true),
                                                   lensArray(planeA));
    return;
  }
  cuda_orv_template::alphaBlendLogoImagePair(images, planes, transformType, fisheye2SphereMap, sphereAlpha,
                                             alphaIndex, sphereMap, rotation, W, H,
                                             lensWeightTable(tabled, outA.size(), false),
                                             lensArray(planeA));
}

}  // namespace orv
