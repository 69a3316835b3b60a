/*
 * Routes CUDA return codes through the library log: check logs a failure when the configured log
 * level permits, and launched passes the launch error and any device wait through check.
 */
#include "Cuda/Dewarp/CudaCheck.h"

#include "llog_message.h"

namespace orv {
namespace cuda_check {

cudaStream_t launchStream(const gpu::Stream& stream) {
  cudaGetLastError();
  return gpu::StreamAccessor::getStream(stream);
}

cudaError_t check(cudaError_t error, const char* what, const char* file, int line) {
  if (error != cudaSuccess && Configuration::GetInstance()->log_level() <= 3)
    LLogMessage(file, what, line, 3) << what << " fail: " << cudaGetErrorString(error);
  return error;
}

cudaError_t launched(const char* what, cudaStream_t stream, const char* file, int line) {
  const cudaError_t launch = check(cudaGetLastError(), what, file, line);
  // A failed launch skips the wait; other streams return at once.
  if (launch != cudaSuccess || stream != nullptr) return launch;
  return check(cudaDeviceSynchronize(), what, file, line);
}

}  // namespace cuda_check
}  // namespace orv
