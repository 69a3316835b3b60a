// The blend kernels of the CUDA template blender: the image path against a host blend, the
// texture path against the image path, and known answers on small synthetic inputs.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "BlendFixture.h"

namespace orv {
namespace {

namespace tpl = cuda_orv_template;
using namespace template_cuda_test;

// Only the four 8-bit types get their own case. Every other type takes the ushort single-channel
// blend, and CV_16UC1 is the only such type the tests pass in.
cv::Mat hostBlend(int type, const std::vector<cv::Mat>& images, cv::Size size, const HostTables& t,
                  const cv::Mat& logo, const cv::Mat& logoAlpha, const cv::Mat& rotation, bool cube) {
  switch (type) {
    case CV_8UC1: return blend<uchar, 1>(images, size, t, logo, logoAlpha, rotation, cube);
    case CV_8UC2: return blend<uchar, 2>(images, size, t, logo, logoAlpha, rotation, cube);
    case CV_8UC3: return blend<uchar, 3>(images, size, t, logo, logoAlpha, rotation, cube);
    case CV_8UC4: return blend<uchar, 4>(images, size, t, logo, logoAlpha, rotation, cube);
    default: return blend<ushort, 1>(images, size, t, logo, logoAlpha, rotation, cube);
  }
}

// One fixed rotation with yaw 30, pitch 20 and roll -10 degrees, applied in turn to a single
// identity matrix. It turns about all three axes at once, so a kernel that mixes up rotation rows
// or signs shows up. Every test that rotates uses this same matrix.
cv::Mat someRotation() {
  cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  Transform::rotYaw(30, R.ptr<float>());
  Transform::rotPitch(20, R.ptr<float>());
  Transform::rotRoll(-10, R.ptr<float>());
  return R;
}

// Blend through the image path into a new output of `size` (filled with 77 first).
// With `tabled`, equirectangular pixels take their lenses and weights from a lens-weight table:
// `given`, or one made for the call.
cv::Mat imageBlend(const GpuTables& t, const std::vector<gpu::GpuMat>& images, cv::Size size, int type,
                   const gpu::GpuMat& logo, const gpu::GpuMat& logoAlpha, const gpu::GpuMat& rotation, bool cube,
                   bool tabled = false, const tpl::LensWeightTable* given = nullptr) {
  // The output starts at 77 rather than zero, so a pixel the kernel never writes stays 77 and
  // differs from any reference that was computed.
  gpu::GpuMat out(size, type, cv::Scalar::all(77));
  // The cube kernel takes no sphere map and no lens-weight table, so `tabled` and `given` do
  // nothing for cube output.
  if (cube)
    EXPECT_EQ(0, tpl::cubeAlphaBlendLogoImage(images, out, logo, logoAlpha, t.map, t.alpha, t.index, rotation, t.W,
                                              t.H, images[0].cols, images[0].rows, logo.cols, logo.rows));
  else if (!tabled)
    EXPECT_EQ(0, tpl::alphaBlendLogoImage(images, out, logo, logoAlpha, t.map, t.alpha, t.index, t.sphere, rotation,
                                          t.W, t.H, images[0].cols, images[0].rows, logo.cols, logo.rows));
  else {
    // The table is only built in this branch. Untabled equirectangular blends call the overload
    // that has no table argument.
    tpl::LensWeightTable table;
    // A given table is used as it stands. Otherwise one is built for exactly this output size from
    // the alpha and lens index, so its pixels line up with the output pixels.
    if (given != nullptr)
      table = *given;
    else
      tpl::lensWeightTableImage(t.alpha, t.index, size.width, size.height, t.W, t.H, t.n, table);
    EXPECT_EQ(0, tpl::alphaBlendLogoImage(images, out, logo, logoAlpha, t.map, t.alpha, t.index, t.sphere, rotation,
                                          t.W, t.H, images[0].cols, images[0].rows, logo.cols, logo.rows, table));
  }
  // The result is downloaded so the tests compare host matrices.
  return download(out);
}

// Same blend as imageBlend, but the tables, lenses and logos are read through texture objects.
// Unlike imageBlend, the equirectangular call always passes a table. It is empty unless `given` or
// `tabled` is set, so here `given` counts even when `tabled` is false.
cv::Mat textureBlend(const GpuTables& t, const std::vector<gpu::GpuMat>& images, cv::Size size, int type,
                     const gpu::GpuMat& logo, const gpu::GpuMat& logoAlpha, const gpu::GpuMat& rotation, bool cube,
                     bool tabled = false, const tpl::LensWeightTable* given = nullptr) {
  // These wrappers own the texture objects and must outlive the kernel call, so they are locals
  // held until the function returns.
  const TableTextures tables(t);
  const LensTextures lenses(images);
  // An empty logo or alpha yields a zero handle, and the zero-handle checks below and the zero
  // arguments in the unsupported-type test treat that as "no logo".
  const cudaTextureObject_t logoTex = logoTexture(logo), alphaTex = logoTexture(logoAlpha);
  gpu::GpuMat out(size, type, cv::Scalar::all(77));
  if (cube)
    EXPECT_EQ(0, tpl::cubeAlphaBlendLogoTexture(lenses.handles, out, logoTex, alphaTex, tables.map, tables.alpha,
                                                tables.index, rotation, t.W, t.H, images[0].cols, images[0].rows,
                                                logo.cols, logo.rows));
  else {
    // Without `given` or `tabled`, this empty table is passed, and the texture kernel then looks
    // lenses up itself.
    tpl::LensWeightTable table;
    if (given != nullptr)
      table = *given;
    else if (tabled)
      tpl::lensWeightTableTexture(tables.alpha, tables.index, size.width, size.height, t.W, t.H, t.n, table);
    EXPECT_EQ(0, tpl::alphaBlendLogoTexture(lenses.handles, out, logoTex, alphaTex, tables.map, tables.alpha,
                                            tables.index, tables.sphere, rotation, t.W, t.H, images[0].cols,
                                            images[0].rows, logo.cols, logo.rows, table));
  }
  // Only nonzero handles are destroyed, since a missing logo produced none.
  if (logoTex) cudaDestroyTextureObject(logoTex);
  if (alphaTex) cudaDestroyTextureObject(alphaTex);
  return download(out);
}

// Gives names like "CV_8UC3" for failure messages.
std::string typeName(int type) { return cv::typeToString(type); }

// ---- Image path against the host blend ------------------------------------------------------

TEST(CudaTemplateBlend, ImagePathEqualsTheHostBlend) {
  // Three lenses, matching the three images made below.
  const GpuTables t = randomTables(3, 24, 13, 11);
  const HostTables host = t.host();
  // The lenses differ in size, while the kernels are given only images[0]'s columns and rows.
  const cv::Size lensSizes[] = {{20, 15}, {31, 17}, {12, 9}};  // each lens sampled at its own size
  const cv::Mat R = someRotation();
  // CV_8UC4 is not in this list; the host blend is checked here for one to three 8-bit channels
  // and for 16-bit single-channel output.
  for (int type : {CV_8UC1, CV_8UC2, CV_8UC3, CV_16UC1}) {
    std::vector<cv::Mat> images;
    for (int k = 0; k < 3; ++k) images.push_back(randomImage(lensSizes[k].height, lensSizes[k].width, type, 20 + k));
    const std::vector<gpu::GpuMat> gpuImages = upload(images);
    // The logo has the output type, and its alpha is always 8-bit single-channel, even for 16-bit
    // output.
    const cv::Mat logo = randomImage(6, 48, type, 3), logoAlpha = randomImage(6, 48, CV_8UC1, 4);
    // Two logo settings, two rotation settings and three sizes give 12 blends per type, 48 in all.
    for (bool withLogo : {false, true})
      for (bool rotate : {false, true})
        for (const cv::Size size : {cv::Size(24, 13), cv::Size(37, 19), cv::Size(11, 30)}) {
          // An empty Mat means "none". It is uploaded as an empty GpuMat, which the kernels read
          // as no logo or no rotation.
          const cv::Mat L = withLogo ? logo : cv::Mat(), A = withLogo ? logoAlpha : cv::Mat();
          const cv::Mat rot = rotate ? R : cv::Mat();
          const cv::Mat expected = hostBlend(type, images, size, host, L, A, rot, false);
          const cv::Mat got = imageBlend(t, gpuImages, size, type, gpu::GpuMat(L), gpu::GpuMat(A), gpu::GpuMat(rot),
                                         false);
          // The bound is exact: the image path must give the host blend's values byte for byte.
          EXPECT_EQ(0, maxAbsDiff(expected, got))
              << typeName(type) << " logo " << withLogo << " rotation " << rotate << " " << size;
        }
  }
}

TEST(CudaTemplateBlend, CubeImagePathEqualsTheHostBlend) {
  // Four lenses, one per image below, all 22 by 14.
  const GpuTables t = randomTables(4, 32, 17, 12);
  const HostTables host = t.host();
  for (int type : {CV_8UC1, CV_8UC2, CV_8UC3}) {
    std::vector<cv::Mat> images;
    for (int k = 0; k < 4; ++k) images.push_back(randomImage(14, 22, type, 40 + k));
    const std::vector<gpu::GpuMat> gpuImages = upload(images);
    const cv::Mat logo = randomImage(8, 64, type, 5), logoAlpha = randomImage(8, 64, CV_8UC1, 6);
    for (bool rotate : {false, true})
      // 50 columns: faces of 16, the last two columns belong to the third face column.
      for (const cv::Size size : {cv::Size(48, 32), cv::Size(50, 33)}) {
        // The rotation is rebuilt on each pass; it is the same matrix every time.
        const cv::Mat rot = rotate ? someRotation() : cv::Mat();
        // In this test the cube blend always carries a logo.
        const cv::Mat expected = hostBlend(type, images, size, host, logo, logoAlpha, rot, true);
        const cv::Mat got = imageBlend(t, gpuImages, size, type, gpu::GpuMat(logo), gpu::GpuMat(logoAlpha),
                                       gpu::GpuMat(rot), true);
        EXPECT_EQ(0, maxAbsDiff(expected, got)) << typeName(type) << " rotation " << rotate << " " << size;
      }
  }
}

// ---- Texture path against the image path -----------------------------------------------------

TEST(CudaTemplateBlend, TexturePathFollowsTheImagePath) {
  // A rig whose weights sum to one; `t.n` gives how many lenses it has.
  const GpuTables t = rigTables(64, 33);
  const gpu::GpuMat R(someRotation());
  // CV_8UC3 is left out because the texture path cannot take it.
  for (int type : {CV_8UC1, CV_8UC2, CV_8UC4, CV_16UC1}) {
    std::vector<cv::Mat> images;
    for (int k = 0; k < t.n; ++k) images.push_back(smoothImage(27, 48, type, 60 + k));
    const std::vector<gpu::GpuMat> gpuImages = upload(images);
    const bool eightBit = CV_MAT_DEPTH(type) == CV_8U;
    // The logo has the image type, and the alpha is 8-bit.
    const gpu::GpuMat logo(smoothImage(8, 64, type, 7)), logoAlpha(smoothImage(8, 64, CV_8UC1, 8));
    // The texture unit filters with 8-bit weights: a level or two, a few more near steep logo
    // edges.
    const int tolerance = eightBit ? 5 : 5 * 257;
    for (bool rotate : {false, true})
      for (const cv::Size size : {cv::Size(64, 33), cv::Size(100, 47)}) {
        const gpu::GpuMat rot = rotate ? R : gpu::GpuMat();
        const cv::Mat image = imageBlend(t, gpuImages, size, type, logo, logoAlpha, rot, false);
        const cv::Mat texture = textureBlend(t, gpuImages, size, type, logo, logoAlpha, rot, false);
        // The worst-case bound allows a few pixels to be several levels off. The mean bound below
        // keeps such pixels rare.
        EXPECT_LE(maxAbsDiff(image, texture), tolerance) << typeName(type) << " rotation " << rotate << " " << size;
        cv::Mat diff;
        // reshape(1) puts every channel into one plane, so the mean covers all channel values. For
        // a 64 by 33 single-channel output that is 2112 values, whose differences must sum to less
        // than 211.2.
        cv::absdiff(image.reshape(1), texture.reshape(1), diff);
        EXPECT_LT(cv::mean(diff)[0], eightBit ? 0.1 : 0.1 * 257) << typeName(type);
        // The cube check is 8-bit only: the cube kernels reject CV_16UC1, as the last test shows.
        if (eightBit) {
          // 48 by 32 holds three columns and two rows of 16-pixel cube faces.
          const cv::Size cubeSize(48, 32);
          const cv::Mat cubeImage = imageBlend(t, gpuImages, cubeSize, type, logo, logoAlpha, rot, true);
          const cv::Mat cubeTexture = textureBlend(t, gpuImages, cubeSize, type, logo, logoAlpha, rot, true);
          EXPECT_LE(maxAbsDiff(cubeImage, cubeTexture), tolerance) << "cube " << typeName(type);
        }
      }
  }
}

// The lenses and weights a lens-weight table holds per pixel are those the kernels look up:
// blending from it gives the same bytes, on both paths, for every output type and at output
// sizes that do and do not fall on the map's cells.
TEST(CudaTemplateBlend, LensWeightTablesBlendTheSameBytes) {
  struct Case {
    const char* name;
    GpuTables tables;
  };
  // One table set comes from the rig and one is random, so the tables are checked beyond the rig's
  // layout.
  const Case cases[] = {{"rig", rigTables(64, 33)}, {"random", randomTables(6, 40, 21, 5)}};
  for (const Case& c : cases)
    for (int type : {CV_8UC1, CV_8UC2, CV_8UC3, CV_8UC4, CV_16UC1}) {
      std::vector<cv::Mat> images;
      for (int k = 0; k < c.tables.n; ++k) images.push_back(smoothImage(27, 48, type, 90 + k));
      const std::vector<gpu::GpuMat> gpuImages = upload(images);
      const gpu::GpuMat logo(smoothImage(8, 64, type, 3)), logoAlpha(smoothImage(8, 64, CV_8UC1, 4));
      // The sizes are the map's own size, which falls on its cells, a larger size and a smaller
      // one, whose pixels fall between cells.
      for (const cv::Size size : {cv::Size(c.tables.W, c.tables.H), cv::Size(100, 47), cv::Size(31, 17)}) {
        const std::string what = std::string(c.name) + " " + typeName(type);
        // Same arguments, no rotation: the second call differs only by `tabled`, so it blends from
        // a table made for that call.
        EXPECT_EQ(0, maxAbsDiff(imageBlend(c.tables, gpuImages, size, type, logo, logoAlpha, {}, false),
                                imageBlend(c.tables, gpuImages, size, type, logo, logoAlpha, {}, false, true)))
            << what << " image path " << size;
        if (type == CV_8UC3) continue;  // three-channel images have no textures
        EXPECT_EQ(0, maxAbsDiff(textureBlend(c.tables, gpuImages, size, type, logo, logoAlpha, {}, false),
                                textureBlend(c.tables, gpuImages, size, type, logo, logoAlpha, {}, false, true)))
            << what << " texture path " << size;
      }
    }
}

// A table's entries on the host: slot s of pixel (j, i) at row s * R + i as (weight, lens), and
// (0, 0) past the pixel's last lens (those slots hold whatever the memory held). Every listed
// lens must have a positive weight.
cv::Mat tableEntries(const tpl::LensWeightTable& table) {
  // Both halves of the table are brought to the host so each pixel's slots can be walked.
  const cv::Mat lenses = download(table.lenses), weights = download(table.weights);
  // R is the lens-mask height, that is the output height. The weights stack one R-row block per
  // slot, so weights.rows / R is the slot count.
  const int R = lenses.rows;
  // Entries start at zero, so slots past a pixel's last lens always compare as (0, 0), whatever
  // the table memory holds.
  cv::Mat entries(weights.size(), CV_32FC2, cv::Scalar::all(0));
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < lenses.cols; ++j)
      for (unsigned bits = lenses.at<uchar>(i, j), s = 0; bits != 0; bits &= bits - 1, ++s) {
        // More set bits than slots would index past the weights, so the walk stops there and
        // reports the pixel.
        if (static_cast<int>(s) >= weights.rows / R) {
          ADD_FAILURE() << "pixel (" << j << ", " << i << ") takes more lenses than the table has slots";
          return entries;
        }
        const int row = static_cast<int>(s) * R + i;
        const float w = weights.at<float>(row, j);
        // Written as !(w > 0) so a NaN weight fails as well as zero or a negative one.
        if (!(w > 0.f)) ADD_FAILURE() << "pixel (" << j << ", " << i << ") lists a lens of weight " << w;
        // The lens index is stored as a float next to the weight, so one NORM_INF compares lenses
        // and weights together.
        entries.at<cv::Vec2f>(row, j) = cv::Vec2f(w, static_cast<float>(__builtin_ctz(bits)));
      }
  return entries;
}

// A lens-weight table made in one pass with a slot bound is the table of the two passes: with the
// lens index's own bound, a larger one (the table is cut to its slots) and one too small (the
// second pass runs after all), on both paths.
TEST(CudaTemplateBlend, LensWeightTablesOfOnePassEqualThoseOfTwo) {
  struct Case {
    const char* name;
    GpuTables tables;
  };
  const Case cases[] = {{"rig", rigTables(64, 33)}, {"random", randomTables(6, 40, 21, 5)}};
  for (const Case& c : cases) {
    const GpuTables& t = c.tables;
    // The texture builder reads alpha and index through textures, so these must live as long as
    // every table built below.
    const TableTextures textures(t);
    // The lens index bound is at least 1 for any map with a covered pixel, which is what the next
    // check requires.
    const int bound = tpl::lensIndexBound(t.index, t.W, t.H);
    EXPECT_GE(bound, 1) << c.name;
    for (const cv::Size size : {cv::Size(t.W, t.H), cv::Size(100, 47)}) {
      tpl::LensWeightTable image, texture;
      // These two-pass builds, called without a slot bound, are the reference tables x and u
      // below.
      tpl::lensWeightTableImage(t.alpha, t.index, size.width, size.height, t.W, t.H, t.n, image);
      tpl::lensWeightTableTexture(textures.alpha, textures.index, size.width, size.height, t.W, t.H, t.n, texture);
      // The two-pass table never holds more slots than the index bound.
      EXPECT_LE(image.weights.rows / size.height, bound) << c.name;
      const cv::Mat x = tableEntries(image), u = tableEntries(texture);
      // Besides matching entries, the sizes must match: with bound + 2 the one-pass table must end
      // up no taller than the two-pass one.
      for (int b : {bound, bound + 2, 1}) {
        tpl::LensWeightTable onePassImage, onePassTexture;
        tpl::lensWeightTableImage(t.alpha, t.index, size.width, size.height, t.W, t.H, t.n, onePassImage, b);
        tpl::lensWeightTableTexture(textures.alpha, textures.index, size.width, size.height, t.W, t.H, t.n,
                                    onePassTexture, b);
        const cv::Mat y = tableEntries(onePassImage), v = tableEntries(onePassTexture);
        // ASSERT, because cv::norm needs equal sizes and would throw on a mismatch.
        ASSERT_EQ(x.size(), y.size()) << c.name << " bound " << b;
        ASSERT_EQ(u.size(), v.size()) << c.name << " bound " << b;
        // A zero infinity norm means every weight and every lens index is exactly equal.
        EXPECT_EQ(0, cv::norm(x, y, cv::NORM_INF)) << c.name << " image path, bound " << b;
        EXPECT_EQ(0, cv::norm(u, v, cv::NORM_INF)) << c.name << " texture path, bound " << b;
      }
    }
  }
}

// A copy of a table whose slots past each pixel's last lens hold NaN.
tpl::LensWeightTable poisoned(const tpl::LensWeightTable& table) {
  const cv::Mat lenses = download(table.lenses);
  // Only the weights are edited; the lens masks are copied unchanged.
  cv::Mat weights = download(table.weights);
  // Row `row` of the weights is slot row / R of output row row % R. For R = 47, row 50 is slot 1
  // of row 3: if that pixel's mask has one bit, 1 >= 1 and the slot is poisoned.
  const int R = lenses.rows;
  for (int row = 0; row < weights.rows; ++row)
    for (int j = 0; j < weights.cols; ++j)
      if (row / R >= __builtin_popcount(lenses.at<uchar>(row % R, j))) weights.at<float>(row, j) = NAN;
  // The lens masks are cloned and the weights uploaded afresh, so the poisoned table shares no
  // memory with the one it came from.
  return {table.lenses.clone(), gpu::GpuMat(weights)};
}

// The slots past a pixel's last lens are never read: with NaN in them the blend is the same, on
// both paths, at an output width that leaves the last threads of a row part of their lanes.
TEST(CudaTemplateBlend, LensWeightTableSlotsPastAPixelsLensesAreNeverRead) {
  // Random tables with six lenses. The check below needs some pixel to take at least two lenses.
  const GpuTables t = randomTables(6, 40, 21, 5);
  const TableTextures textures(t);
  // 100 columns is not a multiple of the map width, so pixels fall between cells.
  const cv::Size size(100, 47);
  for (int type : {CV_8UC1, CV_8UC4}) {
    std::vector<cv::Mat> images;
    for (int k = 0; k < t.n; ++k) images.push_back(smoothImage(27, 48, type, 40 + k));
    const std::vector<gpu::GpuMat> gpuImages = upload(images);
    tpl::LensWeightTable image, texture;
    tpl::lensWeightTableImage(t.alpha, t.index, size.width, size.height, t.W, t.H, t.n, image);
    tpl::lensWeightTableTexture(textures.alpha, textures.index, size.width, size.height, t.W, t.H, t.n, texture);
    ASSERT_GE(image.weights.rows / size.height, 2);  // some pixel takes two lenses, others fewer
    // The copies differ from the originals only in the poisoned slots, so any difference in the
    // blends below comes from reading them.
    const tpl::LensWeightTable badImage = poisoned(image), badTexture = poisoned(texture);
    // Both blends get an explicit table through `given`, and no logo or rotation. A NaN weight
    // read into a pixel's sum would change that pixel.
    EXPECT_EQ(0, maxAbsDiff(imageBlend(t, gpuImages, size, type, {}, {}, {}, false, true, &image),
                            imageBlend(t, gpuImages, size, type, {}, {}, {}, false, true, &badImage)))
        << typeName(type) << " image path";
    EXPECT_EQ(0, maxAbsDiff(textureBlend(t, gpuImages, size, type, {}, {}, {}, false, true, &texture),
                            textureBlend(t, gpuImages, size, type, {}, {}, {}, false, true, &badTexture)))
        << typeName(type) << " texture path";
  }
}

// ---- Two planes in one pass ---------------------------------------------------------------------

// Planes 0 and 1 through the pair wrapper of a path, into new outputs of `size` (filled with 77).
std::vector<cv::Mat> pairBlend(const GpuTables& t, const std::vector<gpu::GpuMat>& a,
                               const std::vector<gpu::GpuMat>& b, cv::Size size, const gpu::GpuMat* logo,
                               const gpu::GpuMat* logoAlpha, const gpu::GpuMat& rotation, bool cube, bool tabled,
                               bool textured) {
  // The pair carries, per plane, its output, its logo and alpha with their textures, and the logo
  // size. This lets the two planes have different logos.
  tpl::PlanePair planes;
  for (int q = 0; q < 2; ++q) {
    // Each plane's output is 8-bit single-channel and starts at 77, as in the single-plane
    // helpers.
    planes.out[q] = gpu::GpuMat(size, CV_8UC1, cv::Scalar::all(77));
    planes.logo[q] = logo[q];
    planes.logoAlpha[q] = logoAlpha[q];
    // An empty logo gives a zero handle here, and the destroy loop below skips it.
    planes.logoTexture[q] = logoTexture(logo[q]);
    planes.logoAlphaTexture[q] = logoTexture(logoAlpha[q]);
    planes.logoCols[q] = logo[q].cols;
    planes.logoRows[q] = logo[q].rows;
  }
  // Plane 0's lenses come first and plane 1's follow, so lens k of plane 1 is image t.n + k. Only
  // a[0]'s size is passed to the texture kernel.
  std::vector<gpu::GpuMat> images = a;
  images.insert(images.end(), b.begin(), b.end());
  const TRANSFORMTYPE transform = cube ? CUBE : SPHERE;
  tpl::LensWeightTable table;
  // The table and lens textures live only in this block, long enough for the table build and the
  // kernel call.
  if (textured) {
    const TableTextures tables(t);
    const LensTextures lenses(images);
    // Without `tabled` the table stays empty, as in the single-plane helpers.
    if (tabled) tpl::lensWeightTableTexture(tables.alpha, tables.index, size.width, size.height, t.W, t.H, t.n, table);
    EXPECT_EQ(0, tpl::alphaBlendLogoTexturePair(lenses.handles, planes, transform, tables.map, tables.alpha,
                                                tables.index, tables.sphere, rotation, t.W, t.H, a[0].cols, a[0].rows,
                                                table));
  } else {
    if (tabled) tpl::lensWeightTableImage(t.alpha, t.index, size.width, size.height, t.W, t.H, t.n, table);
    // The image pair kernel takes no image or logo sizes; the logo sizes travel in `planes`.
    EXPECT_EQ(0, tpl::alphaBlendLogoImagePair(images, planes, transform, t.map, t.alpha, t.index, t.sphere, rotation,
                                              t.W, t.H, table));
  }
  // Both logo textures of both planes are released; zero handles stand for missing logos.
  for (int q = 0; q < 2; ++q)
    for (cudaTextureObject_t tex : {planes.logoTexture[q], planes.logoAlphaTexture[q]})
      if (tex != 0) cudaDestroyTextureObject(tex);
  return {download(planes.out[0]), download(planes.out[1])};
}

// Two chroma planes blended in one pass come out byte for byte as two single-plane blends, on
// both paths, for equirectangular output with and without a lens-weight table and a rotation and
// for cube output, with a logo on each plane, on one of them, or logos of different sizes.
TEST(CudaTemplateBlend, PlanePairsBlendAsTwoSinglePlanes) {
  struct Logos {
    const char* name;
    // Each case gives plane q the logo logo[q] with alpha alpha[q]. An empty pair means that plane
    // has no logo.
    gpu::GpuMat logo[2], alpha[2];
  };
  // One alpha is shared by both full-size logos. The smaller alpha matches the 5 by 24 logo of the
  // "two sizes" case.
  const gpu::GpuMat alpha(smoothImage(8, 64, CV_8UC1, 4)), smallAlpha(smoothImage(5, 24, CV_8UC1, 5));
  const Logos logos[] = {
      {"none", {}, {}},
      {"both", {gpu::GpuMat(smoothImage(8, 64, CV_8UC1, 1)), gpu::GpuMat(smoothImage(8, 64, CV_8UC1, 2))},
       {alpha, alpha}},
      {"second only", {gpu::GpuMat(), gpu::GpuMat(smoothImage(8, 64, CV_8UC1, 2))}, {gpu::GpuMat(), alpha}},
      {"two sizes", {gpu::GpuMat(smoothImage(8, 64, CV_8UC1, 1)), gpu::GpuMat(smoothImage(5, 24, CV_8UC1, 3))},
       {alpha, smallAlpha}},
  };
  struct Layout {
    const char* name;
    bool cube, tabled, rotated;
  };
  // A table is only used for equirectangular output, and every layout without one is tried with
  // and without a rotation.
  const Layout layouts[] = {{"table", false, true, false},
                            {"no table", false, false, false},
                            {"rotated", false, false, true},
                            {"cube", true, false, false},
                            {"cube rotated", true, false, true}};
  struct Tables {
    const char* name;
    GpuTables tables;
  };
  const Tables tables[] = {{"rig", rigTables(64, 33)}, {"random", randomTables(6, 40, 21, 5)}};
  const gpu::GpuMat R(someRotation());
  for (const Tables& c : tables) {
    const GpuTables& t = c.tables;
    // The two planes get different seeds, so a kernel that swapped or mixed planes would fail.
    std::vector<cv::Mat> a, b;
    for (int k = 0; k < t.n; ++k) {
      a.push_back(randomImage(27, 48, CV_8UC1, 200 + k));
      b.push_back(randomImage(27, 48, CV_8UC1, 300 + k));
    }
    const std::vector<gpu::GpuMat> gpuA = upload(a), gpuB = upload(b);
    for (const Logos& l : logos)
      for (const Layout& layout : layouts)
        for (const cv::Size size : {cv::Size(t.W, t.H), cv::Size(51, 26)})
          for (bool textured : {true, false}) {
            const gpu::GpuMat rot = layout.rotated ? R : gpu::GpuMat();
            const std::vector<cv::Mat> pair =
                pairBlend(t, gpuA, gpuB, size, l.logo, l.alpha, rot, layout.cube, layout.tabled, textured);
            // Plane q's single blend reads the same lens set the pair kernel used for it.
            const std::vector<gpu::GpuMat>* planes[2] = {&gpuA, &gpuB};
            for (int q = 0; q < 2; ++q) {
              // The single blend gets the same flags, logo and rotation as the pair, so the two
              // runs differ only in being done one plane at a time.
              const cv::Mat single =
                  textured ? textureBlend(t, *planes[q], size, CV_8UC1, l.logo[q], l.alpha[q], rot, layout.cube,
                                          layout.tabled)
                           : imageBlend(t, *planes[q], size, CV_8UC1, l.logo[q], l.alpha[q], rot, layout.cube,
                                        layout.tabled);
              // The pair must give the single-plane bytes exactly.
              EXPECT_EQ(0, maxAbsDiff(single, pair[static_cast<size_t>(q)]))
                  << c.name << ", logos " << l.name << ", " << layout.name << ", " << size << ", plane " << q
                  << (textured ? ", texture path" : ", image path");
            }
          }
  }
}

// ---- Known answers ----------------------------------------------------------------------------

TEST(CudaTemplateBlend, ConstantLensesBlendToTheirValue) {
  // The rig's weights sum to one everywhere, so equal lenses give their value on every pixel.
  const GpuTables t = rigTables(48, 25);
  for (int type : {CV_8UC1, CV_8UC2, CV_8UC3, CV_8UC4, CV_16UC1}) {
    // A 16-bit output gets 40000 in every channel. For 8-bit output, the Scalar gives as many of
    // its four values as the type has channels.
    const cv::Scalar value = CV_MAT_DEPTH(type) == CV_16U ? cv::Scalar::all(40000) : cv::Scalar(17, 130, 201, 255);
    std::vector<gpu::GpuMat> images;
    // The lenses differ in height, which does not matter for a constant lens.
    for (int k = 0; k < t.n; ++k) images.emplace_back(20 + k, 30, type, value);
    const cv::Mat expected(25, 48, type, value);
    const cv::Mat image = imageBlend(t, images, {48, 25}, type, {}, {}, {}, false);
    EXPECT_EQ(0, maxAbsDiff(expected, image)) << typeName(type);
    if (type != CV_8UC3) {  // three-channel images have no textures
      const cv::Mat texture = textureBlend(t, images, {48, 25}, type, {}, {}, {}, false);
      EXPECT_EQ(0, maxAbsDiff(expected, texture)) << typeName(type);
    }
    // Cube output is only checked for 8-bit types, the only depth the cube kernels take.
    if (CV_MAT_DEPTH(type) == CV_8U) {
      // A 48 by 32 output holds three by two faces of 16 pixels.
      const cv::Mat expectedCube(32, 48, type, value);
      EXPECT_EQ(0, maxAbsDiff(expectedCube, imageBlend(t, images, {48, 32}, type, {}, {}, {}, true)));
      if (type != CV_8UC3) {
        EXPECT_EQ(0, maxAbsDiff(expectedCube, textureBlend(t, images, {48, 32}, type, {}, {}, {}, true)));
      }
    }
  }
}

// One lens covering the whole map with weight 1 and the map (c / 16, r / 8): output pixel
// (j, i) of a 17 by 9 output reads lens pixel (j, i).
GpuTables identityTables() {
  GpuTables t;
  // One lens covering the whole 17 by 9 map.
  t.W = 17, t.H = 9, t.n = 1;
  cv::Mat map(9, 17, CV_32FC2);
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 17; ++c) map.at<cv::Vec2f>(r, c) = cv::Vec2f(c / 17.f, r / 9.f);
  t.map.upload(map);
  t.alpha.create(9, 17, CV_32FC1);
  // Every map cell gives the single lens weight 1.
  t.alpha.setTo(cv::Scalar::all(1));
  t.sphere = gpuSphereMap(17, 9);
  // The lens index is derived from alpha, so it is built last. The uncovered-pixel test rebuilds
  // it after changing alpha.
  buildIndex(t);
  return t;
}

