#pragma once

// The stand-in devices' calls fail as the V4L2 ones do: -1 with errno set.

#include <cerrno>

inline int failWith(int err) {
  errno = err;
  return -1;
}
