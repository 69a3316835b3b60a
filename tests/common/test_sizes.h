#pragma once

// Sanitizer builds (ORV_SANITIZED_BUILD) run the tests that render full-size pictures at a
// smaller size. The full sizes run in the optimised build; the small ones still take every
// path: rows that end in a partial lane of the lane kernels, clamped edges, both poles.

namespace orv_test {

#if defined(ORV_SANITIZED_BUILD)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace orv_test
