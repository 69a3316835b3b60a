// The stand-in's lean texture reads against its reference fetch: for every texel format, filter,
// coordinate mode and address mode the library can make, tex2D, and tex2DLanes (one thread's
// reads for several pixels), return the same bits as the step-by-step fetch at every fraction of
// a texel (in steps of 1/2048, so every 1/256 weight, and both sides of every rounding boundary),
// outside the texture and at positions that are not numbers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include "kernels.h"
#include "test_sizes.h"

// The stand-in's own shortcuts: nothing to compare on the board.
#ifndef ORV_GPU_BOARD

namespace orv {
namespace {

using gpu_layer_test::resourceOf;
using gpu_layer_test::textureDesc;

class Reference {
 public:
  explicit Reference(bool on) : was_(gpu_emu::referenceMode()) { gpu_emu::setReferenceMode(on); }
  ~Reference() { gpu_emu::setReferenceMode(was_); }

 private:
  bool was_;
};

cudaTextureObject_t make(const gpu::GpuMat& m, cudaChannelFormatDesc format, const cudaTextureDesc& desc,
                         bool reference) {
  Reference mode(reference);
  const cudaResourceDesc res = resourceOf(m, format);
  cudaTextureObject_t tex = 0;
  EXPECT_EQ(cudaSuccess, cudaCreateTextureObject(&tex, &res, &desc, nullptr));
  return tex;
}

// Steps per texel of the sweeps: every 1/2048 of a texel in the optimised build. The sanitizer
// builds, where each read costs far more, sweep every 1/256 (each weight once) and keep every
// rounding boundary below.
constexpr int kSweepSteps = orv_test::kSanitized ? 256 : 2048;

// Positions along one axis of n texels, in texels: every 1/kSweepSteps from 2.5 texels before
// the texture to 2.5 after it, the rounding boundaries of the weights a float step either side,
// and far, infinite and undefined positions.
std::vector<float> positions(int n) {
  std::vector<float> p;
  for (int k = -5 * kSweepSteps / 2; k <= (n + 2) * kSweepSteps + kSweepSteps / 2; ++k)
    p.push_back(static_cast<float>(k) / static_cast<float>(kSweepSteps));
  for (int i = -1; i <= n; ++i)
    for (int w = 0; w < 256; ++w) {
      const float b = static_cast<float>(i) + 0.5f + (static_cast<float>(w) + 0.5f) / 256.0f;
      p.push_back(std::nextafter(b, -1e9f));
      p.push_back(std::nextafter(b, 1e9f));
    }
  const float inf = std::numeric_limits<float>::infinity();
  for (float v : {-1e7f, 1e7f, -3e9f, 3e9f, inf, -inf, std::numeric_limits<float>::quiet_NaN()}) p.push_back(v);
  return p;
}

// A few positions of the other axis, with the texel centres and the clamp and wrap edges.
std::vector<float> fewPositions(int n) {
  return {-1.3f, 0.0f, 0.5f, 0.77f, static_cast<float>(n) / 2.0f + 0.21f, static_cast<float>(n) - 0.5f,
          static_cast<float>(n), static_cast<float>(n) + 0.9f, std::numeric_limits<float>::quiet_NaN()};
}

// Points in texels.
struct Points {
  std::vector<float> x, y;
  void add(float px, float py) {
    x.push_back(px);
    y.push_back(py);
  }
};

// Every position along each axis of a w by h texture at a few positions of the other.
Points axisSweeps(int w, int h) {
  Points p;
  const std::vector<float> fineX = positions(w), fineY = positions(h);
  for (float y : fewPositions(h))
    for (float x : fineX) p.add(x, y);
  for (float x : fewPositions(w))
    for (float y : fineY) p.add(x, y);
  return p;
}

// Reads of a w by h texture at the points (in texels) against the reference texture's.
template <typename T>
void compareReads(cudaTextureObject_t lean, cudaTextureObject_t reference, int w, int h, bool normalized,
                  const std::string& what, const Points& points) {
  const float sx = normalized ? 1.0f / static_cast<float>(w) : 1.0f, sy = normalized ? 1.0f / static_cast<float>(h) : 1.0f;
  std::vector<float> xs, ys;
  for (size_t i = 0; i < points.x.size(); ++i) {
    xs.push_back(points.x[i] * sx);
    ys.push_back(points.y[i] * sy);
  }
  std::vector<T> want(xs.size());
  long mismatches = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    want[i] = tex2D<T>(reference, xs[i], ys[i]);
    const T got = tex2D<T>(lean, xs[i], ys[i]);
    if (std::memcmp(&got, &want[i], sizeof(T)) != 0 && ++mismatches <= 3)
      ADD_FAILURE() << what << ": different read at (" << xs[i] << ", " << ys[i] << ")";
  }
  EXPECT_EQ(mismatches, 0) << what;