TEST(CudaTemplateBlend, IdentityMapCopiesTheLens) {
  const GpuTables t = identityTables();
  for (int type : {CV_8UC1, CV_8UC2, CV_8UC3, CV_8UC4, CV_16UC1}) {
    // The lens is the output size, and random values make any misplaced pixel show.
    const cv::Mat lens = randomImage(9, 17, type, 90);
    const std::vector<gpu::GpuMat> images = {gpu::GpuMat(lens)};
    // An exact match, so the lens must come through with no filtering error.
    EXPECT_EQ(0, maxAbsDiff(lens, imageBlend(t, images, {17, 9}, type, {}, {}, {}, false))) << typeName(type);
    if (type != CV_8UC3) {
      EXPECT_EQ(0, maxAbsDiff(lens, textureBlend(t, images, {17, 9}, type, {}, {}, {}, false))) << typeName(type);
    }
  }
}

TEST(CudaTemplateBlend, LogoMixesOverTheNadir) {
  // Logo 34 by 4: ratio 4 / 17, scale 2; it covers map rows from 9 * 13/17 = 6.88 on, rows 7 and 8.
  const GpuTables t = identityTables();
  // A constant lens, so only the logo rows can differ from (100, 10).
  const std::vector<gpu::GpuMat> images = {gpu::GpuMat(9, 17, CV_8UC2, cv::Scalar(100, 10))};
  const gpu::GpuMat logo(4, 34, CV_8UC2, cv::Scalar(200, 250));
  // Alpha 0 must leave the lens unchanged, 255 must give the logo value, and 64 must give a mix.
  for (int a : {0, 64, 255}) {
    const gpu::GpuMat alpha(4, 34, CV_8UC1, cv::Scalar(a));
    const float f = a / 255.f;
    // Rounded half up. For a = 64, f = 0.251, giving 100 * 0.749 + 200 * 0.251 = 125.1, stored as
    // 125, and 10 * 0.749 + 250 * 0.251 = 70.2, stored as 70.
    const cv::Vec2b mixed(static_cast<uchar>(100 * (1 - f) + 200 * f + 0.5f),
                          static_cast<uchar>(10 * (1 - f) + 250 * f + 0.5f));
    for (bool texture : {false, true}) {
      const cv::Mat out = texture ? textureBlend(t, images, {17, 9}, CV_8UC2, logo, alpha, {}, false)
                                  : imageBlend(t, images, {17, 9}, CV_8UC2, logo, alpha, {}, false);
      for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 17; ++c) {
          // Only rows 7 and 8 are under the logo; every other pixel keeps the lens value.
          const cv::Vec2b expected = r >= 7 ? mixed : cv::Vec2b(100, 10);
          ASSERT_EQ(expected, out.at<cv::Vec2b>(r, c)) << "alpha " << a << " texture " << texture << " at " << c
                                                       << "," << r;
        }
    }
  }
}

