/*
 * Computes dense inverse search flow from one 8-bit grey image to another, coarse to fine over a
 * pyramid of halvings from coarsest_scale down to finest_scale. Each level sums products of I0's
 * gradients over every patch of a strided grid. It refines one vector per patch by Gauss-Newton,
 * starting from the best candidate among the coarser level's flow, an incoming flow and the
 * neighbours already visited. It spreads the patch vectors back to pixels, weighted by how well
 * each matches, then optionally runs a variational refinement and, with a mask, blends with the
 * incoming flow where the mask is zero. The result is doubled onto the next finer level and
 * finally resized to the input and scaled by 2^finest_scale; the parallel bodies read the level
 * size, grid size and shared buffers that compute sets on the object before each level.
 */
#include "OpticalFlow/dis_flow.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace cv {
namespace orvOptflow {

namespace {

constexpr float kInf = 1e10f;       // cost of "no candidate yet"
constexpr float kEps = 0.001f;      // smallest |det| of a patch's structure tensor; densification margin
// One refinement processor per pyramid index 0..9; checkSettings keeps coarsest_scale below this.
constexpr int kRefinementLevels = 10;

}  // namespace

// Settings are plain members read by the next calc; the pyramids and grid buffers are rebuilt by
// every calc, and collectGarbage releases most of them.
class DISOpticalFlowImpl : public DISOpticalFlow {
 public:
  DISOpticalFlowImpl();

  void calc(InputArray I0, InputArray I1, InputOutputArray flow) override;
  void calc(InputArray I0, InputArray I1, InputOutputArray flow, InputArray mask) override;
  void collectGarbage() override;

  int getFinestScale() const override { return finest_scale; }
  void setFinestScale(int val) override { finest_scale = val; }
  int getPatchSize() const override { return patch_size; }
  void setPatchSize(int val) override { patch_size = val; }
  int getPatchStride() const override { return patch_stride; }
  void setPatchStride(int val) override { patch_stride = val; }
  int getGradientDescentIterations() const override { return grad_descent_iter; }
  void setGradientDescentIterations(int val) override { grad_descent_iter = val; }
  int getVariationalRefinementIterations() const override { return variational_refinement_iter; }
  void setVariationalRefinementIterations(int val) override { variational_refinement_iter = val; }
  float getVariationalRefinementAlpha() const override { return variational_refinement_alpha; }
  void setVariationalRefinementAlpha(float val) override { variational_refinement_alpha = val; }
  float getVariationalRefinementDelta() const override { return variational_refinement_delta; }
  void setVariationalRefinementDelta(float val) override { variational_refinement_delta = val; }
  float getVariationalRefinementGamma() const override { return variational_refinement_gamma; }
  void setVariationalRefinementGamma(float val) override { variational_refinement_gamma = val; }
  bool getUseMeanNormalization() const override { return use_mean_normalization; }
  void setUseMeanNormalization(bool val) override { use_mean_normalization = val; }
  bool getUseSpatialPropagation() const override { return use_spatial_propagation; }
  void setUseSpatialPropagation(bool val) override { use_spatial_propagation = val; }

 protected:
  int finest_scale;
  int coarsest_scale;  // set by every calc; -1 before the first
  int patch_size;
  int patch_stride;
  int grad_descent_iter;
  int variational_refinement_iter;
  float variational_refinement_alpha;
  float variational_refinement_gamma;
  float variational_refinement_delta;
  bool use_mean_normalization;
  bool use_spatial_propagation;

  int border_size;  // replicated border around every I1 level
  int w, h;         // size of the level being processed
  // ws = 1 + (w - patch_size) / patch_stride, and hs likewise: w = 100 with patch 8 and stride 3
  // gives 31 columns.
  int ws, hs;       // columns and rows of that level's patch grid

  // Pyramids, index 0 is full resolution; only finest..coarsest are filled.
  std::vector<Mat_<uchar>> I0s;
  std::vector<Mat_<uchar>> I1s;
  // I1 levels with border_size replicated pixels on every side, which the patch search samples.
  std::vector<Mat_<uchar>> I1s_ext;
  std::vector<Mat_<short>> I0xs;
  // spatialGradient of each I0 level, as 16-bit values.
  std::vector<Mat_<short>> I0ys;
  std::vector<Mat_<float>> Ux;
  std::vector<Mat_<float>> Uy;
  std::vector<Mat_<float>> initial_Ux;  // incoming flow per level, in that level's pixels
  std::vector<Mat_<float>> initial_Uy;
  Mat_<Vec2f> U;  // merged flow of the finest level

  // One vector per patch of the grid (row-major, ws per row).
  Mat_<float> Sx;
  // Sized for the finest level and indexed is * ws + js with the current level's ws, so coarser
  // levels use the start of the buffer.
  Mat_<float> Sy;

  // Patch sums of Ix*Ix, Iy*Iy, Ix*Iy, Ix, Iy and their column-pass sums.
  Mat_<float> I0xx_buf, I0yy_buf, I0xy_buf, I0x_buf, I0y_buf;
  // Horizontal pass: one row per image row, holding ws patch-start columns.
  Mat_<float> I0xx_buf_aux, I0yy_buf_aux, I0xy_buf_aux, I0x_buf_aux, I0y_buf_aux;

  std::vector<Ptr<VariationalRefinement>> variational_refinement_processors;

  // Set by each compute: whether initial_Ux/Uy hold a candidate flow.
  bool use_input_flow = false;

  void createRefinementProcessors();
  // Sets the coarsest scale for I0's width and rejects what the buffers are not sized for;
  // throws before anything changes.
  void checkSettings(InputArray I0);
  void prepareBuffers(const Mat& I0, const Mat& I1, const Mat& flow, bool use_flow);
  void compute(const Mat& I0, const Mat& I1, InputOutputArray flow, bool has_flow,
               const Mat* mask);
  void precomputeStructureTensor(Mat& dst_I0xx, Mat& dst_I0yy, Mat& dst_I0xy, Mat& dst_I0x,
                                 Mat& dst_I0y, const Mat& I0x, const Mat& I0y);

  struct PatchInverseSearch_ParBody : public ParallelLoopBody {
    DISOpticalFlowImpl* dis;
    int nstripes, stripe_sz;
    int hs;
    Mat *Sx, *Sy, *Ux, *Uy, *I0, *I1, *I0x, *I0y;
    int num_iter, pyr_level;

    PatchInverseSearch_ParBody(DISOpticalFlowImpl& dis_, int nstripes_, int hs_, Mat& dst_Sx,
                               Mat& dst_Sy, Mat& src_Ux, Mat& src_Uy, Mat& _I0, Mat& _I1,
                               Mat& _I0x, Mat& _I0y, int _num_iter, int _pyr_level);
    void operator()(const Range& range) const override;
  };