  // The same positions read sixteen at a time by one thread: all from the lean texture; with
  // every fourth lane reading the reference texture instead (lanes of different textures); and
  // with that in the second eight lanes only. Four lanes at a time, and eight where the
  // processor has the wider vectors.
  constexpr int L = 16;
  const bool wide = gpu_emu::wideLanes();
  struct Mix {
    const char* name;
    int from;  // first lane that may read the reference texture
  };
  for (bool eight : {false, true}) {
    if (eight && !gpu_emu::wideLanesAvailable()) continue;
    gpu_emu::setWideLanes(eight);
    for (const Mix& mix : {Mix{"lanes", L}, Mix{"mixed lanes", 0}, Mix{"half-mixed lanes", 8}}) {
      long laneMismatches = 0;
      for (size_t i = 0; i + L <= xs.size(); i += L) {
        cudaTextureObject_t tex[L];
        for (int l = 0; l < L; ++l) tex[l] = l >= mix.from && l % 4 == 1 ? reference : lean;
        T got[L];
        tex2DLanes<L>(tex, &xs[i], &ys[i], got);
        for (int l = 0; l < L; ++l) {
          if (std::memcmp(&got[l], &want[i + l], sizeof(T)) != 0 && ++laneMismatches <= 3)
            ADD_FAILURE() << what << ", " << mix.name << (eight ? " by eight" : " by four")
                          << ": different read at (" << xs[i + l] << ", " << ys[i + l] << ")";
        }
      }
      EXPECT_EQ(laneMismatches, 0) << what << ", " << mix.name;
    }
  }
  gpu_emu::setWideLanes(wide);
}

// Random texels of a CV type, with the extremes of the type in the first texels.
gpu::GpuMat randomImage(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(7);
  if (CV_MAT_DEPTH(type) == CV_32F)
    rng.fill(m, cv::RNG::UNIFORM, -3.0, 3.0);
  else
    rng.fill(m, cv::RNG::UNIFORM, -70000, 70000);  // saturates to every type's extremes, too
  return gpu::GpuMat(m);
}

struct Format {
  const char* name;
  int cvType;
  cudaChannelFormatDesc desc;
  bool floating;  // float texels
};

template <typename T>
void checkFormat(const Format& f, cudaTextureReadMode read) {
  const int w = 5, h = 3;  // odd sizes: wrap and clamp meet uneven texel counts
  const gpu::GpuMat image = randomImage(h, w, f.cvType);
  const bool elements = !f.floating && read == cudaReadModeElementType;
  for (cudaTextureFilterMode filter : {cudaFilterModePoint, cudaFilterModeLinear}) {
    if (elements && filter == cudaFilterModeLinear) continue;  // refused by the device
    for (bool normalized : {false, true})
      for (cudaTextureAddressMode mx : {cudaAddressModeClamp, cudaAddressModeWrap})
        for (cudaTextureAddressMode my : {cudaAddressModeClamp, cudaAddressModeWrap}) {
          const cudaTextureDesc desc = textureDesc(mx, my, filter, read, normalized);
          const cudaTextureObject_t lean = make(image, f.desc, desc, false), ref = make(image, f.desc, desc, true);
          const std::string what = std::string(f.name) + (filter == cudaFilterModeLinear ? " linear" : " point") +
                                   (normalized ? " normalised" : " texels") + (mx == cudaAddressModeWrap ? " wrap" : " clamp") +
                                   (my == cudaAddressModeWrap ? "/wrap" : "/clamp");
          compareReads<T>(lean, ref, w, h, normalized, what, axisSweeps(w, h));
          cudaDestroyTextureObject(lean);
          cudaDestroyTextureObject(ref);
        }
  }
}

constexpr cudaTextureReadMode kNormalised = cudaReadModeNormalizedFloat;
constexpr cudaTextureReadMode kElements = cudaReadModeElementType;

TEST(TextureReads, EightBitTexturesReadAsTheReferenceFetch) {
  checkFormat<float>({"u8", CV_8UC1, cudaCreateChannelDesc<uchar>(), false}, kNormalised);
  checkFormat<float2>({"u8x2", CV_8UC2, cudaCreateChannelDesc<uchar2>(), false}, kNormalised);
  checkFormat<float4>({"u8x4", CV_8UC4, cudaCreateChannelDesc<uchar4>(), false}, kNormalised);
  checkFormat<float>({"s8", CV_8SC1, cudaCreateChannelDesc<signed char>(), false}, kNormalised);
  checkFormat<unsigned char>({"u8 elements", CV_8UC1, cudaCreateChannelDesc<uchar>(), false}, kElements);
  checkFormat<uchar4>({"u8x4 elements", CV_8UC4, cudaCreateChannelDesc<uchar4>(), false}, kElements);
}

TEST(TextureReads, WiderTexturesReadAsTheReferenceFetch) {
  checkFormat<float>({"u16", CV_16UC1, cudaCreateChannelDesc<unsigned short>(), false}, kNormalised);
  checkFormat<float2>({"s16x2", CV_16SC2, cudaCreateChannelDesc<short2>(), false}, kNormalised);
  checkFormat<unsigned short>({"u16 elements", CV_16UC1, cudaCreateChannelDesc<unsigned short>(), false}, kElements);
  checkFormat<int>({"s32 elements", CV_32SC1, cudaCreateChannelDesc<int>(), false}, kElements);
  checkFormat<float>({"f32", CV_32FC1, cudaCreateChannelDesc<float>(), true}, kElements);
  checkFormat<float2>({"f32x2", CV_32FC2, cudaCreateChannelDesc<float2>(), true}, kElements);
  checkFormat<float4>({"f32x4", CV_32FC4, cudaCreateChannelDesc<float4>(), true}, kElements);
}

// Memory that ends where an unreadable page begins, registered as device memory: a read past
// its end stops the program.
class GuardedMemory {
 public:
  explicit GuardedMemory(size_t bytes) : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    readable_ = (bytes + page_ - 1) / page_ * page_;
    void* m = mmap(nullptr, readable_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("no memory for the guarded block");
    start_ = static_cast<unsigned char*>(m);
    if (mprotect(start_ + readable_, page_, PROT_NONE) != 0) throw std::runtime_error("no guard page");
    gpu_emu::registerDeviceMemory(start_, readable_);
  }
  ~GuardedMemory() {
    gpu_emu::unregisterDeviceMemory(start_);
    munmap(start_, readable_ + page_);
  }
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;
  unsigned char* end() const { return start_ + readable_; }