TEST(CudaTemplateBlend, SixteenBitPlanesCarryNoLogo) {
  const GpuTables t = identityTables();
  const cv::Mat lens = randomImage(9, 17, CV_16UC1, 91);
  const std::vector<gpu::GpuMat> images = {gpu::GpuMat(lens)};
  // Full alpha, so any logo applied would replace the lens outright and show.
  const gpu::GpuMat alpha(4, 34, CV_8UC1, cv::Scalar(255));
  // Its own type, or the 8-bit logo of another plane (a Bayer mosaic's planes share logo 0).
  for (int logoType : {CV_16UC1, CV_8UC1}) {
    const gpu::GpuMat logo(4, 34, logoType, cv::Scalar(9));
    // In both cases, with either logo type, the 16-bit output equals the lens.
    EXPECT_EQ(0, maxAbsDiff(lens, imageBlend(t, images, {17, 9}, CV_16UC1, logo, alpha, {}, false)));
    EXPECT_EQ(0, maxAbsDiff(lens, textureBlend(t, images, {17, 9}, CV_16UC1, logo, alpha, {}, false)));
  }
}

TEST(CudaTemplateBlend, UncoveredPixelsAreBlackUnderTheLogo) {
  GpuTables t = identityTables();
  // Alpha is edited on the host and uploaded again, so the index must be rebuilt from it.
  cv::Mat alpha = download(t.alpha);
  alpha.colRange(4, 9).setTo(0);  // columns 5 .. 7 have no lens bit in any of their four cells
  t.alpha.upload(alpha);
  buildIndex(t);
  const std::vector<gpu::GpuMat> images = {gpu::GpuMat(9, 17, CV_8UC1, cv::Scalar(100))};
  const gpu::GpuMat logo(4, 34, CV_8UC1, cv::Scalar(200)), logoAlpha(4, 34, CV_8UC1, cv::Scalar(128));
  // An uncovered pixel is black under the logo. 200 * 128 / 255 = 100.4, and with 0.5 added it
  // truncates to 100.
  const uchar under = static_cast<uchar>(200 * (128 / 255.f) + 0.5f);
  for (bool texture : {false, true}) {
    const cv::Mat out = texture ? textureBlend(t, images, {17, 9}, CV_8UC1, logo, logoAlpha, {}, false)
                                : imageBlend(t, images, {17, 9}, CV_8UC1, logo, logoAlpha, {}, false);
    for (int r = 0; r < 9; ++r)
      for (int c = 5; c <= 7; ++c) EXPECT_EQ(r >= 7 ? under : 0, out.at<uchar>(r, c)) << c << "," << r;
    // A covered pixel left of the cleared columns keeps the lens value.
    EXPECT_EQ(100, out.at<uchar>(3, 1));
  }
}

