#pragma once

// Return-code checks of the GPU wrappers. A failed CUDA call or launch writes one ERROR line
// through the library log, naming the step and the runtime's error text, and hands the code
// back so the wrapper can report it where it has a result.
//
//   cudaStream_t cs = cuda_check::launchStream(stream);
//   ORV_LAUNCH(kernel_x, grid, block, 0, cs)(...);
//   return ORV_CUDA_LAUNCHED("kernel_x", cs);   // last error; device wait on the null stream

#include "orv_gpu.h"

namespace orv {
namespace cuda_check {

// The CUDA stream of `stream`, for a launch about to be made. Forgets an error that earlier calls
// left behind (each call checks its own), so that the launch reports only its own failure.
cudaStream_t launchStream(const gpu::Stream& stream);

// Logs "<what> fail: <error text>" at ERROR level when `error` is not cudaSuccess.
cudaError_t check(cudaError_t error, const char* what, const char* file, int line);

// Ends a launch: takes the launch's own error (a refused configuration, a bad argument), and
// on the null stream waits for the whole device and takes the result of that wait too.
cudaError_t launched(const char* what, cudaStream_t stream, const char* file, int line);

}  // namespace cuda_check
}  // namespace orv

#define ORV_CUDA_CHECK(call, what) ::orv::cuda_check::check((call), (what), __FILE__, __LINE__)
#define ORV_CUDA_LAUNCHED(what, stream) ::orv::cuda_check::launched((what), (stream), __FILE__, __LINE__)
