#pragma once

// GPU images and streams of the CPU build: the part of OpenCV's cv::cuda::GpuMat, Stream and
// StreamAccessor that the library uses, and the OpenCV CUDA functions it calls, in namespace
// orv::gpu (on the board orv::gpu is cv::cuda itself). Device memory is host memory here, so
// the functions run OpenCV's CPU functions of the same names on headers over it: same results
// as the CPU functions, bit for bit.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/cuda_types.hpp>
#include <opencv2/imgproc.hpp>

#include "runtime.h"

namespace orv {
namespace gpu {

using cv::cuda::DevPtr;
using cv::cuda::PtrSz;
using cv::cuda::PtrStep;
using cv::cuda::PtrStepSz;
using cv::cuda::PtrStepb;
using cv::cuda::PtrStepf;
using cv::cuda::PtrStepi;
using cv::cuda::PtrStepSzb;
using cv::cuda::PtrStepSzf;
using cv::cuda::PtrStepSzi;

class GpuMat;

namespace detail {
struct DeviceBlock;  // one allocation, freed with its last header
// Where a function writes: an image it may (re)create, or a temporary view (a region of an
// existing image) that must already have the right size and type, as OpenCV's fixed-size
// output arrays must.
class OutputImage {
 public:
  OutputImage(GpuMat& m) : mat_(&m), fixed_(false) {}
  OutputImage(GpuMat&& m) : mat_(&m), fixed_(true) {}
  GpuMat& mat() const { return *mat_; }
  // dst.create(rows, cols, type), asserting for a fixed view that nothing changes.
  void create(int rows, int cols, int type) const;

 private:
  GpuMat* mat_;
  bool fixed_;
};
}  // namespace detail

// CUDA stream handle holder, shared by copies. Stream() makes a new stream; Stream::Null() is
// the default stream (handle 0).
class Stream {
 public:
  Stream();
  static Stream& Null();
  bool queryIfComplete() const;
  void waitForCompletion();
  // True for a stream other than the null stream.
  explicit operator bool() const;
  void* cudaPtr() const;

 private:
  struct Impl;
  explicit Stream(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  friend struct StreamAccessor;
};

struct StreamAccessor {
  static cudaStream_t getStream(const Stream& stream);
  static Stream wrapStream(cudaStream_t stream);
};

// Reference-counted, pitched GPU image. Rows of more than one row and column are padded to a
// pitch that is a multiple of 512 bytes, as on the device, so step != cols * elemSize in general.
class GpuMat {
 public:
  // Marks a header of this class (OpenCV's own GpuMat carries Mat::MAGIC_VAL instead).
  enum { MAGIC_VAL = 0x4F470000, MAGIC_MASK = 0xFFFF0000, TYPE_MASK = 0x00000FFF };

  GpuMat();
  GpuMat(int rows, int cols, int type);
  GpuMat(cv::Size size, int type);
  GpuMat(int rows, int cols, int type, cv::Scalar s);
  GpuMat(cv::Size size, int type, cv::Scalar s);
  // Header over existing device memory (not owned); step AUTO_STEP (0) means cols * elemSize.
  GpuMat(int rows, int cols, int type, void* data, size_t step = cv::Mat::AUTO_STEP);
  GpuMat(cv::Size size, int type, void* data, size_t step = cv::Mat::AUTO_STEP);
  GpuMat(const GpuMat& m, cv::Range rowRange, cv::Range colRange = cv::Range::all());
  GpuMat(const GpuMat& m, cv::Rect roi);
  // Uploads a host array.
  explicit GpuMat(cv::InputArray arr);
  GpuMat(const GpuMat& m) = default;
  GpuMat(GpuMat&& m) noexcept;
  GpuMat& operator=(const GpuMat& m) = default;
  GpuMat& operator=(GpuMat&& m) noexcept;
  ~GpuMat() = default;

  // Allocates unless the image already has this size and type (then the storage, possibly a
  // region of a larger image, is kept, so results land inside existing views).
  void create(int rows, int cols, int type);
  void create(cv::Size size, int type);
  void release();
  void swap(GpuMat& m) noexcept;

  // Host <-> device. upload of a host array into an image of its size and type, or download
  // into a host image of this size and type, writes only that image (a region stays a region).
  void upload(cv::InputArray arr);
  void upload(cv::InputArray arr, Stream& stream);
  void download(cv::OutputArray dst) const;
  void download(cv::OutputArray dst, Stream& stream) const;