TEST(CudaTemplateBlend, RotationsTurnThePanorama) {
  // A half turn about z moves the panorama by half its width; an identity rotation changes nothing.
  const GpuTables t = rigTables(48, 25);
  std::vector<cv::Mat> host;
  for (int k = 0; k < t.n; ++k) host.push_back(smoothImage(27, 48, CV_8UC1, 70 + k));
  const std::vector<gpu::GpuMat> images = upload(host);
  // The reference has no rotation at all.
  const cv::Mat plain = imageBlend(t, images, {48, 25}, CV_8UC1, {}, {}, {}, false);
  const cv::Mat eye = cv::Mat::eye(3, 3, CV_32F);
  const gpu::GpuMat identity(eye);
  // Rows 0 and H-1 are the poles, where every column has the same direction: turned, all of
  // them land on column 0.
  const cv::Rect inner(0, 1, 48, 23);
  const cv::Mat same = imageBlend(t, images, {48, 25}, CV_8UC1, {}, {}, identity, false);
  // An identity rotation matches the unrotated blend to within 1 level on the image path, and to
  // within 3 on the texture path below.
  EXPECT_LE(maxAbsDiff(plain(inner), same(inner)), 1);
  const cv::Mat sameTexture = textureBlend(t, images, {48, 25}, CV_8UC1, {}, {}, identity, false);
  EXPECT_LE(maxAbsDiff(plain(inner), sameTexture(inner)), 3);
  cv::Mat half = cv::Mat::eye(3, 3, CV_32F);
  // A yaw of 180 degrees, the half turn about z.
  Transform::rotYaw(180, half.ptr<float>());
  const cv::Mat turned = imageBlend(t, images, {48, 25}, CV_8UC1, {}, {}, gpu::GpuMat(half), false);
  cv::Mat shifted;
  // Columns 24..47 followed by 0..23: the unrotated panorama moved by half of its 48 columns.
  cv::hconcat(plain.colRange(24, 48), plain.colRange(0, 24), shifted);
  EXPECT_LE(maxAbsDiff(shifted(inner), turned(inner)), 2);
}

