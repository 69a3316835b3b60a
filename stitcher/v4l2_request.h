#pragma once

// What the decoder and encoder wrappers share for the buffer requests of the V4L2 devices.

#include <cstdint>
#include <cstring>

#include "NvV4l2Element.h"

// A dequeue or wait without a time limit.
constexpr uint32_t kUnlimited = UINT32_MAX;

// A cleared request pointing at its plane records.
inline void clearRequest(struct v4l2_buffer& req, struct v4l2_plane* planes) {
  std::memset(&req, 0, sizeof req);
  std::memset(planes, 0, sizeof(struct v4l2_plane) * MAX_PLANES);
  req.m.planes = planes;
}