  GpuMat clone() const;
  GpuMat clone(Stream& stream) const;
  void copyTo(detail::OutputImage dst) const;
  void copyTo(detail::OutputImage dst, Stream& stream) const;
  GpuMat& setTo(cv::Scalar s);
  GpuMat& setTo(cv::Scalar s, Stream& stream);
  // As cv::Mat::convertTo: rtype < 0 keeps the type; a depth keeps the channel count;
  // dst = saturate(src * alpha + beta).
  void convertTo(detail::OutputImage dst, int rtype) const;
  void convertTo(detail::OutputImage dst, int rtype, Stream& stream) const;
  void convertTo(detail::OutputImage dst, int rtype, double alpha, double beta = 0.0) const;
  void convertTo(detail::OutputImage dst, int rtype, double alpha, Stream& stream) const;
  void convertTo(detail::OutputImage dst, int rtype, double alpha, double beta, Stream& stream) const;

  uchar* ptr(int y = 0) { return data + step * static_cast<size_t>(y); }
  const uchar* ptr(int y = 0) const { return data + step * static_cast<size_t>(y); }
  template <typename T> T* ptr(int y = 0) { return reinterpret_cast<T*>(ptr(y)); }
  template <typename T> const T* ptr(int y = 0) const { return reinterpret_cast<const T*>(ptr(y)); }
  template <typename T> operator PtrStepSz<T>() const {
    return PtrStepSz<T>(rows, cols, reinterpret_cast<T*>(data), step);
  }
  template <typename T> operator PtrStep<T>() const { return PtrStep<T>(reinterpret_cast<T*>(data), step); }

  // Regions share the parent's memory and step.
  GpuMat row(int y) const { return GpuMat(*this, cv::Range(y, y + 1), cv::Range::all()); }
  GpuMat col(int x) const { return GpuMat(*this, cv::Range::all(), cv::Range(x, x + 1)); }
  GpuMat rowRange(int startrow, int endrow) const { return GpuMat(*this, cv::Range(startrow, endrow), cv::Range::all()); }
  GpuMat rowRange(cv::Range r) const { return GpuMat(*this, r, cv::Range::all()); }
  GpuMat colRange(int startcol, int endcol) const { return GpuMat(*this, cv::Range::all(), cv::Range(startcol, endcol)); }
  GpuMat colRange(cv::Range r) const { return GpuMat(*this, cv::Range::all(), r); }
  GpuMat operator()(cv::Range rowRange, cv::Range colRange) const { return GpuMat(*this, rowRange, colRange); }
  GpuMat operator()(cv::Rect roi) const { return GpuMat(*this, roi); }

  bool isContinuous() const { return (flags & cv::Mat::CONTINUOUS_FLAG) != 0; }
  size_t elemSize() const { return CV_ELEM_SIZE(flags); }
  size_t elemSize1() const { return CV_ELEM_SIZE1(flags); }
  int type() const { return CV_MAT_TYPE(flags); }
  int depth() const { return CV_MAT_DEPTH(flags); }
  int channels() const { return CV_MAT_CN(flags); }
  size_t step1() const { return step / elemSize1(); }
  cv::Size size() const { return cv::Size(cols, rows); }
  bool empty() const { return data == nullptr; }
  void* cudaPtr() const { return data; }

  // OpenCV-style bridges to the type-erased arguments (see orv_gpu/bridge.h).
  operator cv::_InputArray() const;
  operator cv::_InputOutputArray();

  int flags;
  int rows, cols;
  size_t step;
  uchar* data;
  uchar* datastart;
  const uchar* dataend;

 private:
  void updateContinuityFlag();
  std::shared_ptr<detail::DeviceBlock> block_;
};

// ---- OpenCV CUDA functions (cudaarithm, cudawarping, cudaimgproc) ---------------------------
// Same semantics as OpenCV's CPU functions of the same names; synchronous on every stream.
// Masks are OpenCV's noArray() or a GPU image wrapped as an input array.
void add(const GpuMat& src1, const GpuMat& src2, detail::OutputImage dst, cv::InputArray mask = cv::noArray(),
         int dtype = -1, Stream& stream = Stream::Null());
void add(const GpuMat& src1, const cv::Scalar& src2, detail::OutputImage dst,
         cv::InputArray mask = cv::noArray(), int dtype = -1, Stream& stream = Stream::Null());
void multiply(const GpuMat& src1, const GpuMat& src2, detail::OutputImage dst, double scale = 1, int dtype = -1,
              Stream& stream = Stream::Null());
void multiply(const GpuMat& src1, const cv::Scalar& src2, detail::OutputImage dst, double scale = 1,
              int dtype = -1, Stream& stream = Stream::Null());
void resize(const GpuMat& src, detail::OutputImage dst, cv::Size dsize, double fx = 0, double fy = 0,
            int interpolation = cv::INTER_LINEAR, Stream& stream = Stream::Null());
void cvtColor(const GpuMat& src, detail::OutputImage dst, int code, int dcn = 0, Stream& stream = Stream::Null());
void copyMakeBorder(const GpuMat& src, detail::OutputImage dst, int top, int bottom, int left, int right,
                    int borderType, cv::Scalar value = cv::Scalar(), Stream& stream = Stream::Null());

}  // namespace gpu
}  // namespace orv