TEST(CudaTemplateBlend, CubeFacesLookAlongTheAxes) {
  // The lens encodes its own pixel position, (column, row), so the output shows the map
  // position of each cube pixel. Map 40 by 21: +y at (30, 10), -y (10, 10), +z row 0, -z row 20,
  // -x (20, 10), +x (0, 10).
  GpuTables t;
  // One lens over a 40 by 21 map, with weight 1 everywhere.
  t.W = 40, t.H = 21, t.n = 1;
  cv::Mat map(21, 40, CV_32FC2), lens(21, 40, CV_8UC2);
  for (int r = 0; r < 21; ++r)
    for (int c = 0; c < 40; ++c) {
      // Column c is stored as c / 39 and row r as r / 20, so the map's first and last columns and
      // rows reach 0 and 1.
      map.at<cv::Vec2f>(r, c) = cv::Vec2f(c / 39.f, r / 20.f);
      // Channel 0 holds the column and channel 1 the row, both at most 39, so they fit in a uchar.
      lens.at<cv::Vec2b>(r, c) = cv::Vec2b(static_cast<uchar>(c), static_cast<uchar>(r));
    }
  t.map.upload(map);
  t.alpha.create(21, 40, CV_32FC1);
  t.alpha.setTo(cv::Scalar::all(1));
  t.sphere = gpuSphereMap(40, 21);
  buildIndex(t);
  const std::vector<gpu::GpuMat> images = {gpu::GpuMat(lens)};
  for (bool texture : {false, true}) {
    // A 48 by 32 cube output: three face columns and two face rows of 16 pixels.
    const cv::Mat out = texture ? textureBlend(t, images, {48, 32}, CV_8UC2, {}, {}, {}, true)
                                : imageBlend(t, images, {48, 32}, CV_8UC2, {}, {}, {}, true);
    struct Face {
      int column, row;
      float x, y;  // x < 0: any column (a pole)
    };
    // The faces are, in order, +y, -y, +z, -z, -x and +x.
    const Face faces[] = {{0, 0, 30, 10}, {1, 0, 10, 10}, {2, 0, -1, 0},
                          {0, 1, -1, 20}, {1, 1, 20, 10}, {2, 1, 0, 10}};
    for (const Face& f : faces) {
      // The centre pixel of a face, 8 pixels into its 16 by 16 block.
      const cv::Vec2b p = out.at<cv::Vec2b>(f.row * 16 + 8, f.column * 16 + 8);
      if (f.x >= 0) {
        // Columns wrap around the panorama. A face centre reading column 39 against an expected
        // column 0 gives dx = 39 and a distance of min(39, 1) = 1.
        const float dx = std::abs(p[0] - f.x);
        EXPECT_LE(std::min(dx, 40 - dx), 2.f) << "face " << f.column << "," << f.row << " texture " << texture;
      }
      // The row is checked on every face, poles included.
      EXPECT_LE(std::abs(p[1] - f.y), 2.f) << "face " << f.column << "," << f.row << " texture " << texture;
    }
  }
}