  struct Densification_ParBody : public ParallelLoopBody {
    DISOpticalFlowImpl* dis;
    int nstripes, stripe_sz;
    int h;
    Mat *Ux, *Uy, *Sx, *Sy, *I0, *I1;

    Densification_ParBody(DISOpticalFlowImpl& dis_, int nstripes_, int h_, Mat& dst_Ux,
                          Mat& dst_Uy, Mat& src_Sx, Mat& src_Sy, Mat& _I0, Mat& _I1);
    void operator()(const Range& range) const override;
  };
};

DISOpticalFlowImpl::DISOpticalFlowImpl() {
  finest_scale = 2;
  coarsest_scale = -1;
  patch_size = 8;
  patch_stride = 4;
  grad_descent_iter = 16;
  variational_refinement_iter = 5;
  variational_refinement_alpha = 20.0f;
  variational_refinement_gamma = 10.0f;
  variational_refinement_delta = 5.0f;
  use_mean_normalization = true;
  use_spatial_propagation = true;
  border_size = 16;
  w = h = ws = hs = 0;
  createRefinementProcessors();
}

void DISOpticalFlowImpl::createRefinementProcessors() {
  variational_refinement_processors.clear();
  for (int i = 0; i < kRefinementLevels; i++)
    variational_refinement_processors.push_back(VariationalRefinement::create());
}

// ---- patch cost functions ------------------------------------------------------------------
//
// d(r, c) = bilinear I1 at the displaced position - I0. The plain cost is sum d^2, the
// mean-normalised one sum d^2 - (sum d)^2 / n. The processPatch* variants also return the
// gradient terms sum d*Ix and sum d*Iy (mean-normalised: minus sum d * sum Ix / n).

namespace {

#if CV_SIMD128
// Eight bytes of a row as two float vectors.
inline void load8u(const uchar* p, v_float32x4& lo, v_float32x4& hi) {
  v_uint32x4 a, b;
  v_expand(v_load_expand(p), a, b);
  // Byte values fit the signed range, so reinterpreting the widened lanes as int32 keeps them.
  lo = v_cvt_f32(v_reinterpret_as_s32(a));
  hi = v_cvt_f32(v_reinterpret_as_s32(b));
}
inline void load8s(const short* p, v_float32x4& lo, v_float32x4& hi) {
  v_int32x4 a, b;
  v_expand(v_load(p), a, b);
  lo = v_cvt_f32(a);
  hi = v_cvt_f32(b);
}

// Accumulates, lane-wise over an 8 by 8 patch, sum d, sum d^2 and (when gradients are given)
// sum d*Ix and sum d*Iy.
inline void patch8(const uchar* I0_ptr, const uchar* I1_ptr, const short* I0x_ptr,
                   const short* I0y_ptr, int I0_stride, int I1_stride, float w00, float w01,
                   float w10, float w11, float& sum_diff, float& sum_sq, float* sum_x,
                   float* sum_y) {
  const v_float32x4 vw00 = v_setall_f32(w00), vw01 = v_setall_f32(w01);
  const v_float32x4 vw10 = v_setall_f32(w10), vw11 = v_setall_f32(w11);
  v_float32x4 s_diff = v_setzero_f32(), s_sq = v_setzero_f32();
  v_float32x4 s_x = v_setzero_f32(), s_y = v_setzero_f32();
  for (int r = 0; r < 8; r++) {
    // Rows r and r + 1 of I1 and their one-column shifts give the four bilinear neighbours; each
    // load reads eight bytes, so the shifted load reaches column 8 of the patch.
    const uchar* a = I1_ptr + r * I1_stride;
    const uchar* b = a + I1_stride;
    v_float32x4 a0l, a0h, a1l, a1h, b0l, b0h, b1l, b1h, i0l, i0h;
    load8u(a, a0l, a0h);
    load8u(a + 1, a1l, a1h);
    load8u(b, b0l, b0h);
    load8u(b + 1, b1l, b1h);
    load8u(I0_ptr + r * I0_stride, i0l, i0h);
    const v_float32x4 dl = vw00 * a0l + vw01 * a1l + vw10 * b0l + vw11 * b1l - i0l;
    const v_float32x4 dh = vw00 * a0h + vw01 * a1h + vw10 * b0h + vw11 * b1h - i0h;
    // Lanes are summed separately and reduced at the end, so float rounding can differ in the last
    // bits from patchAny's pixel order.
    s_diff += dl + dh;
    s_sq += dl * dl + dh * dh;
    // Null gradient pointers select the cost-only form used by computeSSD.
    if (sum_x) {
      v_float32x4 xl, xh, yl, yh;
      load8s(I0x_ptr + r * I0_stride, xl, xh);
      load8s(I0y_ptr + r * I0_stride, yl, yh);
      s_x += dl * xl + dh * xh;
      s_y += dl * yl + dh * yh;
    }
  }
  sum_diff = v_reduce_sum(s_diff);
  sum_sq = v_reduce_sum(s_sq);
  if (sum_x) {
    *sum_x = v_reduce_sum(s_x);
    *sum_y = v_reduce_sum(s_y);
  }
}
#endif

// The same sums for any patch size, one pixel at a time.
inline void patchAny(const uchar* I0_ptr, const uchar* I1_ptr, const short* I0x_ptr,
                     const short* I0y_ptr, int I0_stride, int I1_stride, float w00, float w01,
                     float w10, float w11, int patch_sz, float& sum_diff, float& sum_sq,
                     float* sum_x, float* sum_y) {
  float s_diff = 0.0f, s_sq = 0.0f, s_x = 0.0f, s_y = 0.0f;
  for (int i = 0; i < patch_sz; i++)
    for (int j = 0; j < patch_sz; j++) {
      const uchar* a = I1_ptr + i * I1_stride + j;
      // Same weights as patch8: w00 at (i, j), w01 one column right, w10 one row down, w11
      // diagonal.
      const float diff = w00 * a[0] + w01 * a[1] + w10 * a[I1_stride] +
                         w11 * a[I1_stride + 1] - I0_ptr[i * I0_stride + j];
      s_diff += diff;
      s_sq += diff * diff;
      if (sum_x) {
        s_x += diff * I0x_ptr[i * I0_stride + j];
        s_y += diff * I0y_ptr[i * I0_stride + j];
      }
    }
  sum_diff = s_diff;
  sum_sq = s_sq;
  if (sum_x) {
    *sum_x = s_x;
    *sum_y = s_y;
  }
}

inline void patchSums(const uchar* I0_ptr, const uchar* I1_ptr, const short* I0x_ptr,
                      const short* I0y_ptr, int I0_stride, int I1_stride, float w00, float w01,
                      float w10, float w11, int patch_sz, float& sum_diff, float& sum_sq,
                      float* sum_x, float* sum_y) {
#if CV_SIMD128
  // The vector path runs only for 8 by 8 patches, the size every preset sets.
  if (patch_sz == 8) {
    patch8(I0_ptr, I1_ptr, I0x_ptr, I0y_ptr, I0_stride, I1_stride, w00, w01, w10, w11, sum_diff,
           sum_sq, sum_x, sum_y);
    return;
  }
#endif
  patchAny(I0_ptr, I1_ptr, I0x_ptr, I0y_ptr, I0_stride, I1_stride, w00, w01, w10, w11, patch_sz,
           sum_diff, sum_sq, sum_x, sum_y);
}

}  // namespace

inline float processPatch(float& dst_dUx, float& dst_dUy, const uchar* I0_ptr, const uchar* I1_ptr,
                          const short* I0x_ptr, const short* I0y_ptr, int I0_stride,
                          int I1_stride, float w00, float w01, float w10, float w11,
                          int patch_sz) {
  float sum_diff, sum_sq;
  patchSums(I0_ptr, I1_ptr, I0x_ptr, I0y_ptr, I0_stride, I1_stride, w00, w01, w10, w11, patch_sz,
            sum_diff, sum_sq, &dst_dUx, &dst_dUy);
  // The gradient sums go straight into dst_dUx and dst_dUy: sum d*Ix and sum d*Iy.
  return sum_sq;
}

inline float processPatchMeanNorm(float& dst_dUx, float& dst_dUy, const uchar* I0_ptr,
                                  const uchar* I1_ptr, const short* I0x_ptr, const short* I0y_ptr,
                                  int I0_stride, int I1_stride, float w00, float w01, float w10,
                                  float w11, int patch_sz, float x_grad_sum, float y_grad_sum) {
  float sum_diff, sum_sq, sum_x, sum_y;
  patchSums(I0_ptr, I1_ptr, I0x_ptr, I0y_ptr, I0_stride, I1_stride, w00, w01, w10, w11, patch_sz,
            sum_diff, sum_sq, &sum_x, &sum_y);
  const float n = static_cast<float>(patch_sz * patch_sz);
  // sum (d - mean) * Ix = sum d*Ix - mean * sum Ix, where x_grad_sum is the patch's sum of Ix from
  // the structure tensor buffers.
  dst_dUx = sum_x - sum_diff * x_grad_sum / n;
  dst_dUy = sum_y - sum_diff * y_grad_sum / n;
  // A uniform brightness offset cancels: d = 3 over 64 pixels gives 576 - 192^2 / 64 = 0.
  return sum_sq - sum_diff * sum_diff / n;
}

inline float computeSSD(const uchar* I0_ptr, const uchar* I1_ptr, int I0_stride, int I1_stride,
                        float w00, float w01, float w10, float w11, int patch_sz) {
  float sum_diff, sum_sq;
  patchSums(I0_ptr, I1_ptr, nullptr, nullptr, I0_stride, I1_stride, w00, w01, w10, w11, patch_sz,
            sum_diff, sum_sq, nullptr, nullptr);
  return sum_sq;
}

inline float computeSSDMeanNorm(const uchar* I0_ptr, const uchar* I1_ptr, int I0_stride,
                                int I1_stride, float w00, float w01, float w10, float w11,
                                int patch_sz) {
  float sum_diff, sum_sq;
  patchSums(I0_ptr, I1_ptr, nullptr, nullptr, I0_stride, I1_stride, w00, w01, w10, w11, patch_sz,
            sum_diff, sum_sq, nullptr, nullptr);
  return sum_sq - sum_diff * sum_diff / static_cast<float>(patch_sz * patch_sz);
}

// ---- structure tensor ----------------------------------------------------------------------

void DISOpticalFlowImpl::precomputeStructureTensor(Mat& dst_I0xx, Mat& dst_I0yy, Mat& dst_I0xy,
                                                   Mat& dst_I0x, Mat& dst_I0y, const Mat& I0x,
                                                   const Mat& I0y) {
  // For each grid patch (is, js), produces the sums of Ix^2, Iy^2, Ix*Iy, Ix and Iy over the psz
  // by psz patch at (is * stride, js * stride), using two sliding passes instead of summing every
  // patch.
  float* I0xx_ptr = dst_I0xx.ptr<float>();
  float* I0yy_ptr = dst_I0yy.ptr<float>();
  float* I0xy_ptr = dst_I0xy.ptr<float>();
  float* I0x_ptr = dst_I0x.ptr<float>();
  float* I0y_ptr = dst_I0y.ptr<float>();

  float* I0xx_aux_ptr = I0xx_buf_aux.ptr<float>();
  float* I0yy_aux_ptr = I0yy_buf_aux.ptr<float>();
  float* I0xy_aux_ptr = I0xy_buf_aux.ptr<float>();
  float* I0x_aux_ptr = I0x_buf_aux.ptr<float>();
  float* I0y_aux_ptr = I0y_buf_aux.ptr<float>();

  // Horizontal pass: running sums along each row, kept at every stride-th patch start.
  for (int i = 0; i < h; i++) {
    float sum_xx = 0.0f, sum_yy = 0.0f, sum_xy = 0.0f, sum_x = 0.0f, sum_y = 0.0f;
    const short* x_row = I0x.ptr<short>(i);
    const short* y_row = I0y.ptr<short>(i);
    for (int j = 0; j < patch_size; j++) {
      // Short products promote to int, so squares of gradient values are exact before they enter
      // the float sums.
      sum_xx += x_row[j] * x_row[j];
      sum_yy += y_row[j] * y_row[j];
      sum_xy += x_row[j] * y_row[j];
      sum_x += x_row[j];
      sum_y += y_row[j];
    }
    I0xx_aux_ptr[i * ws] = sum_xx;
    I0yy_aux_ptr[i * ws] = sum_yy;
    I0xy_aux_ptr[i * ws] = sum_xy;
    I0x_aux_ptr[i * ws] = sum_x;
    I0y_aux_ptr[i * ws] = sum_y;
    int js = 1;
    for (int j = patch_size; j < w; j++) {
      const int k = j - patch_size;
      sum_xx += x_row[j] * x_row[j] - x_row[k] * x_row[k];
      sum_yy += y_row[j] * y_row[j] - y_row[k] * y_row[k];
      sum_xy += x_row[j] * y_row[j] - x_row[k] * y_row[k];
      sum_x += x_row[j] - x_row[k];
      sum_y += y_row[j] - y_row[k];
      // Stores when the window just completed starts on a stride multiple: with patch 8 and stride
      // 4, windows starting at 0, 4, 8 ... land in js = 0, 1, 2 ..., ws of them per row.
      if ((j - patch_size + 1) % patch_stride == 0) {
        I0xx_aux_ptr[i * ws + js] = sum_xx;
        I0yy_aux_ptr[i * ws + js] = sum_yy;
        I0xy_aux_ptr[i * ws + js] = sum_xy;
        I0x_aux_ptr[i * ws + js] = sum_x;
        I0y_aux_ptr[i * ws + js] = sum_y;
        js++;
      }
    }
  }

  // Vertical pass over the column sums.
  AutoBuffer<float> sum_xx(ws), sum_yy(ws), sum_xy(ws), sum_x(ws), sum_y(ws);
  for (int j = 0; j < ws; j++) sum_xx[j] = sum_yy[j] = sum_xy[j] = sum_x[j] = sum_y[j] = 0.0f;
  for (int i = 0; i < patch_size; i++)
    for (int j = 0; j < ws; j++) {
      sum_xx[j] += I0xx_aux_ptr[i * ws + j];
      sum_yy[j] += I0yy_aux_ptr[i * ws + j];
      sum_xy[j] += I0xy_aux_ptr[i * ws + j];
      sum_x[j] += I0x_aux_ptr[i * ws + j];
      sum_y[j] += I0y_aux_ptr[i * ws + j];
    }
  for (int j = 0; j < ws; j++) {
    I0xx_ptr[j] = sum_xx[j];
    I0yy_ptr[j] = sum_yy[j];
    I0xy_ptr[j] = sum_xy[j];
    I0x_ptr[j] = sum_x[j];
    I0y_ptr[j] = sum_y[j];
  }
  // Whole rows are dropped and added the same way; a row window starting on a stride multiple
  // becomes grid row is.
  int is = 1;
  for (int i = patch_size; i < h; i++) {
    const int k = i - patch_size;
    for (int j = 0; j < ws; j++) {
      sum_xx[j] += I0xx_aux_ptr[i * ws + j] - I0xx_aux_ptr[k * ws + j];
      sum_yy[j] += I0yy_aux_ptr[i * ws + j] - I0yy_aux_ptr[k * ws + j];
      sum_xy[j] += I0xy_aux_ptr[i * ws + j] - I0xy_aux_ptr[k * ws + j];
      sum_x[j] += I0x_aux_ptr[i * ws + j] - I0x_aux_ptr[k * ws + j];
      sum_y[j] += I0y_aux_ptr[i * ws + j] - I0y_aux_ptr[k * ws + j];
    }
    if ((i - patch_size + 1) % patch_stride == 0) {
      for (int j = 0; j < ws; j++) {
        I0xx_ptr[is * ws + j] = sum_xx[j];
        I0yy_ptr[is * ws + j] = sum_yy[j];
        I0xy_ptr[is * ws + j] = sum_xy[j];
        I0x_ptr[is * ws + j] = sum_x[j];
        I0y_ptr[is * ws + j] = sum_y[j];
      }
      is++;
    }
  }
}

// ---- patch inverse search ------------------------------------------------------------------

DISOpticalFlowImpl::PatchInverseSearch_ParBody::PatchInverseSearch_ParBody(
    DISOpticalFlowImpl& dis_, int nstripes_, int hs_, Mat& dst_Sx, Mat& dst_Sy, Mat& src_Ux,
    Mat& src_Uy, Mat& _I0, Mat& _I1, Mat& _I0x, Mat& _I0y, int _num_iter, int _pyr_level)
    : dis(&dis_),
      nstripes(nstripes_),
      hs(hs_),
      Sx(&dst_Sx),
      Sy(&dst_Sy),
      Ux(&src_Ux),
      Uy(&src_Uy),
      I0(&_I0),
      I1(&_I1),
      I0x(&_I0x),
      I0y(&_I0y),
      num_iter(_num_iter),
      pyr_level(_pyr_level) {
  // Grid rows per stripe, rounded up: hs = 50 over 8 stripes gives 7, and the last stripe takes
  // only row 49.
  stripe_sz = static_cast<int>(std::ceil(hs / static_cast<double>(nstripes)));
}

void DISOpticalFlowImpl::PatchInverseSearch_ParBody::operator()(const Range& range) const {
  // With spatial propagation every stripe is one unit, whatever OpenCV hands to this call.
  if (dis->use_spatial_propagation && range.end > range.start + 1) {
    for (int n = range.start; n < range.end; n++) (*this)(Range(n, n + 1));
    return;
  }
  const int psz = dis->patch_size;
  const int psz2 = psz / 2;
  const int bsz = dis->border_size;
  const int w = dis->w, dis_ws = dis->ws;
  const int w_ext = w + 2 * bsz;
  const int pstr = dis->patch_stride;

  const float* Ux_ptr = Ux->ptr<float>();
  const float* Uy_ptr = Uy->ptr<float>();
  float* Sx_ptr = Sx->ptr<float>();
  float* Sy_ptr = Sy->ptr<float>();
  const uchar* I0_ptr = I0->ptr<uchar>();
  const uchar* I1_ptr = I1->ptr<uchar>();
  const short* I0x_ptr = I0x->ptr<short>();
  const short* I0y_ptr = I0y->ptr<short>();

  const float* xx_ptr = dis->I0xx_buf.ptr<float>();
  const float* yy_ptr = dis->I0yy_buf.ptr<float>();
  const float* xy_ptr = dis->I0xy_buf.ptr<float>();
  const float* x_ptr = dis->I0x_buf.ptr<float>();
  const float* y_ptr = dis->I0y_buf.ptr<float>();

  // True only when compute was given a flow; initial_Ux/Uy at this level are then filled.
  const bool use_temporal_candidates = dis->use_input_flow;
  const float* initial_Ux_ptr = nullptr;
  const float* initial_Uy_ptr = nullptr;
  if (use_temporal_candidates) {
    initial_Ux_ptr = dis->initial_Ux[pyr_level].ptr<float>();
    initial_Uy_ptr = dis->initial_Uy[pyr_level].ptr<float>();
  }

  // The image spans bordered rows bsz .. bsz + h - 1. Clamping the patch's top-left to bsz - psz +
  // 1 .. bsz + h - 1 keeps at least one image row under the patch, and the last row read (start +
  // psz, for the bilinear neighbour) stays in the buffer because checkSettings requires psz <=
  // bsz.
  const float i_lower_limit = bsz - psz + 1.0f;
  const float i_upper_limit = bsz + dis->h - 1.0f;
  const float j_lower_limit = bsz - psz + 1.0f;
  const float j_upper_limit = bsz + w - 1.0f;

  // Where a displacement puts the patch with top-left (i, j) in the bordered I1, and its
  // bilinear weights.
  struct Sample {
    const uchar* I1;
    float w00, w01, w10, w11;
  };
  auto sample = [&](int i, int j, float ux, float uy) {
    const float i_I1 = std::min(std::max(i + uy + bsz, i_lower_limit), i_upper_limit);
    const float j_I1 = std::min(std::max(j + ux + bsz, j_lower_limit), j_upper_limit);
    // E.g. row 20.25 and column 30.5 give w00 = w01 = 0.375 and w10 = w11 = 0.125, summing to 1.
    const float fi = std::floor(i_I1), fj = std::floor(j_I1);
    Sample s;
    s.w11 = (i_I1 - fi) * (j_I1 - fj);
    s.w10 = (i_I1 - fi) * (fj + 1 - j_I1);
    s.w01 = (fi + 1 - i_I1) * (j_I1 - fj);
    s.w00 = (fi + 1 - i_I1) * (fj + 1 - j_I1);
    // Truncation equals floor here, as the clamped position is positive.
    s.I1 = I1_ptr + static_cast<int>(i_I1) * w_ext + static_cast<int>(j_I1);
    return s;
  };
  auto cost = [&](int i, int j, float ux, float uy) {
    const Sample s = sample(i, j, ux, uy);
    const uchar* p0 = I0_ptr + i * w + j;
    return dis->use_mean_normalization
               ? computeSSDMeanNorm(p0, s.I1, w, w_ext, s.w00, s.w01, s.w10, s.w11, psz)
               : computeSSD(p0, s.I1, w, w_ext, s.w00, s.w01, s.w10, s.w11, psz);
  };

  // The descent budget is split over the passes: 25 iterations over 2 passes give 12 per pass.
  const int num_inner_iter =
      static_cast<int>(std::floor(dis->grad_descent_iter / static_cast<float>(num_iter)));
  for (int iter = 0; iter < num_iter; iter++) {
    int dir, start_is, end_is, start_js, end_js;
    // Even passes run top-left to bottom-right over the stripe's grid rows and odd passes run
    // back, so propagation reaches each patch from both sides.
    if (iter % 2 == 0) {
      dir = 1;
      start_is = std::min(range.start * stripe_sz, hs);
      end_is = std::min(range.end * stripe_sz, hs);
      start_js = 0;
      end_js = dis_ws;
    } else {
      dir = -1;
      // Backward bounds: for stripe rows 14..20 the loop runs from 20 down to 14 and stops at 13.
      start_is = std::min(range.end * stripe_sz, hs) - 1;
      end_is = std::min(range.start * stripe_sz, hs) - 1;
      start_js = dis_ws - 1;
      end_js = -1;
    }

    for (int is = start_is; dir * is < dir * end_is; is += dir) {
      const int i = is * pstr;
      for (int js = start_js; dir * js < dir * end_js; js += dir) {
        const int j = js * pstr;
        const int s = is * dis_ws + js;
        // Dense index of the patch centre in this level's flow: (i + 4, j + 4) for 8-pixel
        // patches.
        const int centre = (i + psz2) * w + j + psz2;
        if (iter == 0) {
          // Start from the coarser level's dense flow at the patch centre.
          Sx_ptr[s] = Ux_ptr[centre];
          Sy_ptr[s] = Uy_ptr[centre];
        }

        float min_SSD = kInf;
        // Without temporal or spatial candidates the cost is never compared, so it is not
        // computed.
        if (use_temporal_candidates || dis->use_spatial_propagation)
          min_SSD = cost(i, j, Sx_ptr[s], Sy_ptr[s]);

        if (use_temporal_candidates) {
          // The incoming flow at the patch centre, already in this level's pixels
          // (prepareBuffers).
          const float cx = initial_Ux_ptr[centre], cy = initial_Uy_ptr[centre];
          const float c = cost(i, j, cx, cy);
          if (c < min_SSD) {
            min_SSD = c;
            Sx_ptr[s] = cx;
            Sy_ptr[s] = cy;
          }
        }

        if (dis->use_spatial_propagation) {
          // Vectors never cross stripes; the fixed stripe count keeps results deterministic.
          if (dir * js > dir * start_js) {
            // The neighbour visited just before in this pass: left going forward, right going
            // back.
            const int n = s - dir;
            const float c = cost(i, j, Sx_ptr[n], Sy_ptr[n]);
            if (c < min_SSD) {
              min_SSD = c;
              Sx_ptr[s] = Sx_ptr[n];
              Sy_ptr[s] = Sy_ptr[n];
            }
          }
          if (dir * is > dir * start_is) {
            // The patch one grid row earlier in this pass's order: above going forward, below
            // going back.
            const int n = s - dir * dis_ws;
            const float c = cost(i, j, Sx_ptr[n], Sy_ptr[n]);
            if (c < min_SSD) {
              min_SSD = c;
              Sx_ptr[s] = Sx_ptr[n];
              Sy_ptr[s] = Sy_ptr[n];
            }
          }
        }

        // Gauss-Newton descent from the best candidate.
        float cur_Ux = Sx_ptr[s];
        float cur_Uy = Sy_ptr[s];
        // H = [xx xy; xy yy] for the patch; a |det| under 0.001, as on a textureless patch,
        // becomes 0.001 so the inverse stays finite.
        float detH = xx_ptr[s] * yy_ptr[s] - xy_ptr[s] * xy_ptr[s];
        if (std::abs(detH) < kEps) detH = kEps;
        const float invH11 = yy_ptr[s] / detH;
        const float invH12 = -xy_ptr[s] / detH;
        const float invH22 = xx_ptr[s] / detH;
        const float x_grad_sum = x_ptr[s];
        const float y_grad_sum = y_ptr[s];
        const uchar* p0 = I0_ptr + i * w + j;
        const short* px = I0x_ptr + i * w + j;
        const short* py = I0y_ptr + i * w + j;
        float prev_SSD = kInf;
        for (int t = 0; t < num_inner_iter; t++) {
          const Sample sm = sample(i, j, cur_Ux, cur_Uy);
          float dUx, dUy;
          // SSD is the cost at the position before this step's update.
          const float SSD =
              dis->use_mean_normalization
                  ? processPatchMeanNorm(dUx, dUy, p0, sm.I1, px, py, w, w_ext, sm.w00, sm.w01,
                                         sm.w10, sm.w11, psz, x_grad_sum, y_grad_sum)
                  : processPatch(dUx, dUy, p0, sm.I1, px, py, w, w_ext, sm.w00, sm.w01, sm.w10,
                                 sm.w11, psz);
          // u -= H^-1 * (sum d*Ix, sum d*Iy), using the three distinct terms of the symmetric
          // inverse.
          cur_Ux -= invH11 * dUx + invH12 * dUy;
          cur_Uy -= invH12 * dUx + invH22 * dUy;
          // The step is already applied, so the loop ends one update after the cost stops falling;
          // with num_inner_iter = 0 no step is taken.
          if (SSD >= prev_SSD) break;
          prev_SSD = SSD;
        }

        // A descent that wandered further than a patch from its start is not trusted.
        const float ddx = cur_Ux - Sx_ptr[s], ddy = cur_Uy - Sy_ptr[s];
        // With 8-pixel patches, a move of (6, 6), length 8.5, keeps the candidate.
        if (std::sqrt(ddx * ddx + ddy * ddy) <= psz) {
          Sx_ptr[s] = cur_Ux;
          Sy_ptr[s] = cur_Uy;
        }
      }
    }
  }
}

// ---- densification -------------------------------------------------------------------------

DISOpticalFlowImpl::Densification_ParBody::Densification_ParBody(DISOpticalFlowImpl& dis_,
                                                                 int nstripes_, int h_,
                                                                 Mat& dst_Ux, Mat& dst_Uy,
                                                                 Mat& src_Sx, Mat& src_Sy,
                                                                 Mat& _I0, Mat& _I1)
    : dis(&dis_),
      nstripes(nstripes_),
      h(h_),
      Ux(&dst_Ux),
      Uy(&dst_Uy),
      Sx(&src_Sx),
      Sy(&src_Sy),
      I0(&_I0),
      I1(&_I1) {
  // Pixel rows per stripe, rounded up as in the search body.
  stripe_sz = static_cast<int>(std::ceil(h / static_cast<double>(nstripes)));
}

void DISOpticalFlowImpl::Densification_ParBody::operator()(const Range& range) const {
  const int start_i = std::min(range.start * stripe_sz, h);
  const int end_i = std::min(range.end * stripe_sz, h);

  const float* Sx_ptr = Sx->ptr<float>();
  const float* Sy_ptr = Sy->ptr<float>();
  float* Ux_ptr = Ux->ptr<float>();
  float* Uy_ptr = Uy->ptr<float>();
  const uchar* I0_ptr = I0->ptr<uchar>();
  const uchar* I1_ptr = I1->ptr<uchar>();

  const int psz = dis->patch_size;
  const int pstr = dis->patch_stride;
  const int w = dis->w, dis_ws = dis->ws;

  // Grid rows start_is..end_is and columns start_js..end_js hold the patches covering (i, j).
  int start_is = 0, end_is = -1;
  // A patch opens at each stride multiple that leaves room for a whole patch and stops covering
  // once i - psz reaches its start; start_is never passes end_is, so rows below the last patch
  // keep it. With patch 8 and stride 4, i = 0 opens patch 0, i = 4 opens patch 1, and i = 8 closes
  // 0 and opens 2.
  auto update_rows = [&](int i) {
    if (i % pstr == 0 && i + psz <= h) end_is++;
    if (i - psz >= 0 && (i - psz) % pstr == 0 && start_is < end_is) start_is++;
  };
  // Replays the rows above the stripe so the covering range is right at start_i.
  for (int i = 0; i < start_i; i++) update_rows(i);
  for (int i = start_i; i < end_i; i++) {
    update_rows(i);
    int start_js = 0, end_js = -1;
    for (int j = 0; j < w; j++) {
      if (j % pstr == 0 && j + psz <= w) end_js++;
      if (j - psz >= 0 && (j - psz) % pstr == 0 && start_js < end_js) start_js++;

      float sum_coef = 0.0f, sum_Ux = 0.0f, sum_Uy = 0.0f;
      for (int is = start_is; is <= end_is; is++)
        for (int js = start_js; js <= end_js; js++) {
          const float sx = Sx_ptr[is * dis_ws + js], sy = Sy_ptr[is * dis_ws + js];
          // Clamped to w - 1 - kEps so that j_u = j_l + 1 stays inside I1, which has no border
          // here.
          const float j_m = std::min(std::max(j + sx, 0.0f), w - 1.0f - kEps);
          const float i_m = std::min(std::max(i + sy, 0.0f), h - 1.0f - kEps);
          const int j_l = static_cast<int>(j_m), j_u = j_l + 1;
          const int i_l = static_cast<int>(i_m), i_u = i_l + 1;
          const float diff = (j_m - j_l) * (i_m - i_l) * I1_ptr[i_u * w + j_u] +
                             (j_u - j_m) * (i_m - i_l) * I1_ptr[i_u * w + j_l] +
                             (j_m - j_l) * (i_u - i_m) * I1_ptr[i_l * w + j_u] +
                             (j_u - j_m) * (i_u - i_m) * I1_ptr[i_l * w + j_l] -
                             I0_ptr[i * w + j];
          // Patches whose vector lands on a similar I1 value weigh more: a difference under 1 grey
          // level weighs 1, and a difference of 4 weighs 0.25.
          const float coef = 1 / std::max(1.0f, std::abs(diff));
          sum_Ux += coef * sx;
          sum_Uy += coef * sy;
          sum_coef += coef;
        }
      // sum_coef is positive: row and column 0 each open a patch, and every level is at least a
      // patch on each side (checkSettings), so every pixel has a covering patch.
      Ux_ptr[i * w + j] = sum_Ux / sum_coef;
      Uy_ptr[i * w + j] = sum_Uy / sum_coef;
    }
  }
}

// ---- driver --------------------------------------------------------------------------------

void DISOpticalFlowImpl::prepareBuffers(const Mat& I0, const Mat& I1, const Mat& flow,
                                        bool use_flow) {
  // Levels below finest_scale stay empty; only finest..coarsest are built.
  I0s.resize(coarsest_scale + 1);
  I1s.resize(coarsest_scale + 1);
  I1s_ext.resize(coarsest_scale + 1);
  I0xs.resize(coarsest_scale + 1);
  I0ys.resize(coarsest_scale + 1);
  Ux.resize(coarsest_scale + 1);
  Uy.resize(coarsest_scale + 1);

  Mat flow_uv[2];
  if (use_flow) {
    split(flow, flow_uv);
    initial_Ux.resize(coarsest_scale + 1);
    initial_Uy.resize(coarsest_scale + 1);
  }

  // fraction is 2^i, the scale of level i against the input.
  int fraction = 1;
  int cur_rows = 0, cur_cols = 0;
  for (int i = 0; i <= coarsest_scale; i++) {
    if (i == finest_scale) {
      // The finest level is the input area-averaged by 2^finest_scale; each coarser level halves
      // the one above.
      cur_rows = I0.rows / fraction;
      cur_cols = I0.cols / fraction;
      I0s[i].create(cur_rows, cur_cols);
      resize(I0, I0s[i], I0s[i].size(), 0.0, 0.0, INTER_AREA);
      I1s[i].create(cur_rows, cur_cols);
      resize(I1, I1s[i], I1s[i].size(), 0.0, 0.0, INTER_AREA);

      // Shared by all levels; sized for the finest one.
      Sx.create(cur_rows / patch_stride, cur_cols / patch_stride);
      Sy.create(cur_rows / patch_stride, cur_cols / patch_stride);
      // A rows / stride by cols / stride grid holds any level's hs by ws because patch_stride <=
      // patch_size makes 1 + (h - psz) / stride <= h / stride, e.g. h = 540, patch 8, stride 3
      // needs 178 of 180 rows.
      I0xx_buf.create(cur_rows / patch_stride, cur_cols / patch_stride);
      I0yy_buf.create(cur_rows / patch_stride, cur_cols / patch_stride);
      I0xy_buf.create(cur_rows / patch_stride, cur_cols / patch_stride);
      I0x_buf.create(cur_rows / patch_stride, cur_cols / patch_stride);
      I0y_buf.create(cur_rows / patch_stride, cur_cols / patch_stride);
      I0xx_buf_aux.create(cur_rows, cur_cols / patch_stride);
      I0yy_buf_aux.create(cur_rows, cur_cols / patch_stride);
      I0xy_buf_aux.create(cur_rows, cur_cols / patch_stride);
      I0x_buf_aux.create(cur_rows, cur_cols / patch_stride);
      I0y_buf_aux.create(cur_rows, cur_cols / patch_stride);
      U.create(cur_rows, cur_cols);
    } else if (i > finest_scale) {
      cur_rows = I0s[i - 1].rows / 2;
      cur_cols = I0s[i - 1].cols / 2;
      I0s[i].create(cur_rows, cur_cols);
      resize(I0s[i - 1], I0s[i], I0s[i].size(), 0.0, 0.0, INTER_AREA);
      I1s[i].create(cur_rows, cur_cols);
      resize(I1s[i - 1], I1s[i], I1s[i].size(), 0.0, 0.0, INTER_AREA);
    }

    if (i >= finest_scale) {
      // The border covers the patch search's clamped samples.
      I1s_ext[i].create(cur_rows + 2 * border_size, cur_cols + 2 * border_size);
      copyMakeBorder(I1s[i], I1s_ext[i], border_size, border_size, border_size, border_size,
                     BORDER_REPLICATE);
      I0xs[i].create(cur_rows, cur_cols);
      I0ys[i].create(cur_rows, cur_cols);
      spatialGradient(I0s[i], I0xs[i], I0ys[i]);
      Ux[i].create(cur_rows, cur_cols);
      Uy[i].create(cur_rows, cur_cols);

      // Settings are pushed into the level's processor on every call, so setters take effect at
      // the next calc.
      VariationalRefinement& ref = *variational_refinement_processors[i];
      ref.setAlpha(variational_refinement_alpha);
      ref.setDelta(variational_refinement_delta);
      ref.setGamma(variational_refinement_gamma);
      ref.setSorIterations(5);
      ref.setFixedPointIterations(variational_refinement_iter);

      if (use_flow) {
        resize(flow_uv[0], initial_Ux[i], Size(cur_cols, cur_rows), 0.0, 0.0, INTER_LINEAR);
        // Flow in this level's pixels: 10 pixels of input motion are 2.5 at level 2.
        initial_Ux[i] /= fraction;
        resize(flow_uv[1], initial_Uy[i], Size(cur_cols, cur_rows), 0.0, 0.0, INTER_LINEAR);
        initial_Uy[i] /= fraction;
      }
    }
    fraction *= 2;
  }
}

// Input preconditions of both calc forms, reported as raised by calc.
#define DIS_CHECK_INPUTS()                                          \
  do {                                                                    \
    CV_Assert(!I0.empty() && I0.depth() == 0 && I0.channels() == 1);      \
    CV_Assert(!I1.empty() && I1.depth() == 0 && I1.channels() == 1);      \
    CV_Assert(I0.sameSize(I1));                                           \
    CV_Assert(I0.isContinuous());                                         \
    CV_Assert(I1.isContinuous());                                         \
  } while (0)

void DISOpticalFlowImpl::checkSettings(InputArray I0) {
  // Coarsest level: about a quarter of the width is the largest motion searched there.
  const int cols = I0.size().width, rows = I0.size().height;
  // E.g. 1920 columns with patch 8: log2(3840 / 32) = 6.9, rounded to 7, minus 1 gives level 6,
  // which is 30 pixels wide.
  coarsest_scale =
      static_cast<int>(std::log((2 * cols) / (4.0 * patch_size)) / std::log(2.0) + 0.5) - 1;
  // Settings the buffers are sized for: ten refinement levels, patches inside the border and
  // inside the coarsest level, a stride no longer than a patch.
  CV_Assert(finest_scale >= 0 && coarsest_scale >= finest_scale &&
            coarsest_scale < kRefinementLevels);
  CV_Assert(patch_size > 0 && patch_size <= border_size && patch_stride > 0 &&
            patch_stride <= patch_size);
  // Checking the coarsest level covers all others, since level sizes only grow towards finest.
  CV_Assert((rows >> coarsest_scale) >= patch_size && (cols >> coarsest_scale) >= patch_size);
}

void DISOpticalFlowImpl::calc(InputArray I0, InputArray I1, InputOutputArray flow) {
  DIS_CHECK_INPUTS();
  checkSettings(I0);
  // An incoming flow of the right size and type becomes the temporal candidate; anything else is
  // replaced by a fresh CV_32FC2 buffer and ignored.
  const bool has_flow = flow.sameSize(I0) && flow.depth() == CV_32F && flow.channels() == 2;
  if (!has_flow) flow.create(I1.size(), CV_32FC2);
  compute(I0.getMat(), I1.getMat(), flow, has_flow, nullptr);
}

void DISOpticalFlowImpl::calc(InputArray I0, InputArray I1, InputOutputArray flow,
                              InputArray mask) {
  DIS_CHECK_INPUTS();
  checkSettings(I0);
  // The caller passes last frame's flow and a byte mask of the image size.
  CV_Assert(flow.sameSize(I0) && flow.depth() == CV_32F && flow.channels() == 2);
  CV_Assert(mask.sameSize(I0) && mask.type() == CV_8UC1);
  const Mat maskMat = mask.getMat();
  compute(I0.getMat(), I1.getMat(), flow, true, &maskMat);
}

void DISOpticalFlowImpl::compute(const Mat& I0, const Mat& I1, InputOutputArray flow,
                                 bool has_flow, const Mat* mask) {
  // collectGarbage drops the processors, so they are rebuilt here before use.
  if (variational_refinement_processors.empty()) createRefinementProcessors();
  use_input_flow = has_flow;
  // One stripe per thread wherever stripe boundaries do not change the result.
  const int num_stripes = getNumThreads();

  prepareBuffers(I0, I1, has_flow ? flow.getMat() : Mat(), has_flow);
  // The coarsest search starts from zero flow; finer levels start from the level above.
  Ux[coarsest_scale].setTo(0.0f);
  Uy[coarsest_scale].setTo(0.0f);

  std::vector<Mat> masks;
  if (mask) {
    masks.resize(coarsest_scale + 1);
    // masks[k] halves masks[k - 1] by area averaging and matches I0s[k] in size, both being rows
    // >> k by cols >> k; a lone 255 in a 2 by 2 block survives as 64, while a lone 1 averages to
    // 0.
    masks[0] = *mask;
    for (int k = 0; k < coarsest_scale; k++)
      resize(masks[k], masks[k + 1], Size(masks[k].cols / 2, masks[k].rows / 2), 0.0, 0.0,
             INTER_AREA);
  }

  for (int i = coarsest_scale; i >= finest_scale; i--) {
    w = I0s[i].cols;
    h = I0s[i].rows;
    ws = 1 + (w - patch_size) / patch_stride;
    hs = 1 + (h - patch_size) / patch_stride;

    precomputeStructureTensor(I0xx_buf, I0yy_buf, I0xy_buf, I0x_buf, I0y_buf, I0xs[i], I0ys[i]);
    if (use_spatial_propagation) {
      // A fixed stripe count: vectors propagate only within a stripe, so the result must not
      // depend on the thread count.
      parallel_for_(Range(0, 8), PatchInverseSearch_ParBody(*this, 8, hs, Sx, Sy, Ux[i], Uy[i],
                                                            I0s[i], I1s_ext[i], I0xs[i], I0ys[i],
                                                            2, i));
    } else {
      parallel_for_(Range(0, num_stripes),
                    PatchInverseSearch_ParBody(*this, num_stripes, hs, Sx, Sy, Ux[i], Uy[i],
                                               I0s[i], I1s_ext[i], I0xs[i], I0ys[i], 1, i));
    }

    // Densification splits pixel rows freely over threads, since each pixel depends only on the
    // patch vectors.
    parallel_for_(Range(0, num_stripes), Densification_ParBody(*this, num_stripes, I0s[i].rows,
                                                               Ux[i], Uy[i], Sx, Sy, I0s[i],
                                                               I1s[i]));
    // Refines Ux[i] and Uy[i] in place from the densified flow.
    if (variational_refinement_iter > 0)
      variational_refinement_processors[i]->calcUV(I0s[i], I1s[i], Ux[i], Uy[i]);

    if (mask) {
      // Where nothing moves keep nearly all of the incoming flow.
      for (int r = 0; r < h; r++) {
        const uchar* m = masks[i].ptr<uchar>(r);
        float* ux = Ux[i].ptr<float>(r);
        float* uy = Uy[i].ptr<float>(r);
        const float* ix = initial_Ux[i].ptr<float>(r);
        const float* iy = initial_Uy[i].ptr<float>(r);
        for (int c = 0; c < w; c++) {
          // Any non-zero mask value counts as moving; elsewhere the new flow weighs 2 %: computed
          // 4 and incoming 2 give 2.04.
          const float weight = m[c] ? 1.0f : 0.02f;
          ux[c] = ux[c] * weight + ix[c] * (1.0f - weight);
          uy[c] = uy[c] * weight + iy[c] * (1.0f - weight);
        }
      }
    }

    // Bilinear upsampling to the next finer level, doubled into that level's pixels.
    if (i > finest_scale) {
      resize(Ux[i], Ux[i - 1], Ux[i - 1].size(), 0.0, 0.0, INTER_LINEAR);
      resize(Uy[i], Uy[i - 1], Uy[i - 1].size(), 0.0, 0.0, INTER_LINEAR);
      Ux[i - 1] *= 2;
      Uy[i - 1] *= 2;
    }
  }
  Mat uv[2] = {Ux[finest_scale], Uy[finest_scale]};
  merge(uv, 2, U);
  // Back to the input's size and pixels: at finest scale 1, a 3-pixel flow becomes 6.
  resize(U, flow, flow.size(), 0.0, 0.0, INTER_LINEAR);
  Mat result = flow.getMat();
  result *= 1 << finest_scale;
}

void DISOpticalFlowImpl::collectGarbage() {
  I0s.clear();
  I1s.clear();
  I1s_ext.clear();
  I0xs.clear();
  I0ys.clear();
  Ux.clear();
  Uy.clear();
  U.release();
  Sx.release();
  Sy.release();
  I0xx_buf.release();
  I0yy_buf.release();
  I0xy_buf.release();
  I0xx_buf_aux.release();
  I0yy_buf_aux.release();
  I0xy_buf_aux.release();
  // coarsest_scale is -1 before the first calc, so no processor is visited then.
  if (!variational_refinement_processors.empty())
    for (int i = std::max(finest_scale, 0); i <= std::min(coarsest_scale, kRefinementLevels - 1);
         i++)
      variational_refinement_processors[i]->collectGarbage();
  variational_refinement_processors.clear();
}

Ptr<DISOpticalFlow> createOptFlow_DIS(int preset) {
  Ptr<DISOpticalFlow> dis = makePtr<DISOpticalFlowImpl>();
  // Patch 8 in every preset; an unknown preset keeps the constructor's values, which equal preset
  // 1's.
  dis->setPatchSize(8);
  if (preset == 0) {
    dis->setFinestScale(2);
    dis->setPatchStride(4);
    dis->setGradientDescentIterations(12);
    dis->setVariationalRefinementIterations(0);
  } else if (preset == 1) {
    dis->setFinestScale(2);
    dis->setPatchStride(4);
    dis->setGradientDescentIterations(16);
    dis->setVariationalRefinementIterations(5);
  } else if (preset == 2) {
    // Preset 2 works one level finer, with a denser stride and more descent steps.
    dis->setFinestScale(1);
    dis->setPatchStride(3);
    dis->setGradientDescentIterations(25);
    dis->setVariationalRefinementIterations(5);
  }
  return dis;
}

}  // namespace orvOptflow
}  // namespace cv
