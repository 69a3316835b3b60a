// GPU images, streams and OpenCV's CUDA functions in the CPU build.

#include <utility>

#include <opencv2/imgproc.hpp>

#include "orv_gpu.h"

namespace orv {
namespace gpu {
namespace detail {

// Owns one device allocation. Images and views made from the same image share it through block_,
// so cudaFree runs when the last of them lets go. A block whose allocation failed still holds
// nullptr, and cudaFree accepts that as a no-op.
struct DeviceBlock {
  void* ptr = nullptr;
  ~DeviceBlock() { cudaFree(ptr); }
};

// Gives the caller's image the requested shape. A fixed_ image only has its shape checked. The
// type is masked with TYPE_MASK so that flag bits above the type cannot make an otherwise matching
// shape fail.
void OutputImage::create(int rows, int cols, int type) const {
  if (fixed_) {
    // A temporary view cannot be reallocated for the caller: it must already fit.
    CV_Assert(mat_->rows == rows && mat_->cols == cols && mat_->type() == (type & static_cast<int>(GpuMat::TYPE_MASK)));
    return;
  }
  // GpuMat::create keeps the current memory when size and type already match, so a correctly
  // shaped output is written in place.
  mat_->create(rows, cols, type);
}

}  // namespace detail

namespace {

// Device memory is host memory here, so a host header over it lets OpenCV's CPU code work on
// GPU images in place.
cv::Mat hostView(const GpuMat& m) {
  // An empty image gives an empty Mat rather than a header over null data.
  if (m.empty()) return cv::Mat();
  // The header shares data and step and holds no reference to block_. It is valid only while some
  // GpuMat keeps the block alive, which is why the callers below copy their sources first.
  return cv::Mat(m.rows, m.cols, m.type(), m.data, m.step);
}

// Runs an OpenCV CPU function whose output is dst: in place when dst already has the size and
// type the function makes, otherwise into new memory that then becomes dst.
template <typename F>
void produce(const detail::OutputImage& dst, F&& f) {
  GpuMat& d = dst.mat();
  cv::Mat out = hostView(d);
  // The data pointer before the call tells whether f wrote into d's own memory. OpenCV reallocates
  // an output only when its size or type differs from what the function makes.
  const uchar* before = out.data;
  f(out);
  // Unchanged data on a non-empty d means the result is already in place. An empty d has null
  // data, so a result that stayed null still goes on to create and upload, which leave d empty.
  if (out.data == before && !d.empty()) return;
  // For example, resizing into a 100x100 dst to 50x50 makes out reallocate on the host. create
  // then reshapes d, or asserts if d is a fixed_ view. upload copies the host result across, and
  // its own create call is then a no-op.
  dst.create(out.rows, out.cols, out.type());
  d.upload(out);
}

cv::Mat maskView(cv::InputArray mask) {
  // No mask argument gives an empty Mat, which OpenCV takes as "no mask". Any other mask must be
  // one of these GPU images, or getGpuMat raises an error.
  if (mask.kind() == cv::_InputArray::NONE) return cv::Mat();
  return hostView(gpu_array::getGpuMat(mask));
}

}  // namespace

// ---- Stream -------------------------------------------------------------------------------

struct Stream::Impl {
  // The default stream is nullptr.
  cudaStream_t stream = nullptr;
  // Set only for handles that this class created itself.
  bool owned = false;
  ~Impl() {
    // Wrapped handles and the null stream belong to someone else, so only owned handles are
    // destroyed, when the last Stream copy sharing this Impl goes.
    if (owned) cudaStreamDestroy(stream);
  }
};

Stream::Stream() : impl_(std::make_shared<Impl>()) {
  cudaStreamCreate(&impl_->stream);
  // Marked as owned so that destroying the last copy also destroys the handle.
  impl_->owned = true;
}

Stream::Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Stream& Stream::Null() {
  // The Impl is default-built, so its handle is null, and the runtime accepts null as a stream.
  // The object is heap-allocated and never deleted, so it stays usable during static destruction.
  static Stream* null = new Stream(std::make_shared<Impl>());
  return *null;
}

// Work completes before each runtime call returns, so any registered or null handle reports
// complete. An unregistered handle gives false.
bool Stream::queryIfComplete() const { return cudaStreamQuery(impl_->stream) == cudaSuccess; }

void Stream::waitForCompletion() { cudaStreamSynchronize(impl_->stream); }

// False only for the null stream, for example Null().
Stream::operator bool() const { return impl_->stream != nullptr; }

void* Stream::cudaPtr() const { return impl_->stream; }

cudaStream_t StreamAccessor::getStream(const Stream& stream) { return stream.impl_->stream; }

Stream StreamAccessor::wrapStream(cudaStream_t stream) {
  // Not owned, so the wrapped handle outlives this Stream and stays the caller's to destroy.
  auto impl = std::make_shared<Stream::Impl>();
  impl->stream = stream;
  return Stream(std::move(impl));
}

// ---- GpuMat -------------------------------------------------------------------------------

GpuMat::GpuMat()
    : flags(MAGIC_VAL), rows(0), cols(0), step(0), data(nullptr), datastart(nullptr), dataend(nullptr) {}

GpuMat::GpuMat(int rows_, int cols_, int type_) : GpuMat() { create(rows_, cols_, type_); }

GpuMat::GpuMat(cv::Size size, int type_) : GpuMat() { create(size.height, size.width, type_); }

// setTo fills through a host view of the new memory. With zero rows or columns nothing was
// allocated and setTo does nothing.
GpuMat::GpuMat(int rows_, int cols_, int type_, cv::Scalar s) : GpuMat() {
  create(rows_, cols_, type_);
  setTo(s);
}

GpuMat::GpuMat(cv::Size size, int type_, cv::Scalar s) : GpuMat(size.height, size.width, type_, s) {}

// Wraps caller memory without a block_, so the image does not own or free it. The caller must keep
// that memory alive for as long as the image or any view of it is used.
GpuMat::GpuMat(int rows_, int cols_, int type_, void* data_, size_t step_)
    : flags(MAGIC_VAL + (type_ & TYPE_MASK)), rows(rows_), cols(cols_), step(step_),
      data(static_cast<uchar*>(data_)), datastart(static_cast<uchar*>(data_)), dataend(nullptr) {
  const size_t minStep = static_cast<size_t>(cols) * elemSize();
  // AUTO_STEP means tightly packed rows.
  if (step == cv::Mat::AUTO_STEP) step = minStep;
  // A step shorter than one row is accepted only for a single row, and the next line replaces it
  // anyway.
  CV_Assert(step >= minStep || rows <= 1);
  if (rows == 1) step = minStep;
  // dataend is the start of the last row plus one row's bytes. For example, 3 rows of 10 CV_8UC3
  // pixels with step 32 give minStep 30 and dataend = data + 64 + 30.
  dataend = data + step * static_cast<size_t>(rows > 0 ? rows - 1 : 0) + minStep;
  updateContinuityFlag();
}

GpuMat::GpuMat(cv::Size size, int type_, void* data_, size_t step_)
    : GpuMat(size.height, size.width, type_, data_, step_) {}

// Copies m, sharing its block, and then narrows rows, cols and data. datastart keeps pointing at
// the whole block.
GpuMat::GpuMat(const GpuMat& m, cv::Range rowRange_, cv::Range colRange_) : GpuMat(m) {
  // Both the whole-image range and an explicit full range leave the header unchanged.
  if (rowRange_ != cv::Range::all() && rowRange_ != cv::Range(0, rows)) {
    CV_Assert(0 <= rowRange_.start && rowRange_.start <= rowRange_.end && rowRange_.end <= m.rows);
    rows = rowRange_.size();
    data += step * static_cast<size_t>(rowRange_.start);
  }
  if (colRange_ != cv::Range::all() && colRange_ != cv::Range(0, cols)) {
    CV_Assert(0 <= colRange_.start && colRange_.start <= colRange_.end && colRange_.end <= m.cols);
    cols = colRange_.size();
    data += elemSize() * static_cast<size_t>(colRange_.start);
  }
  // An empty range makes the view empty, although data stays moved to the range start.
  if (rows <= 0 || cols <= 0) {
    rows = cols = 0;
  }
  // A narrowed column range on more than one row leaves step wider than a row, which clears the
  // continuous flag.
  updateContinuityFlag();
}

GpuMat::GpuMat(const GpuMat& m, cv::Rect roi) : GpuMat(m) {
  CV_Assert(0 <= roi.x && 0 <= roi.width && roi.x + roi.width <= m.cols && 0 <= roi.y && 0 <= roi.height &&
            roi.y + roi.height <= m.rows);
  // For example, roi x=2, y=1 on a CV_8UC3 image with step 512 moves data by 512 + 2*3 = 518
  // bytes.
  data += step * static_cast<size_t>(roi.y) + elemSize() * static_cast<size_t>(roi.x);
  rows = roi.height;
  cols = roi.width;
  if (rows <= 0 || cols <= 0) rows = cols = 0;
  updateContinuityFlag();
}

GpuMat::GpuMat(cv::InputArray arr) : GpuMat() { upload(arr); }

// Swapping with a freshly default-built header leaves m empty.
GpuMat::GpuMat(GpuMat&& m) noexcept : GpuMat() { swap(m); }

GpuMat& GpuMat::operator=(GpuMat&& m) noexcept {
  if (this != &m) {
    // Moving through tmp leaves m empty. This image's old memory is let go when tmp dies.
    GpuMat tmp(std::move(m));
    swap(tmp);
  }
  return *this;
}

void GpuMat::updateContinuityFlag() {
  // A single row, or rows packed without padding, can be walked as one run of bytes.
  const bool continuous = rows <= 1 || step == static_cast<size_t>(cols) * elemSize();
  flags = continuous ? (flags | cv::Mat::CONTINUOUS_FLAG) : (flags & ~cv::Mat::CONTINUOUS_FLAG);
}

void GpuMat::create(int rows_, int cols_, int type_) {
  // Drops any flag bits above the type so that the comparison below sees only the type.
  type_ &= TYPE_MASK;
  // Same shape with memory already present keeps that memory. produce, copyTo and upload rely on
  // this to write in place. If the memory is shared with other views, they see the writes.
  if (rows == rows_ && cols == cols_ && type() == type_ && data != nullptr) return;
  // Releasing first drops only this image's reference. Other images sharing the old block keep
  // their data.
  release();
  CV_Assert(rows_ >= 0 && cols_ >= 0);
  // A zero dimension leaves the image empty, with no allocation.
  if (rows_ == 0 || cols_ == 0) return;
  flags = MAGIC_VAL + type_;
  rows = rows_;
  cols = cols_;
  const size_t esz = elemSize();
  auto block = std::make_shared<detail::DeviceBlock>();
  cudaError_t e;
  if (rows > 1 && cols > 1) {
    // In this runtime the pitch is rounded up to 512 bytes. For example, 640 CV_8UC3 columns (1920
    // bytes) get a step of 2048.
    e = cudaMallocPitch(&block->ptr, &step, esz * static_cast<size_t>(cols), static_cast<size_t>(rows));
  } else {
    // Single rows or columns are packed tightly, so they stay continuous.
    step = esz * static_cast<size_t>(cols);
    e = cudaMalloc(&block->ptr, esz * static_cast<size_t>(cols) * static_cast<size_t>(rows));
  }
  // The header is reset to empty before the error is raised. The failed block is dropped with the
  // shared_ptr.
  if (e != cudaSuccess) {
    rows = cols = 0;
    flags = MAGIC_VAL;
    step = 0;
    CV_Error(cv::Error::GpuApiCallError, cudaGetErrorString(e));
  }
  block_ = std::move(block);
  data = datastart = static_cast<uchar*>(block_->ptr);
  // dataend covers the last row's pixels but not its padding.
  dataend = data + step * static_cast<size_t>(rows - 1) + esz * static_cast<size_t>(cols);
  updateContinuityFlag();
}

void GpuMat::create(cv::Size size, int type_) { create(size.height, size.width, type_); }

void GpuMat::release() {
  block_.reset();
  flags = MAGIC_VAL;
  rows = cols = 0;
  step = 0;
  data = datastart = nullptr;
  dataend = nullptr;
}

void GpuMat::swap(GpuMat& m) noexcept {
  std::swap(flags, m.flags);
  std::swap(rows, m.rows);
  std::swap(cols, m.cols);
  std::swap(step, m.step);
  std::swap(data, m.data);
  std::swap(datastart, m.datastart);
  std::swap(dataend, m.dataend);
  std::swap(block_, m.block_);
}

void GpuMat::upload(cv::InputArray arr) {
  const cv::Mat m = arr.getMat();  // a GPU image here throws, as in OpenCV
  CV_Assert(m.dims <= 2);
  // Uploading frames of an unchanged size reuses the image's memory.
  create(m.rows, m.cols, m.type());
  if (empty()) return;
  // Copies row by row, cols*elemSize bytes per row, so the host and device pitches may differ.
  const cudaError_t e = cudaMemcpy2D(data, step, m.data, m.step, static_cast<size_t>(cols) * elemSize(),
                                     static_cast<size_t>(rows), cudaMemcpyHostToDevice);
  if (e != cudaSuccess) CV_Error(cv::Error::GpuApiCallError, cudaGetErrorString(e));
}

// The stream is ignored; the copy is complete on return.
void GpuMat::upload(cv::InputArray arr, Stream&) { upload(arr); }

void GpuMat::download(cv::OutputArray dst) const {
  // The destination must be host memory; a GPU image as destination is rejected.
  CV_Assert(dst.kind() != cv::_InputArray::CUDA_GPU_MAT && dst.kind() != cv::_InputArray::STD_VECTOR_CUDA_GPU_MAT);
  // Downloading an empty image empties the destination.
  if (empty()) {
    dst.release();
    return;
  }
  dst.create(rows, cols, type());
  cv::Mat m = dst.getMat();
  const cudaError_t e = cudaMemcpy2D(m.data, m.step, data, step, static_cast<size_t>(cols) * elemSize(),
                                     static_cast<size_t>(rows), cudaMemcpyDeviceToHost);
  if (e != cudaSuccess) CV_Error(cv::Error::GpuApiCallError, cudaGetErrorString(e));
}

void GpuMat::download(cv::OutputArray dst, Stream&) const { download(dst); }

GpuMat GpuMat::clone() const {
  // m starts empty, so copyTo gives the clone its own pitched memory.
  GpuMat m;
  copyTo(m);
  return m;
}

GpuMat GpuMat::clone(Stream&) const { return clone(); }

void GpuMat::copyTo(detail::OutputImage dst) const {
  const GpuMat src = *this;  // keeps the memory alive should dst be this image
  GpuMat& d = dst.mat();
  if (src.empty()) {
    // An empty image copied onto itself is left as it is.
    if (&d != this) d.release();
    return;
  }
  // create keeps d's memory when its shape already matches, and asserts the shape for a fixed_
  // view.
  dst.create(src.rows, src.cols, src.type());
  // Equal data pointers mean dst is this image, or a view starting at the same address, so there
  // is nothing to copy.
  if (d.data == src.data) return;
  const cudaError_t e = cudaMemcpy2D(d.data, d.step, src.data, src.step, static_cast<size_t>(src.cols) * src.elemSize(),
                                     static_cast<size_t>(src.rows), cudaMemcpyDeviceToDevice);
  if (e != cudaSuccess) CV_Error(cv::Error::GpuApiCallError, cudaGetErrorString(e));
}

void GpuMat::copyTo(detail::OutputImage dst, Stream&) const { copyTo(dst); }

GpuMat& GpuMat::setTo(cv::Scalar s) {
  if (!empty()) {
    // Fills through a host header over the image's memory, with no mask.
    cv::Mat m = hostView(*this);
    m.setTo(s);
  }
  return *this;
}

GpuMat& GpuMat::setTo(cv::Scalar s, Stream&) { return setTo(s); }

void GpuMat::convertTo(detail::OutputImage dst, int rtype) const { convertTo(dst, rtype, 1.0, 0.0); }

void GpuMat::convertTo(detail::OutputImage dst, int rtype, Stream&) const { convertTo(dst, rtype, 1.0, 0.0); }

void GpuMat::convertTo(detail::OutputImage dst, int rtype, double alpha, double beta) const {
  const GpuMat src = *this;  // keeps the memory alive should dst be this image
  // A negative rtype keeps the source type. Otherwise only the depth of rtype is used and the
  // channel count is kept: CV_32FC1 requested for a CV_8UC3 image gives CV_32FC3.
  const int dtype = rtype < 0 ? src.type() : CV_MAKETYPE(CV_MAT_DEPTH(rtype), src.channels());
  if (src.empty()) {
    // An empty source empties the destination.
    dst.mat().release();
    return;
  }
  // When dst is this image and the type changes, create releases this image's memory. src still
  // holds it, so the conversion below reads valid data.
  dst.create(src.rows, src.cols, dtype);
  cv::Mat out = hostView(dst.mat());
  // out already has the target size and type, so Mat::convertTo writes straight into the device
  // memory.
  hostView(src).convertTo(out, dtype, alpha, beta);
}

void GpuMat::convertTo(detail::OutputImage dst, int rtype, double alpha, Stream&) const {
  convertTo(dst, rtype, alpha, 0.0);
}

void GpuMat::convertTo(detail::OutputImage dst, int rtype, double alpha, double beta, Stream&) const {
  convertTo(dst, rtype, alpha, beta);
}

GpuMat::operator cv::_InputArray() const { return gpu_array::input(*this); }

GpuMat::operator cv::_InputOutputArray() { return gpu_array::inputOutput(*this); }

// ---- OpenCV CUDA functions ----------------------------------------------------------------

void add(const GpuMat& src1, const GpuMat& src2, detail::OutputImage dst, cv::InputArray mask, int dtype, Stream&) {
  // The copies keep the inputs' memory alive when dst is one of them and produce reallocates it.
  const GpuMat a = src1, b = src2;
  produce(dst, [&](cv::Mat& out) { cv::add(hostView(a), hostView(b), out, maskView(mask), dtype); });
}

void add(const GpuMat& src1, const cv::Scalar& src2, detail::OutputImage dst, cv::InputArray mask, int dtype,
         Stream&) {
  const GpuMat a = src1;
  produce(dst, [&](cv::Mat& out) { cv::add(hostView(a), src2, out, maskView(mask), dtype); });
}

void multiply(const GpuMat& src1, const GpuMat& src2, detail::OutputImage dst, double scale, int dtype, Stream&) {
  const GpuMat a = src1, b = src2;
  produce(dst, [&](cv::Mat& out) { cv::multiply(hostView(a), hostView(b), out, scale, dtype); });
}

void multiply(const GpuMat& src1, const cv::Scalar& src2, detail::OutputImage dst, double scale, int dtype,
              Stream&) {
  const GpuMat a = src1;
  produce(dst, [&](cv::Mat& out) { cv::multiply(hostView(a), src2, out, scale, dtype); });
}

void resize(const GpuMat& src, detail::OutputImage dst, cv::Size dsize, double fx, double fy, int interpolation,
            Stream&) {
  const GpuMat a = src;
  produce(dst, [&](cv::Mat& out) { cv::resize(hostView(a), out, dsize, fx, fy, interpolation); });
}

void cvtColor(const GpuMat& src, detail::OutputImage dst, int code, int dcn, Stream&) {
  const GpuMat a = src;
  produce(dst, [&](cv::Mat& out) { cv::cvtColor(hostView(a), out, code, dcn); });
}

void copyMakeBorder(const GpuMat& src, detail::OutputImage dst, int top, int bottom, int left, int right,
                    int borderType, cv::Scalar value, Stream&) {
  const GpuMat a = src;
  produce(dst, [&](cv::Mat& out) {
    cv::copyMakeBorder(hostView(a), out, top, bottom, left, right, borderType, value);
  });
}

}  // namespace gpu

// ---- cv::_InputArray bridge ---------------------------------------------------------------

namespace gpu_array {
namespace {

// _InputArray stores a non-const void*. Read access is expressed by the ACCESS_READ flag, not by
// const.
void* object(const gpu::GpuMat& m) { return const_cast<gpu::GpuMat*>(&m); }
void* object(const std::vector<gpu::GpuMat>& v) { return const_cast<std::vector<gpu::GpuMat>*>(&v); }

// The image behind a CUDA_GPU_MAT argument, checked to be one of ours (not OpenCV's GpuMat).
gpu::GpuMat& image(const cv::_InputArray& a) {
  auto* m = static_cast<gpu::GpuMat*>(a.getObj());
  // OpenCV's own GpuMat could arrive under the same kind. The magic bits in flags tell the two
  // apart before the object is used as this type.
  if ((m->flags & gpu::GpuMat::MAGIC_MASK) != gpu::GpuMat::MAGIC_VAL)
    CV_Error(cv::Error::StsBadArg, "GPU argument that is not an orv::gpu::GpuMat (use gpu_array::input)");
  return *m;
}

}  // namespace

cv::_InputArray input(const gpu::GpuMat& m) {
  // The kind is combined with the access mode, as OpenCV does for its own array kinds.
  return cv::_InputArray(cv::_InputArray::CUDA_GPU_MAT + cv::ACCESS_READ, object(m));
}
cv::_InputArray input(const std::vector<gpu::GpuMat>& v) {
  return cv::_InputArray(cv::_InputArray::STD_VECTOR_CUDA_GPU_MAT + cv::ACCESS_READ, object(v));
}
cv::_OutputArray output(gpu::GpuMat& m) {
  return cv::_OutputArray(cv::_InputArray::CUDA_GPU_MAT + cv::ACCESS_WRITE, object(m));
}
cv::_OutputArray output(std::vector<gpu::GpuMat>& v) {
  return cv::_OutputArray(cv::_InputArray::STD_VECTOR_CUDA_GPU_MAT + cv::ACCESS_WRITE, object(v));
}
cv::_InputOutputArray inputOutput(gpu::GpuMat& m) {
  return cv::_InputOutputArray(cv::_InputArray::CUDA_GPU_MAT + cv::ACCESS_RW, object(m));
}
cv::_InputOutputArray inputOutput(std::vector<gpu::GpuMat>& v) {
  return cv::_InputOutputArray(cv::_InputArray::STD_VECTOR_CUDA_GPU_MAT + cv::ACCESS_RW, object(v));
}

bool isGpuMat(const cv::_InputArray& a) { return a.kind() == cv::_InputArray::CUDA_GPU_MAT; }

bool isGpuMatVector(const cv::_InputArray& a) { return a.kind() == cv::_InputArray::STD_VECTOR_CUDA_GPU_MAT; }

gpu::GpuMat getGpuMat(const cv::_InputArray& a) {
  // An absent argument gives an empty image, so optional inputs such as masks need no special
  // case.
  if (a.kind() == cv::_InputArray::NONE) return gpu::GpuMat();
  if (!isGpuMat(a)) CV_Error(cv::Error::StsNotImplemented, "getGpuMat is available only for GPU images");
  // Returns a copy of the header, which shares the caller's memory rather than duplicating the
  // pixels.
  return image(a);
}

std::vector<gpu::GpuMat> getGpuMatVector(const cv::_InputArray& a) {
  if (a.kind() == cv::_InputArray::NONE) return {};
  if (!isGpuMatVector(a)) CV_Error(cv::Error::StsNotImplemented, "getGpuMatVector is available only for vectors of GPU images");
  // Copies the vector of headers; the pixel memory of each element is shared with the caller's
  // images.
  return *static_cast<const std::vector<gpu::GpuMat>*>(a.getObj());
}

gpu::GpuMat& getGpuMatRef(const cv::_OutputArray& a) {
  if (!isGpuMat(a)) CV_Error(cv::Error::StsNotImplemented, "getGpuMatRef is available only for GPU images");
  // Returns a reference, so writes reach the caller's image itself.
  return image(a);
}

std::vector<gpu::GpuMat>& getGpuMatVectorRef(const cv::_OutputArray& a) {
  if (!isGpuMatVector(a))
    CV_Error(cv::Error::StsNotImplemented, "getGpuMatVectorRef is available only for vectors of GPU images");
  return *static_cast<std::vector<gpu::GpuMat>*>(a.getObj());
}

}  // namespace gpu_array
}  // namespace orv
