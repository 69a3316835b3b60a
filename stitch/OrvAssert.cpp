/*
 * Prints the failed condition with file and line to stderr, flushes, then aborts.
 */
#include "OrvAssert.h"

#include <cstdio>
#include <cstdlib>

namespace orv {

void assertFail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s (%s:%d)\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace orv
