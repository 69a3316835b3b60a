#pragma once
// Reading the fields of an offset string (calibration text of "_"-separated numbers).

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace orv {
namespace inner {

// Every "_" ends a token; the text after the last "_" is one more token, also when empty.
inline std::vector<std::string> splitTokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type end = text.find('_', start);
    if (end == std::string::npos) {
      tokens.push_back(text.substr(start));
      return tokens;
    }
    tokens.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// atoi without its undefined behaviour on overflow: values beyond int saturate.
inline int toInt(const std::string& token) {
  const long value = std::strtol(token.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

inline float toFloat(const std::string& token) {
  return static_cast<float>(std::atof(token.c_str()));
}

}  // namespace inner
}  // namespace orv
