#pragma once

#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include <opencv2/core.hpp>

namespace orv {
namespace inner {

// OpenCV creates the shared operator object behind cv::Mat::zeros, ones and eye on first use,
// behind a double-checked pointer that is not safe when two threads make that first use at
// once. Worker groups create it once, on the calling thread, before their first worker starts.
inline void initOpenCvOnce() {
  static const bool done = [] {
    const cv::Mat settled = cv::Mat::eye(1, 1, CV_8UC1);
    return !settled.empty();
  }();
  static_cast<void>(done);
}

// Fork-join workers of one call. Every job runs on its own std::thread; join() waits for all of
// them in creation order and then rethrows the first failure (in creation order), so that an
// exception inside a worker reaches the caller instead of terminating the process. Each worker
// keeps its failure in a slot of its own: nothing is locked.
class WorkerGroup {
 public:
  WorkerGroup() { initOpenCvOnce(); }
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() { waitAll(); }

  template <typename F>
  void run(F&& job) {
    std::exception_ptr& slot = errors_.emplace_back();
    threads_.emplace_back([&slot, job = std::forward<F>(job)]() mutable {
      try {
        job();
      } catch (...) {
        slot = std::current_exception();
      }
    });
  }

  void join() {
    waitAll();
    for (std::exception_ptr& e : errors_)
      if (e) {
        std::exception_ptr first = e;
        errors_.clear();
        threads_.clear();
        std::rethrow_exception(first);
      }
    errors_.clear();
    threads_.clear();
  }

 private:
  void waitAll() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  std::deque<std::exception_ptr> errors_;  // a deque keeps the slots in place as it grows
  std::deque<std::thread> threads_;
};

// Runs two jobs at once, the second on a thread of its own and the first on the calling
// thread, waits for both, then rethrows the first failure (the first job's before the
// second's).
template <typename A, typename B>
void runPair(A&& first, B&& second) {
  WorkerGroup pair;
  pair.run(std::forward<B>(second));
  std::exception_ptr failure;
  try {
    first();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      pair.join();
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  pair.join();
}

}  // namespace inner
}  // namespace orv