TEST(CudaTemplateBlend, UnsupportedOutputTypesAreReportedAndLeftAlone) {
  const GpuTables t = identityTables();
  const std::vector<gpu::GpuMat> images = {gpu::GpuMat(9, 17, CV_8UC1, cv::Scalar(100))};
  // The texture wrappers are made once and kept for every case; the lens texture is 8-bit even
  // when the output is not.
  const TableTextures tables(t);
  const LensTextures lenses(images);
  struct Case {
    int type;
    bool cube, texture;
    const char* message;
  };
  // The cases are float output on both equirectangular paths, 16-bit output on both cube paths,
  // and three-channel 16-bit output on the image path.
  const Case cases[] = {
      {CV_32FC1, false, false, "not support kernel_alphaBlendLogo type\n"},
      {CV_32FC1, false, true, "not support kernel_alphaBlendLogoTexture type\n"},
      {CV_16UC1, true, false, "not support kernel_alphaBlendLogo type\n"},
      {CV_16UC1, true, true, "not support kernel_alphaBlendLogoTexture type\n"},
      {CV_16UC3, false, false, "not support kernel_alphaBlendLogo type\n"},
  };
  for (const Case& c : cases) {
    // Filled with 5 so any write by the kernel shows.
    gpu::GpuMat out(9, 17, c.type, cv::Scalar::all(5));
    // The kernels report the type on stdout, so it is captured to compare with the expected
    // message.
    testing::internal::CaptureStdout();
    int result;
    if (c.texture && c.cube)
      result = tpl::cubeAlphaBlendLogoTexture(lenses.handles, out, 0, 0, tables.map, tables.alpha, tables.index, {},
                                              17, 9, 17, 9, 0, 0);
    else if (c.texture)
      result = tpl::alphaBlendLogoTexture(lenses.handles, out, 0, 0, tables.map, tables.alpha, tables.index,
                                          tables.sphere, {}, 17, 9, 17, 9, 0, 0);
    else if (c.cube)
      result = tpl::cubeAlphaBlendLogoImage(images, out, {}, {}, t.map, t.alpha, t.index, {}, 17, 9, 17, 9, 0, 0);
    else
      result = tpl::alphaBlendLogoImage(images, out, {}, {}, t.map, t.alpha, t.index, t.sphere, {}, 17, 9, 17, 9, 0,
                                        0);
    EXPECT_EQ(c.message, testing::internal::GetCapturedStdout()) << typeName(c.type);
    // The call still returns 0; the refusal shows only in the printed message and the untouched
    // output.
    EXPECT_EQ(0, result);
    // reshape(1) lets countNonZero, which needs one channel, check every channel, so no value may
    // differ from 5.
    EXPECT_EQ(0, cv::countNonZero(download(out).reshape(1) != 5)) << typeName(c.type);
  }
}

}  // namespace
}  // namespace orv