 private:
  size_t page_, readable_ = 0;
  unsigned char* start_ = nullptr;
};

// Eight lanes of an 8-bit texture read the two texels of a row in one load where they are
// neighbours. Views whose last row ends their memory, and views of some columns of a wider
// image, read as the reference fetch with lanes at a clamped edge among interior lanes: lanes
// that step along a row by fractions of a texel to whole texels, down a column, and along both.
TEST(TextureReads, EightBitReadsAtTheEdgesOfViewsReadAsTheReferenceFetch) {
  struct View {
    const char* name;
    int pitch;      // the image's row in bytes
    int col, cols;  // the view's columns
  };
  constexpr int kRows = 6;
  for (const View& v : {View{"an image whose last row ends its memory", 64, 0, 64},
                        View{"the right-hand columns of a wider image, ending its memory", 96, 32, 64},
                        View{"middle columns of a wider image", 128, 32, 40}}) {
    GuardedMemory memory(kRows * v.pitch);
    unsigned char* image = memory.end() - kRows * v.pitch;
    cv::Mat host(kRows, v.pitch, CV_8UC1, image);
    cv::RNG(11).fill(host, cv::RNG::UNIFORM, 0, 256);
    const gpu::GpuMat view(kRows, v.cols, CV_8UC1, image + v.col, static_cast<size_t>(v.pitch));

    Points points;
    const float w = static_cast<float>(v.cols), h = static_cast<float>(kRows);
    for (float step : {1.0f / 256.0f, 0.11f, 0.37f, 1.0f}) {
      const int n = static_cast<int>((w + 6.0f) / step);
      for (float y : fewPositions(kRows))
        for (int k = 0; k < n; ++k) points.add(-3.0f + static_cast<float>(k) * step, y);
      for (float x : fewPositions(v.cols))
        for (int k = 0; k * step < h + 6.0f; ++k) points.add(x, -3.0f + static_cast<float>(k) * step);
      if (step >= 0.1f)  // lanes on different rows; fine steps stay on one
        for (float y0 = -2.0f; y0 < h + 2.0f; y0 += 0.5f)
          for (int k = 0; k < n; ++k)
            points.add(-3.0f + static_cast<float>(k) * step, y0 + static_cast<float>(k % 16) * 0.13f);
    }
    for (bool normalized : {false, true}) {
      const cudaTextureDesc desc =
          textureDesc(cudaAddressModeClamp, cudaAddressModeClamp, cudaFilterModeLinear, kNormalised, normalized);
      const cudaTextureObject_t lean = make(view, cudaCreateChannelDesc<uchar>(), desc, false),
                                ref = make(view, cudaCreateChannelDesc<uchar>(), desc, true);
      compareReads<float>(lean, ref, v.cols, kRows, normalized,
                          std::string(v.name) + (normalized ? ", normalised" : ", texels"), points);
      cudaDestroyTextureObject(lean);
      cudaDestroyTextureObject(ref);
    }
  }
}

// The scalar and four-lane 8-bit linear reads divide the exact weighted sum by 65536 * 255 (or
// * 127) through a product with the reciprocal: for every sum a filter can make, it must round to the float the
// division gives.
TEST(TextureReads, EightBitSumsNormaliseAsTheDivisionDoes) {
  using gpu_emu::detail::normalizedByteSum;
  long unsignedOff = 0, signedOff = 0;
  for (int s = 0; s <= 255 * 65536; ++s) {
    const float want = static_cast<float>(s) / 16711680.0f;
    if (normalizedByteSum<unsigned char>(s) != want && ++unsignedOff <= 3) ADD_FAILURE() << "unsigned sum " << s;
  }
  for (int s = -128 * 65536; s <= 127 * 65536; ++s) {
    const float want = static_cast<float>(s) / 8323072.0f;
    if (normalizedByteSum<signed char>(s) != want && ++signedOff <= 3) ADD_FAILURE() << "signed sum " << s;
  }
  EXPECT_EQ(0, unsignedOff);
  EXPECT_EQ(0, signedOff);
}

// tex2D checks its handle and its T in one compare before its inline reads; what fails that
// compare still stops the program with the fault that names it, in both modes.
TEST(TextureReadsDeathTest, AMissingTextureOrAWrongResultTypeStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const gpu::GpuMat image = randomImage(4, 8, CV_8UC1);
  for (bool reference : {false, true}) {
    const cudaTextureObject_t tex =
        make(image, cudaCreateChannelDesc<uchar>(),
             textureDesc(cudaAddressModeClamp, cudaAddressModeClamp, cudaFilterModeLinear, kNormalised, false),
             reference);
    EXPECT_DEATH(tex2D<float2>(tex, 1.0f, 1.0f), "does not match the texture's format");
    EXPECT_DEATH(tex2D<unsigned char>(tex, 1.0f, 1.0f), "does not match the texture's format");
    EXPECT_DEATH(tex2D<float>(0, 1.0f, 1.0f), "texture object that does not exist");
    cudaDestroyTextureObject(tex);
  }
}

}  // namespace
}  // namespace orv

#endif  // ORV_GPU_BOARD
