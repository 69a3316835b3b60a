#pragma once

// A stopwatch: started when constructed, elapse() gives the seconds since then.

#include <chrono>

class orv_clock {
 public:
  orv_clock() : start_(std::chrono::steady_clock::now()) {}
  double elapse() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};
