#pragma once

// Pi and a full turn, in double and in float (the float ones are the nearest floats, as the
// per-pixel map and blend code computes them).

namespace orv {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2 * kPi;
constexpr float kPiF = static_cast<float>(kPi);
constexpr float kTwoPiF = static_cast<float>(kTwoPi);

}  // namespace orv
