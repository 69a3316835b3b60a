// The seamless blender's strip cutter against the strips cut by remapping through the strip maps
// at every frame (the map stretched over the full strip by its texture, or read as an image),
// then shrunk by area averaging: the same bytes, through kept positions and through map reads,
// over frame sets in which the maps are rewritten in place, move to other buffers, the frames
// change and the strip size changes (also by a fractional factor). At the blender's own sizes
// (72 by 570 maps, 216 by 1710 strips at speed FAST, 2560 by 1440 lens planes). And the
// single-byte texture remaps, which take several pixels of a row per thread, against one read
// per thread and pixel.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Cuda/SeamlessBlender/BlenderBase/CudaStripCutter.h"
#include "Cuda/Dewarp/CudaDewarp.h"
#include "Cuda/Dewarp/CudaTexture.h"
#include "SeamlessTestUtil.h"
#include "kernels.h"

namespace orv {
namespace {

using seamless_cuda_test::download;
using seamless_cuda_test::remappedStrip;

const cv::Size kMap(72, 570), kStrip(216, 1710), kFrame(2560, 1440);

// A lens plane with detail at every pixel, so that any change of a read position shows.
cv::Mat frame(int type, int seed) {
  cv::Mat m(kFrame, type);
  cv::RNG rng(static_cast<uint64>(seed));
  rng.fill(m, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
  return m;
}

// A strip map as the blender's: a smooth sweep over part of the picture, with jitter so that
// the stretched reads between map texels matter, and a corner running off the picture.
cv::Mat stripMap(int seed) {
  cv::RNG rng(static_cast<uint64>(seed));
  const float x0 = rng.uniform(0.1f, 0.5f), y0 = rng.uniform(0.1f, 0.3f);
  cv::Mat m(kMap, CV_32FC2);
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) {
      const float u = x0 + 0.004f * c + 0.0002f * r + rng.uniform(-0.001f, 0.001f);
      const float v = y0 + 0.0011f * r + 0.0005f * c * c / m.cols + rng.uniform(-0.001f, 0.001f);
      m.at<cv::Vec2f>(r, c) = cv::Vec2f(r < 8 && c < 8 ? -0.02f : u, v);
    }
  return m;
}

struct CutterCase {
  const char* name;
  int type;
  bool textures;
  bool mapsKept;
  int lenses;
};

TEST(CudaStripCutter, StripsEqualThoseRemappedThroughTheMapsEveryFrame) {
  const CutterCase cases[] = {
      {"grey texture kept", CV_8UC1, true, true, 2},   {"grey texture read", CV_8UC1, true, false, 2},
      {"grey image kept", CV_8UC1, false, true, 2},    {"grey image read", CV_8UC1, false, false, 1},
      {"two-byte texture kept", CV_8UC2, true, true, 1}, {"two-byte image kept", CV_8UC2, false, true, 1},
      {"16-bit texture kept", CV_16UC1, true, true, 1},
  };
  for (const CutterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only single bytes are shrunk: strips of other types are cut at the map's size.
    const bool shrinks = c.type == CV_8UC1;
    const cv::Size full = shrinks ? kStrip : kMap, smaller = shrinks ? cv::Size(144, 1140) : kMap;
    CudaStripCutter cutter;
    std::vector<gpu::GpuMat> lenses, maps;
    for (int k = 0; k < c.lenses; ++k) {
      lenses.emplace_back(frame(c.type, 10 + k));
      maps.emplace_back(stripMap(20 + k));
    }
    // Keeps earlier buffers alive, so that a new buffer never takes an old one's address.
    std::vector<gpu::GpuMat> old;
    auto check = [&](const std::string& step, const cv::Size& strip) {
      SCOPED_TRACE(step);
      const std::vector<cudaTextureObject_t>& textures =
          cutter.begin(lenses, c.textures, static_cast<size_t>(c.lenses));
      ASSERT_EQ(textures.size(), lenses.size());
      for (size_t k = 0; k < lenses.size(); ++k) {
        ASSERT_EQ(c.textures, textures[k] != 0);
        gpu::GpuMat out;
        cutter.cut(k, lenses[k], textures[k], maps[k], strip, c.mapsKept, out);
        const cv::Mat expected = remappedStrip(lenses[k], textures[k], maps[k], strip);
        ASSERT_EQ(out.size(), kMap);
        ASSERT_EQ(out.type(), c.type);
        EXPECT_EQ(0, cv::norm(download(out), expected, cv::NORM_INF)) << "strip " << k;
      }
    };
    check("first frame set", full);
    check("second frame set", full);
    // The top fixer writes the maps over in place and says so; a cutter reading the maps every
    // frame needs no word.
    for (int k = 0; k < c.lenses; ++k) maps[static_cast<size_t>(k)].upload(stripMap(30 + k));
    if (c.mapsKept) cutter.mapsChanged();
    check("maps written over", full);
    for (int k = 0; k < c.lenses; ++k) {
      old.push_back(lenses[static_cast<size_t>(k)]);
      lenses[static_cast<size_t>(k)] = gpu::GpuMat(frame(c.type, 40 + k));
    }
    check("other frame buffers", full);
    for (int k = 0; k < c.lenses; ++k) {
      old.push_back(maps[static_cast<size_t>(k)]);
      maps[static_cast<size_t>(k)] = gpu::GpuMat(stripMap(50 + k));
    }
    check("maps in other buffers", full);
    check("smaller strips", smaller);
    // Kept texture reads shrink as they read, with spans of full pixels that need not tile.
    if (shrinks) check("strips of a fractional factor", cv::Size(200, 1601));
    check("strips of the map's size", kMap);
    check("full strips again", full);
  }
}

// A frame set may hold a frame as often as it likes, and frames of a pool come back: each
// buffer keeps one texture, and the strips stay right as the buffers rotate.
TEST(CudaStripCutter, RotatingFrameBuffersKeepTheirTextures) {
  CudaStripCutter cutter;
  std::vector<gpu::GpuMat> pool;
  for (int k = 0; k < 3; ++k) pool.emplace_back(frame(CV_8UC1, 60 + k));
  const gpu::GpuMat map(stripMap(70));
  std::vector<cudaTextureObject_t> first;
  for (int set = 0; set < 6; ++set) {
    const std::vector<gpu::GpuMat> lenses = {pool[static_cast<size_t>(set % 3)], pool[static_cast<size_t>(set % 3)]};
    const std::vector<cudaTextureObject_t> textures = cutter.begin(lenses, true, 1);
    ASSERT_EQ(textures[0], textures[1]);
    if (set < 3)
      first.push_back(textures[0]);
    else
      EXPECT_EQ(first[static_cast<size_t>(set % 3)], textures[0]) << "frame set " << set;
    gpu::GpuMat out;
    cutter.cut(0, lenses[0], textures[0], map, kStrip, true, out);
    EXPECT_EQ(0, cv::norm(download(out), remappedStrip(lenses[0], textures[0], map, kStrip), cv::NORM_INF))
        << "frame set " << set;
  }
}

cudaTextureObject_t linearTexture(const gpu::GpuMat& m, cudaTextureReadMode read) {
  cudaTextureAddressMode modes[3] = {cudaAddressModeClamp, cudaAddressModeClamp, cudaAddressModeClamp};
  const cudaResourceDesc res = cudaTexture::createResDescFromGpuMat(m);
  const cudaTextureDesc desc = cudaTexture::createTextureDesc(modes, cudaFilterModeLinear, read, 1);
  cudaTextureObject_t t = 0;
  EXPECT_EQ(cudaSuccess, cudaCreateTextureObject(&t, &res, &desc, nullptr));
  return t;
}

// Every width around the lanes of a thread (kPixelLanes: 4 on the device, more on the stand-in)
// and around two threads' lanes, and the strips'; each output lies inside a larger image whose
// other pixels must stay as they were.
TEST(CudaRemapLanes, SingleByteRemapsEqualOneReadPerPixelAndStayInsideTheOutput) {
  const gpu::GpuMat lens(frame(CV_8UC1, 80));
  const cudaTextureObject_t src = linearTexture(lens, cudaReadModeNormalizedFloat);
  cv::RNG rng(81);
  constexpr int L = kPixelLanes;
  for (const cv::Size size : {cv::Size(1, 3), cv::Size(3, 5), cv::Size(4, 2), cv::Size(L - 1, 7), cv::Size(L, 17),
                              cv::Size(L + 1, 9), cv::Size(2 * L - 1, 5), cv::Size(2 * L + 1, 4),
                              cv::Size(216, 40)}) {
    SCOPED_TRACE(testing::Message() << size);
    // (Two columns and rows at least: a single-row or single-column image is not pitched for a
    // texture.)
    const cv::Size mapSize(std::max(2, (size.width + 2) / 3), std::max(2, (size.height + 2) / 3));
    cv::Mat positions(size, CV_32FC2), small(mapSize, CV_32FC2);
    rng.fill(positions, cv::RNG::UNIFORM, -0.1f, 1.1f);
    rng.fill(small, cv::RNG::UNIFORM, -0.1f, 1.1f);
    const gpu::GpuMat gPositions(positions), gSmall(small);
    const cudaTextureObject_t map = linearTexture(gSmall, cudaReadModeElementType);
    const cv::Rect inside(1, 2, size.width, size.height);
    auto remapped = [&](auto&& remap) {
      gpu::GpuMat canvas(size.height + 4, size.width + 3, CV_8UC1, cv::Scalar::all(7));
      gpu::GpuMat out = canvas(inside);
      remap(out);
      cv::Mat host = download(canvas), outside = host.clone();
      outside(inside).setTo(cv::Scalar::all(7));
      EXPECT_EQ(0, cv::countNonZero(outside != 7)) << "written outside the output";
      return host(inside).clone();
    };
    const cv::Mat direct = remapped([&](gpu::GpuMat& out) {
      cuda_orv::mapImageTexture(src, out, gPositions, lens.cols, lens.rows, gpu::Stream::Null());
    });
    EXPECT_EQ(0, cv::norm(direct, seamless_cuda_test::singleReadRemap(src, lens.cols, lens.rows, gPositions),
                          cv::NORM_INF));
    const cv::Mat oneRead = seamless_cuda_test::singleReadStretchedRemap(src, lens.cols, lens.rows, map, mapSize.width,
                                                                         mapSize.height, size);
    const cv::Mat stretched = remapped([&](gpu::GpuMat& out) {
      cuda_orv::mapImageTex(src, out, gSmall, lens.cols, lens.rows, gpu::Stream::Null());
    });
    EXPECT_EQ(0, cv::norm(stretched, oneRead, cv::NORM_INF));
    gpu::GpuMat keptCanvas(size.height + 4, size.width + 3, CV_32FC2, cv::Scalar::all(-7));
    gpu::GpuMat kept = keptCanvas(inside);
    cuda_orv::stretchMapTex(map, mapSize.width, mapSize.height, kept, gpu::Stream::Null());
    EXPECT_EQ(0, cv::norm(seamless_cuda_test::singleReadRemap(src, lens.cols, lens.rows, kept), oneRead, cv::NORM_INF));
    cv::Mat keptOutside = download(keptCanvas);
    keptOutside(inside).setTo(cv::Scalar::all(-7));
    EXPECT_EQ(0, cv::countNonZero(keptOutside.reshape(1) != -7)) << "positions written outside";
    cudaDestroyTextureObject(map);
  }
  cudaDestroyTextureObject(src);
}

}  // namespace
}  // namespace orv
