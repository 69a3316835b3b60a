#pragma once

// Programming errors (wrong image counts, empty outputs, indexes out of range, inconsistent
// sizes) stop the program with the failed condition as message. Unlike assert(), the check
// stays in every build type.
#define ORV_ASSERT(cond) \
  ((cond) ? static_cast<void>(0) : ::orv::assertFail(#cond, __FILE__, __LINE__))

namespace orv {

[[noreturn]] void assertFail(const char* condition, const char* file, int line);

}  // namespace orv
