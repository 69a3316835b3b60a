// The CUDA blenders against their CPU twins: the same lens pictures of the built-in rig, the
// same settings, panorama against panorama, for the template and the seamless blenders, every
// pixel format and every panorama layout.

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "SampleLensPictures.h"
#include "SeamlessBlender/SeamlessBlender.h"
#include "TemplateBlender/TemplateBlender.h"
#include "orv_gpu.h"
#include "test_sizes.h"

namespace orv {
namespace {

using namespace sample_pictures;

// Under the sanitizers the template blenders' table runs on quarter-size pictures into a 232 by
// 116 panorama, whose rows end in a partial lane of the lane kernels (7 lanes of 32 pixels and 8
// more; chroma 3 and 20 more). The seamless groups run without the sanitizers only: a group takes
// minutes there, and their CUDA seamless blenders' own tests run under the sanitizers.
using orv_test::kSanitized;
const cv::Size kSanitizedPanorama(232, 116);

enum class Mode { Template, Seamless };
enum class Size { Full, Half };

struct Case {
  const char* name;
  Mode mode;
  BLENDERTYPE cpu, cuda;
  PANOTYPE pano;
  Size lenses;  // full: 2560 by 1440 pictures, 1920 by 960 panorama; half: half of both
};

// The planes of one frame set in the format of a case, on the host.
std::vector<std::vector<cv::Mat>> inputPlanes(BLENDERTYPE format, const std::vector<cv::Mat>& pictures) {
  std::vector<std::vector<cv::Mat>> planes;
  switch (format) {
    case BGR:
      planes.push_back(pictures);
      break;
    case RAW:
      planes.emplace_back();
      for (const cv::Mat& p : pictures) planes[0].push_back(toRaw(p));
      break;
    case YUV420P:
    case NV12:
      planes.resize(format == NV12 ? 2 : 3);
      for (const cv::Mat& p : pictures) {
        const orv_test::Planes420 yuv = orv_test::toI420(p);
        planes[0].push_back(yuv.y);
        if (format == NV12) {
          cv::Mat uv;
          cv::merge(std::vector<cv::Mat>{yuv.u, yuv.v}, uv);
          planes[1].push_back(uv);
        } else {
          planes[1].push_back(yuv.u);
          planes[2].push_back(yuv.v);
        }
      }
      break;
    default:
      ADD_FAILURE() << "no planes for format " << format;
  }
  return planes;
}

// Empty output planes of a panorama of the given size in a format.
std::vector<cv::Mat> outputPlanes(BLENDERTYPE format, cv::Size size) {
  const cv::Size half(size.width / 2, size.height / 2);
  switch (format) {
    case BGR: return {cv::Mat(size, CV_8UC3, cv::Scalar::all(0))};
    case RAW: return {cv::Mat(size, CV_16UC1, cv::Scalar::all(0))};
    case NV12: return {cv::Mat(size, CV_8UC1, cv::Scalar::all(0)), cv::Mat(half, CV_8UC2, cv::Scalar::all(0))};
    default:
      return {cv::Mat(size, CV_8UC1, cv::Scalar::all(0)), cv::Mat(half, CV_8UC1, cv::Scalar::all(0)),
              cv::Mat(half, CV_8UC1, cv::Scalar::all(0))};
  }
}

template <typename Front>
void configure(Front& front) {
  if constexpr (std::is_same_v<Front, SeamlessBlender>) {
    front.setSpeed(FAST);
    front.setOptflowType(OPTFLOWTYPE_DIS);
  }
  front.init(orv_test::kSixLensRig);
}

template <typename Front>
std::vector<cv::Mat> blendOnCpu(const Case& c, const std::vector<std::vector<cv::Mat>>& in, cv::Size size) {
  Front front(c.cpu, c.pano);
  configure(front);
  std::vector<cv::Mat> out = outputPlanes(c.cpu, size);
  std::vector<cv::_InputArray> inputs;
  for (const std::vector<cv::Mat>& plane : in) inputs.emplace_back(plane);
  std::vector<cv::_InputOutputArray> outputs;
  for (cv::Mat& plane : out) outputs.emplace_back(plane);
  front.blendImage(inputs, outputs);
  return out;
}

template <typename Front>
std::vector<cv::Mat> blendOnCuda(const Case& c, const std::vector<std::vector<cv::Mat>>& in, cv::Size size) {
  Front front(c.cuda, c.pano);
  configure(front);
  std::vector<std::vector<gpu::GpuMat>> deviceIn(in.size());
  for (size_t p = 0; p < in.size(); ++p)
    for (const cv::Mat& m : in[p]) deviceIn[p].emplace_back(m);
  std::vector<gpu::GpuMat> deviceOut;
  for (const cv::Mat& m : outputPlanes(c.cpu, size)) deviceOut.emplace_back(m);
  std::vector<cv::_InputArray> inputs;
  for (const std::vector<gpu::GpuMat>& plane : deviceIn) inputs.push_back(gpu_array::input(plane));
  std::vector<cv::_InputOutputArray> outputs;
  for (gpu::GpuMat& plane : deviceOut) outputs.push_back(gpu_array::inputOutput(plane));
  front.blendImage(inputs, outputs);
  std::vector<cv::Mat> out;
  for (const gpu::GpuMat& m : deviceOut) {
    cv::Mat host;
    m.download(host);
    out.push_back(host);
  }
  return out;
}

// Samples of a plane (one channel per column) where a and b differ.
cv::Mat differs(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a.reshape(1), b.reshape(1), d);
  return d > 0;
}

const Case kCases[] = {
    {"TemplateBGRMono", Mode::Template, BGR, BGR_CUDA, MONO, Size::Full},
    {"TemplateBGREye1", Mode::Template, BGR, BGR_CUDA, EYE1, Size::Half},
    {"TemplateBGREye2", Mode::Template, BGR, BGR_CUDA, EYE2, Size::Half},
    {"TemplateBGRStereoEye1Top", Mode::Template, BGR, BGR_CUDA, STEREO_EYE1_TOP, Size::Full},
    {"TemplateBGRStereoEye2Top", Mode::Template, BGR, BGR_CUDA, STEREO_EYE2_TOP, Size::Half},
    {"TemplateNV12Mono", Mode::Template, NV12, NV12_CUDA, MONO, Size::Half},
    {"TemplateNV12StereoEye1Top", Mode::Template, NV12, NV12_CUDA, STEREO_EYE1_TOP, Size::Half},
    {"TemplateYUV420PMono", Mode::Template, YUV420P, YUV420P_CUDA, MONO, Size::Full},
    {"TemplateYUV420PEye1", Mode::Template, YUV420P, YUV420P_CUDA, EYE1, Size::Half},
    {"TemplateYUV420PStereoEye2Top", Mode::Template, YUV420P, YUV420P_CUDA, STEREO_EYE2_TOP, Size::Half},
    {"TemplateRawMono", Mode::Template, RAW, RAW_CUDA, MONO, Size::Full},
    {"TemplateRawEye2", Mode::Template, RAW, RAW_CUDA, EYE2, Size::Half},
    {"TemplateRawStereoEye1Top", Mode::Template, RAW, RAW_CUDA, STEREO_EYE1_TOP, Size::Half},
    {"SeamlessBGRMono", Mode::Seamless, BGR, BGR_CUDA, MONO, Size::Full},
    {"SeamlessBGREye1", Mode::Seamless, BGR, BGR_CUDA, EYE1, Size::Half},
    {"SeamlessBGRStereoEye2Top", Mode::Seamless, BGR, BGR_CUDA, STEREO_EYE2_TOP, Size::Half},
    {"SeamlessNV12Mono", Mode::Seamless, NV12, NV12_CUDA, MONO, Size::Half},
    {"SeamlessYUV420PMono", Mode::Seamless, YUV420P, YUV420P_CUDA, MONO, Size::Full},
    {"SeamlessYUV420PEye2", Mode::Seamless, YUV420P, YUV420P_CUDA, EYE2, Size::Half},
    {"SeamlessYUV420PStereoEye1Top", Mode::Seamless, YUV420P, YUV420P_CUDA, STEREO_EYE1_TOP, Size::Half},
    {"SeamlessRawMono", Mode::Seamless, RAW, RAW_CUDA, MONO, Size::Half},
    {"SeamlessRawStereoEye2Top", Mode::Seamless, RAW, RAW_CUDA, STEREO_EYE2_TOP, Size::Half},
};

// Template: every sample within two levels (16-bit: 2 * 257), but for the few where the texture
// unit's 8-bit filter weights meet the scene's sharpest lines, which may reach three. Seamless:
// the same outside the blend zones (where the panorama is the template blend); inside them each
// side warps by its own flow (the CPU and CUDA flows are different programs), so there only the
// mean is held, on the mono panorama.
void expectAgreement(const Case& c) {
  SCOPED_TRACE(c.name);
  const bool full = c.lenses == Size::Full;
  const std::vector<cv::Mat>& pictures = kSanitized ? quarterPictures() : full ? fullPictures() : halfPictures();
  const cv::Size size = kSanitized ? kSanitizedPanorama : full ? cv::Size(1920, 960) : cv::Size(960, 480);
  const std::vector<std::vector<cv::Mat>> in = inputPlanes(c.cpu, pictures);
  const bool seamless = c.mode == Mode::Seamless;
  const std::vector<cv::Mat> cpu = seamless ? blendOnCpu<SeamlessBlender>(c, in, size)
                                            : blendOnCpu<TemplateBlender>(c, in, size);
  const std::vector<cv::Mat> cuda = seamless ? blendOnCuda<SeamlessBlender>(c, in, size)
                                             : blendOnCuda<TemplateBlender>(c, in, size);
  std::vector<cv::Mat> cpuTemplate, cudaTemplate;
  if (seamless) {
    cpuTemplate = blendOnCpu<TemplateBlender>(c, in, size);
    cudaTemplate = blendOnCuda<TemplateBlender>(c, in, size);
  }
  ASSERT_EQ(cpu.size(), cuda.size());
  const double scale = c.cpu == RAW ? 257 : 1;
  for (size_t p = 0; p < cpu.size(); ++p) {
    SCOPED_TRACE("plane " + std::to_string(p));
    cv::Mat diff;
    cv::absdiff(cpu[p].reshape(1), cuda[p].reshape(1), diff);
    diff.convertTo(diff, CV_32F, 1 / scale);
    // Outside the zones the seamless panorama is the template one on both sides.
    cv::Mat zones = cv::Mat::zeros(diff.size(), CV_8UC1);
    if (seamless) zones = differs(cpu[p], cpuTemplate[p]) | differs(cuda[p], cudaTemplate[p]);
    double worst;
    cv::Point at;
    cv::minMaxLoc(diff, nullptr, &worst, nullptr, &at, ~zones);
    const int over = cv::countNonZero((diff > 2) & ~zones);
    EXPECT_LE(worst, 3) << over << " samples differ by more than 2 levels, the most (" << worst << ") at row "
                        << at.y << ", sample " << at.x;
    EXPECT_LE(over, static_cast<int>(diff.total() / 100000)) << "the most (" << worst << ") at row " << at.y
                                                              << ", sample " << at.x;
    if (seamless && c.pano == MONO) {
      EXPECT_LT(cv::mean(diff, zones)[0], 1.0) << "in the blend zones";
    }
    // The panorama is not empty: the lenses cover it.
    EXPECT_GT(cv::countNonZero(cpu[p].reshape(1) > 0), static_cast<int>(cpu[p].total() * cpu[p].channels() * 9 / 10));
  }
}

// One process per blender and format: the pictures are rendered once for all its layouts.
struct Group {
  const char* name;
  Mode mode;
  BLENDERTYPE cpu;
};

std::ostream& operator<<(std::ostream& os, const Group& g) { return os << g.name; }

class CpuAgainstCuda : public ::testing::TestWithParam<Group> {};

TEST_P(CpuAgainstCuda, PanoramasAgreeWithinTwoLevels) {
  const Group& g = GetParam();
  if (kSanitized && g.mode == Mode::Seamless) GTEST_SKIP() << "run without the sanitizers only";
  int count = 0;
  for (const Case& c : kCases) {
    if (c.mode != g.mode || c.cpu != g.cpu) continue;
    expectAgreement(c);
    ++count;
  }
  EXPECT_GT(count, 0);
}

const Group kGroups[] = {
    {"TemplateBGR", Mode::Template, BGR},       {"TemplateNV12", Mode::Template, NV12},
    {"TemplateYUV420P", Mode::Template, YUV420P}, {"TemplateRaw", Mode::Template, RAW},
    {"SeamlessBGR", Mode::Seamless, BGR},       {"SeamlessNV12", Mode::Seamless, NV12},
    {"SeamlessYUV420P", Mode::Seamless, YUV420P}, {"SeamlessRaw", Mode::Seamless, RAW},
};

INSTANTIATE_TEST_SUITE_P(Matrix, CpuAgainstCuda, ::testing::ValuesIn(kGroups),
                         [](const ::testing::TestParamInfo<Group>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv
