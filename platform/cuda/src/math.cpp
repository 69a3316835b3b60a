// Device math of the CPU build that calls into the C library.

#include "orv_gpu.h"

namespace orv {
namespace gpu_emu {
namespace detail {

float libraryFminf(float x, float y) { return ::fminf(x, y); }
float libraryFmaxf(float x, float y) { return ::fmaxf(x, y); }

}  // namespace detail
}  // namespace gpu_emu
}  // namespace orv
