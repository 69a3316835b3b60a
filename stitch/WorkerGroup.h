#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace orv {
namespace inner {

// OpenCV creates the shared operator object behind cv::Mat::zeros, ones and eye on first use,
// behind a double-checked pointer that is not safe when two threads make that first use at
// once. Worker groups create it once, on the calling thread, before their first job starts.
inline void initOpenCvOnce() {
  static const bool done = [] {
    const cv::Mat settled = cv::Mat::eye(1, 1, CV_8UC1);
    return !settled.empty();
  }();
  static_cast<void>(done);
}

// Cores this process may run on: its CPU affinity (a taskset, a container's CPU set), which
// std::thread::hardware_concurrency() does not see.
int availableCores();

class WorkerGroup;

// A fixed set of threads that run the jobs of worker groups, made with the pool and kept until
// it ends. Threads are not made per call because OpenCV keeps the storage it allocates for each
// thread after the thread has ended: threads made for every frame set would make memory grow
// with the length of a run.
class WorkerPool {
 public:
  explicit WorkerPool(int workers);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Waits for the jobs already taken, then ends the threads. Every group must have joined.
  ~WorkerPool();

  // The pool the blenders share: one worker per core this process may run on (its CPU
  // affinity), made on first use (when the first blender is set up) and kept until the
  // process ends.
  static WorkerPool& shared();

  int size() const { return static_cast<int>(threads_.size()); }

 private:
  friend class WorkerGroup;

  void work();

  std::mutex mutex_;  // guards the queue below and the job lists of every group of the pool
  std::condition_variable wake_;
  std::deque<WorkerGroup*> waiting_;  // groups with jobs nobody has taken yet, oldest first
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Fork-join jobs of one call, run by the threads of a pool. join() waits until every job has
// finished and then rethrows the first failure in job order, so that an exception inside a
// job reaches the caller instead of terminating the process. While it waits, the caller runs
// the group's jobs that no worker has taken yet: a group never waits for a free worker, and
// groups nest (a job may run a group of its own) without ever deadlocking, however many
// workers wait at once. Jobs therefore must not wait for each other; they run at the same time
// as far as the pool has free workers.
class WorkerGroup {
 public:
  explicit WorkerGroup(WorkerPool& pool = WorkerPool::shared());
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() { waitAll(); }

  template <typename F>
  void run(F&& job) {
    add(std::function<void()>(std::forward<F>(job)));
  }

  void join();

 private:
  friend class WorkerPool;

  struct Job {
    std::function<void()> body;
    std::exception_ptr failure;
  };

  void add(std::function<void()> body);
  // With the pool's lock held: the next job nobody has taken yet, now taken.
  Job& take();
  // With the pool's lock held: counts a taken job as finished.
  void finished();
  void waitAll();

  WorkerPool& pool_;
  std::deque<Job> jobs_;  // a deque keeps the jobs in place as it grows
  size_t taken_ = 0;      // jobs_[0, taken_) have been taken by a worker or the caller
  size_t done_ = 0;       // of those, the jobs that have finished
  std::condition_variable allDone_;
};

// Runs two jobs, the first on the calling thread and the second at the same time on a free
// worker of the shared pool (or after the first, on the calling thread, when no worker was
// free); waits for both, then rethrows the first failure (the first job's before the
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
