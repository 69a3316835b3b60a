// The CUDA template blender: its tables against the CPU template blender's, the texture and
// image paths, stereo halves, per-plane logos, new weights.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BlendFixture.h"
#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateBlenderImpl.h"
#include "TemplateBlender/BlenderBase/TemplateBlenderImpl.h"

namespace orv {
namespace {

using namespace template_cuda_test;

// Gives the tests access to three members of the CUDA blender: the lens index table downloaded to
// the host, whether the lens textures were built at init, and how many lens textures are kept
// between frames.
class GpuBlender : public CudaTemplateBlenderImpl {
 public:
  cv::Mat index() const { return download(alphaIndex); }
  bool textures() const { return texturesReady(); }
  size_t keptLensTextures() const { return keptTextures.size(); }
};

// Every blender here gets a map W wide and H high. Lens tables stack one band of H rows per lens,
// which is why the tests slice rows i * H to (i + 1) * H. H is odd so that two stereo halves of 16
// rows leave one row over.
const int W = 64, H = 33;

// Capability 5 takes the texture path and capability 2 the image path: a blender set to 2 before
// init builds no textures, and kept textures are expected only from 3 on.
void configure(TemplateBlenderBase& b, float capability = 5.0f) {
  b.setMapSize(W, H);
  b.setComputeCapability(capability);
}

// For a mono and a first-eye panorama, each table the GPU blender builds at init must equal the
// CPU blender's bit for bit, and the GPU blender must also have built its textures.
TEST(CudaTemplateBlender, WeightsSphereMapAndIndexEqualTheCpuBlender) {
  for (PANOTYPE pano : {MONO, EYE1}) {
    GpuBlender gpuBlender;
    CpuBlender cpuBlender;
    configure(gpuBlender);
    configure(cpuBlender);
    gpuBlender.setPanoType(pano);
    cpuBlender.setPanoType(pano);
    gpuBlender.init(orv_test::kSixLensRig);
    cpuBlender.init(orv_test::kSixLensRig);
    cv::Mat sphere;
    // The device sphere map has four channels; dropping the fourth gives the three-channel map the
    // CPU blender keeps.
    cv::cvtColor(download(gpuBlender.getSphereMap()), sphere, cv::COLOR_BGRA2BGR);
    EXPECT_TRUE(equal(cpuBlender.getSphereMap(), sphere));
    EXPECT_TRUE(equal(cpuBlender.getSphereAlpha(), download(gpuBlender.getSphereAlpha()))) << pano;
    EXPECT_TRUE(equal(cpuBlender.getLeftSphereAlpha(), download(gpuBlender.getLeftSphereAlpha())));
    EXPECT_TRUE(equal(cpuBlender.getRightSphereAlpha(), download(gpuBlender.getRightSphereAlpha())));
    EXPECT_TRUE(equal(cpuBlender.index(), gpuBlender.index()));
    EXPECT_TRUE(gpuBlender.textures());
  }
}

TEST(CudaTemplateBlender, VersionEightFlipsTheOddLenses) {
  std::string eight = orv_test::kSixLensRig;
  // Changing the last character of the rig string to '8' gives the version-eight rig that the test
  // name refers to, with everything else unchanged.
  eight.back() = '8';
  GpuBlender seven, flipped;
  configure(seven);
  configure(flipped);
  seven.init(orv_test::kSixLensRig);
  flipped.init(eight);
  // Each lens takes an H-row band of this two-channel map; channel 0 is compared unchanged and
  // channel 1 as flipped.
  const cv::Mat a = download(seven.getFisheye2SphereMap()), b = download(flipped.getFisheye2SphereMap());
  for (int i = 0; i < 6; ++i) {
    std::vector<cv::Mat> ca, cb;
    cv::split(a.rowRange(i * H, (i + 1) * H), ca);
    cv::split(b.rowRange(i * H, (i + 1) * H), cb);
    EXPECT_TRUE(equal(ca[0], cb[0])) << i;
    // Picture row y becomes row 1439 - y of the 1440-row picture: v becomes 1439 / 1440 - v.
    cv::Mat expectedV = ca[1].clone();
    // Example: v = 0 becomes 0.99931, and v = 0.5 becomes 0.49931.
    const float last = 1439.f / 1440.f;
    // Only lenses 1, 3 and 5 are flipped; even lenses must match unchanged.
    if (i % 2)
      for (auto it = expectedV.begin<float>(); it != expectedV.end<float>(); ++it) *it = last - *it;
    EXPECT_TRUE(equal(expectedV, cb[1])) << i;
  }
}

// Six smooth pictures, one per lens, with seeds seed to seed + 5 so that no two lenses are alike.
std::vector<cv::Mat> planeImages(int type, cv::Size size, uint64 seed) {
  std::vector<cv::Mat> images;
  for (int k = 0; k < 6; ++k) images.push_back(smoothImage(size.height, size.width, type, seed + k));
  return images;
}

// Three planes of a YUV 4:2:0 frame: Y 64 by 32, U and V 32 by 16.
struct Frame {
  // One list of six lens pictures per plane. cv::Size takes width first, so Y lens pictures are 28
  // rows by 48 columns and U and V pictures are 14 by 24.
  std::vector<std::vector<gpu::GpuMat>> in;
  std::vector<gpu::GpuMat> out;
  explicit Frame(int rows = 32, uint64 seed = 1) {
    in.push_back(upload(planeImages(CV_8UC1, {48, 28}, seed)));
    in.push_back(upload(planeImages(CV_8UC1, {24, 14}, seed + 10)));
    in.push_back(upload(planeImages(CV_8UC1, {24, 14}, seed + 20)));
    // Outputs start at 7 so that a test can count the pixels a blend left untouched. Chroma planes
    // have half the rows, so 33 rows give 16.
    out.emplace_back(rows, 64, CV_8UC1, cv::Scalar(7));
    out.emplace_back(rows / 2, 32, CV_8UC1, cv::Scalar(7));
    out.emplace_back(rows / 2, 32, CV_8UC1, cv::Scalar(7));
  }
  // blendImage takes the planes in order, each input plane paired with the output plane at the
  // same position; 0 is expected back.
  void blend(CudaTemplateBlenderImpl& b) {
    InputArrayList inputs;
    InputOutputArrayList outputs;
    for (auto& plane : in) inputs.push_back(gpu_array::input(plane));
    for (auto& plane : out) outputs.push_back(gpu_array::inputOutput(plane));
    EXPECT_EQ(0, b.blendImage(inputs, outputs));
  }
};

// Both frames use the same seed, so the texture path and the image path see the same pictures and
// must agree within 3 levels on every plane.
TEST(CudaTemplateBlender, TexturePathFollowsTheImagePath) {
  GpuBlender textured, plain;
  configure(textured);
  configure(plain, 2.0f);
  textured.init(orv_test::kSixLensRig);
  plain.init(orv_test::kSixLensRig);
  EXPECT_FALSE(plain.textures());
  Frame a, b;
  a.blend(textured);
  b.blend(plain);
  for (int p = 0; p < 3; ++p) EXPECT_LE(maxAbsDiff(download(a.out[p]), download(b.out[p])), 3) << "plane " << p;
  // A capability raised after init finds no textures and keeps to the image path.
  plain.setComputeCapability(5.0f);
  // Frame c has the same seed as b, so bit-equal planes show the blender stayed on its image path.
  Frame c;
  c.blend(plain);
  for (int p = 0; p < 3; ++p) EXPECT_TRUE(equal(download(b.out[p]), download(c.out[p])));
}

// A constant picture must come out unchanged at every pixel of an output whose size (80 by 40)
// differs from the map. This must hold for each element type on both paths. Only as many values of
// the scalar as there are channels are used; for example, CV_8UC2 expects (90, 180).
TEST(CudaTemplateBlender, ConstantLensesGiveAConstantPanorama) {
  for (float capability : {5.0f, 2.0f}) {
    GpuBlender b;
    configure(b, capability);
    b.init(orv_test::kSixLensRig);
    for (int type : {CV_8UC1, CV_8UC2, CV_8UC3, CV_16UC1}) {
      const cv::Scalar value(90, 180, 30);
      std::vector<gpu::GpuMat> images;
      for (int k = 0; k < 6; ++k) images.emplace_back(28, 48, type, value);
      gpu::GpuMat out(40, 80, type, cv::Scalar::all(0));
      EXPECT_EQ(0, b.blend(gpu_array::input(images), out, 0));
      EXPECT_EQ(0, maxAbsDiff(cv::Mat(40, 80, type, value), download(out)))
          << cv::typeToString(type) << " capability " << capability;
    }
  }
}

TEST(CudaTemplateBlender, StereoHalvesWriteOnlyTheirHalf) {
  // 33 rows: halves of 16 rows; the last row belongs to neither.
  GpuBlender top, bottom;
  configure(top);
  configure(bottom);
  // setOutIndex(k, 2) makes the blender write only half k of two: 0 is the top and 1 the bottom.
  top.setOutIndex(0, 2);
  bottom.setOutIndex(1, 2);
  top.init(orv_test::kSixLensRig);
  bottom.init(orv_test::kSixLensRig);
  Frame lower(33), upper(33);
  lower.blend(bottom);
  upper.blend(top);
  const cv::Mat y = download(lower.out[0]), yTop = download(upper.out[0]);
  // The bottom blender writes rows 16 to 31 only: rows 0 to 15 and the spare row 32 keep their 7s.
  EXPECT_EQ(0, cv::countNonZero(y.rowRange(0, 16) != 7));
  EXPECT_EQ(0, cv::countNonZero(y.row(32) != 7));
  EXPECT_GT(cv::countNonZero(y.rowRange(16, 32) != 7), 0);
  EXPECT_EQ(0, cv::countNonZero(yTop.rowRange(16, 33) != 7));
  EXPECT_TRUE(equal(yTop.rowRange(0, 16), y.rowRange(16, 32)));  // the same panorama at half height
}

TEST(CudaTemplateBlender, OneLogoDrawsOnTheFirstPlaneOnly) {
  for (float capability : {5.0f, 2.0f}) {
    GpuBlender plain, logoed;
    configure(plain, capability);
    configure(logoed, capability);
    plain.init(orv_test::kSixLensRig);
    logoed.init(orv_test::kSixLensRig);
    // The logo is 8 rows by 64 columns, value 250, fully opaque. It is passed as a one-entry list,
    // so only plane 0 gets a logo.
    const gpu::GpuMat logo(8, 64, CV_8UC1, cv::Scalar(250)), alpha(8, 64, CV_8UC1, cv::Scalar(255));
    logoed.setLogoImage(InputArrayList{logo}, InputArrayList{alpha});
    Frame a, b;
    a.blend(plain);
    b.blend(logoed);
    // Logo 64 by 8 on a 64 by 33 map: the bottom quarter, map rows from 24.75 on.
    const cv::Mat y = download(b.out[0]);
    // Row 24 is checked by neither test, as it lies on the logo's edge.
    EXPECT_EQ(0, cv::countNonZero(y.rowRange(25, 32) != 250)) << capability;
    EXPECT_TRUE(equal(y.rowRange(0, 24), download(a.out[0]).rowRange(0, 24)));
    // Chroma planes have no logo, so they must equal the logo-free blend.
    for (int p = 1; p < 3; ++p) EXPECT_TRUE(equal(download(a.out[p]), download(b.out[p]))) << "plane " << p;
  }
}

TEST(CudaTemplateBlender, NewWeightsReplaceTheOldButNotTheIndex) {
  GpuBlender b;
  configure(b);
  b.init(orv_test::kSixLensRig);
  const cv::Mat index = b.index();
  std::vector<cv::Mat> masks;
  // Masks of 10 rows by 20 columns give lens 2 a weight of 1 and every other lens 0; the blender
  // brings them to the map size.
  for (int k = 0; k < 6; ++k) masks.emplace_back(10, 20, CV_32FC1, cv::Scalar(k == 2 ? 1.f : 0.f));
  b.setAlpha(masks);
  const cv::Mat weights = download(b.getSphereAlpha());
  // Lens 2's band is 1 everywhere and the bands of lenses 0 and 1 are 0 everywhere.
  EXPECT_EQ(0, cv::countNonZero(weights.rowRange(2 * H, 3 * H) != 1.f));
  EXPECT_EQ(0, cv::countNonZero(weights.rowRange(0, 2 * H)));
  EXPECT_TRUE(equal(index, b.index()));
  // Lens 2 alone counts, and only where the index built at init names it.
  std::vector<gpu::GpuMat> images;
  for (int k = 0; k < 6; ++k) images.emplace_back(28, 48, CV_8UC1, cv::Scalar(k == 2 ? 200 : 50));
  gpu::GpuMat out(H, W, CV_8UC1, cv::Scalar(1));
  b.blend(gpu_array::input(images), out, 0);
  const cv::Mat o = download(out);
  // The index marks lens k with bit k, so bit value 4 selects the pixels assigned to lens 2.
  cv::Mat lens2 = index & 4;
  EXPECT_EQ(0, cv::countNonZero((o != 200) & (lens2 != 0)));
  EXPECT_GT(cv::countNonZero(o == 0), 0);  // pixels whose lenses all weigh 0 now
  // Lens 2 is the only lens with weight, so each output pixel is either 200 or 0.
  EXPECT_EQ(0, cv::countNonZero((o != 0) & (o != 200)));
}

TEST(CudaTemplateBlender, SecondInitRebuildsTablesAndTextures) {
  GpuBlender b;
  configure(b);
  b.init(orv_test::kSixLensRig);
  // After a second init the tables must be 48 wide and 6 * 25 rows. Constant lens pictures of 123
  // must come out as 123 everywhere, which tables or textures of the old size would break.
  b.setMapSize(48, 25);  // new tables of another size: the textures must follow them
  b.init(orv_test::kSixLensRig);
  EXPECT_EQ(cv::Size(48, 6 * 25), b.getSphereAlpha().size());
  EXPECT_TRUE(b.textures());
  std::vector<gpu::GpuMat> images;
  for (int k = 0; k < 6; ++k) images.emplace_back(28, 48, CV_8UC1, cv::Scalar(123));
  gpu::GpuMat out(30, 60, CV_8UC1, cv::Scalar(0));
  b.blend(gpu_array::input(images), out, 0);
  EXPECT_EQ(0, cv::countNonZero(download(out) != 123));
}

TEST(CudaTemplateBlender, RotationFromTheHostOrTheGpu) {
  // A rotation given as a host matrix or as a device matrix must blend the same. An empty matrix
  // then clears the rotation, so frame c must differ from frame a.
  GpuBlender host, device;
  configure(host);
  configure(device);
  host.init(orv_test::kSixLensRig);
  device.init(orv_test::kSixLensRig);
  cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  Transform::rotYaw(40, R.ptr<float>());
  host.setRotation(R);
  device.setRotation(gpu_array::input(gpu::GpuMat(R)));
  Frame a, b, c;
  a.blend(host);
  b.blend(device);
  EXPECT_TRUE(equal(download(a.out[0]), download(b.out[0])));
  host.setRotation(cv::Mat());
  c.blend(host);
  EXPECT_FALSE(equal(download(a.out[0]), download(c.out[0])));
}

// A blender keeps its lens textures and its device copy of the lens entries from frame to frame.
// They must follow the buffers: pictures rewritten in place, a view of the same memory of another
// size, new buffers, and more buffers than it keeps, all blend as a new blender blends them.
TEST(CudaTemplateBlender, KeptLensTexturesFollowTheirBuffers) {
  // At capability 5 the first frame keeps six textures, one per lens; at capability 2 it keeps
  // none.
  for (float capability : {5.0f, 2.0f}) {
    GpuBlender kept;
    configure(kept, capability);
    kept.init(orv_test::kSixLensRig);
    // Blends the same pictures with the long-lived blender and with a newly initialised one. The
    // outputs must be equal and not all zero, so that equality is not between two empty results.
    auto check = [&](const std::vector<gpu::GpuMat>& images, const char* what) {
      GpuBlender fresh;
      configure(fresh, capability);
      fresh.init(orv_test::kSixLensRig);
      gpu::GpuMat a(40, 80, CV_8UC1, cv::Scalar(0)), b(40, 80, CV_8UC1, cv::Scalar(0));
      kept.blend(gpu_array::input(images), a, 0);
      fresh.blend(gpu_array::input(images), b, 0);
      EXPECT_TRUE(equal(download(a), download(b))) << what << ", capability " << capability;
      EXPECT_GT(cv::countNonZero(download(a)), 0) << what;
    };
    std::vector<gpu::GpuMat> images = upload(planeImages(CV_8UC1, {48, 28}, 1));
    check(images, "first frame");
    const size_t first = kept.keptLensTextures();
    EXPECT_EQ(capability >= 3.0f ? 6u : 0u, first);
    for (int k = 0; k < 6; ++k) {
      const uchar* before = images[k].data;
      images[k].upload(randomImage(28, 48, CV_8UC1, 50 + k));
      // Uploading a picture of the same size and type reuses the buffer. If the buffer moved, this
      // case would no longer test rewriting in place, so the test stops.
      ASSERT_EQ(before, images[k].data);  // rewritten in place
    }
    check(images, "pictures rewritten in place");
    // The same buffers must reuse their kept textures rather than add new ones.
    EXPECT_EQ(first, kept.keptLensTextures());
    std::vector<gpu::GpuMat> narrower;
    // The same data pointer with 40 columns instead of 48.
    for (const gpu::GpuMat& m : images) narrower.push_back(m(cv::Rect(0, 0, 40, 28)));
    check(narrower, "a narrower view of the same memory");
    // More sets of buffers than are kept (64 per lens): the oldest go, the results stay right.
    std::vector<std::vector<gpu::GpuMat>> sets;
    // Seventy distinct sets: set 0 is checked, sets 1 to 68 are blended, then set 69 is checked.
    // That is more sets than the 64 kept per lens, so set 0 must have been dropped before it is
    // checked again.
    for (int f = 0; f < 70; ++f) sets.push_back(upload(planeImages(CV_8UC1, {48, 28}, 100 + f)));
    check(sets[0], "a new buffer set");
    for (int f = 1; f < 69; ++f) {
      gpu::GpuMat out(40, 80, CV_8UC1);
      kept.blend(gpu_array::input(sets[static_cast<size_t>(f)]), out, 0);
    }
    check(sets[69], "the last of many buffer sets");
    // At most 64 kept textures per lens: 64 * 6 = 384.
    EXPECT_LE(kept.keptLensTextures(), 64u * 6u);
    check(sets[0], "an evicted buffer set again");
  }
}

}  // namespace
}  // namespace orv
