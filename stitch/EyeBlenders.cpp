/*
 * Makes the first usable CUDA device current. Devices are tried in index order; any device whose
 * properties cannot be read, or whose major compute version is not positive, is skipped. The first
 * remaining one is described into info and selected.
 */
#include "EyeBlenders.h"

#include <sstream>

#include "orv_gpu.h"

namespace orv {
namespace inner {

bool selectCudaDevice(std::string& info) {
  info.clear();
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) return false;
  for (int i = 0; i < devices; ++i) {
    cudaDeviceProp prop;
    if (cudaGetDeviceProperties(&prop, i) != cudaSuccess || prop.major <= 0) continue;
    std::ostringstream text;
    text << "\n CUDA Device Info:"
         << "\n Name:              " << prop.name
         << "\n TotalGlobalMem:    " << (prop.totalGlobalMem >> 20) << "M"
         << "\n SharedMemPerBlock: " << (prop.sharedMemPerBlock >> 10) << "K"
         << "\n MaxGridSize:       " << prop.maxThreadsPerBlock;
    info = text.str();
    // Returns after the first usable device even when cudaSetDevice fails, so later devices are
    // not tried.
    return cudaSetDevice(i) == cudaSuccess;
  }
  return false;
}

}  // namespace inner
}  // namespace orv
