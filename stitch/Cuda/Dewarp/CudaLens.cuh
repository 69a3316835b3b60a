#pragma once

// The lens model on the device: the angle-to-radius polynomial of every lens type, as single
// precision coefficients, equal to the host table narrowed to float. Only the low eight bits
// of a type count; types the table does not list take its default row.

#include "orv_gpu.h"

namespace orv {
namespace cuda_orv {

// c[0..4] of r(a) = c0 + c1 a + c2 a^2 + c3 a^3 + c4 a^4, a in degrees.
__device__ __forceinline__ void cuda_getCoeff1(int type, float* c) {
  switch (type & 0xff) {
    case 1:
    case 2: c[0] = -0.0004f; c[1] = 0.0192f; c[2] = -7.897e-6f; c[3] = -1.045e-7f; c[4] = -2.494e-9f; break;
    case 6: c[0] = -0.0008f; c[1] = 0.018f; c[2] = -1.252e-5f; c[3] = -6.696e-8f; c[4] = -1.437e-9f; break;
    case 8: c[0] = -0.0025f; c[1] = 0.0169f; c[2] = -3.679e-5f; c[3] = 6.7575e-7f; c[4] = -4.1093e-9f; break;
    case 9: c[0] = 0.0026f; c[1] = 0.0171f; c[2] = 1.219e-5f; c[3] = -2.7019e-7f; c[4] = -9.5596e-10f; break;
    case 10: c[0] = 0.0f; c[1] = 0.0166f; c[2] = -1.1297e-5f; c[3] = 1.3325e-7f; c[4] = -2.015e-9f; break;
    case 11: c[0] = 0.0f; c[1] = 0.0169f; c[2] = -1.8189e-5f; c[3] = 2.4828e-7f; c[4] = -2.6403e-9f; break;
    case 12: c[0] = -1.0317e-3f; c[1] = 3.3102e-2f; c[2] = -1.6306e-5f; c[3] = 1.3047e-7f; c[4] = -3.2436e-9f; break;
    case 13: c[0] = -2.8074e-3f; c[1] = 2.4317e-2f; c[2] = -5.045e-5f; c[3] = 1.1095e-6f; c[4] = -8.8568e-9f; break;
    case 14: c[0] = -0.00087373f; c[1] = 0.015051f; c[2] = -1.3445e-05f; c[3] = 2.2256e-07f; c[4] = -2.0802e-09f; break;
    case 15: c[0] = 0.0f; c[1] = 0.021998f; c[2] = -7.3634e-06f; c[3] = -2.3935e-07f; c[4] = -2.983e-09f; break;
    default: c[0] = 0.0007f; c[1] = 0.0183f; c[2] = 8.474e-6f; c[3] = -5.955e-7f; c[4] = 1.014e-9f; break;
  }
}

// r(theta) of the type in single precision, the sum taken in the order c0, c1, c2, c3, c4.
__device__ __forceinline__ float cuda_fov2Radius1(float theta, int type) {
  float c[5];
  cuda_getCoeff1(type, c);
  float r = c[0];
  r = r + c[1] * theta;
  r = r + c[2] * powf(theta, 2.0f);
  r = r + c[3] * powf(theta, 3.0f);
  r = r + c[4] * powf(theta, 4.0f);
  return r;
}

}  // namespace cuda_orv
}  // namespace orv
