#include "WorkerGroup.h"

#include <algorithm>
#include <atomic>

#include <pthread.h>
#include <sched.h>

namespace orv {
namespace inner {

namespace {

// A child made by fork() (a death test) has none of the pool's threads, and the pool's lock
// may still be held by one of the parent's: there, groups run every job at once on the caller.
std::atomic<bool>& forkedChild() {
  static std::atomic<bool> forked{false};
  return forked;
}

void watchForks() {
  static const bool registered = [] {
    return pthread_atfork(nullptr, nullptr, [] { forkedChild().store(true); }) == 0;
  }();
  static_cast<void>(registered);
}

void runCatching(std::function<void()>& body, std::exception_ptr& failure) {
  try {
    body();
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

int availableCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) return std::max(1, CPU_COUNT(&cores));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

WorkerPool::WorkerPool(int workers) {
  watchForks();
  for (int i = 0; i < std::max(1, workers); ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

WorkerPool& WorkerPool::shared() {
  // Never destroyed: a worker still waiting when the process ends meets a pool that is there.
  static WorkerPool* pool = new WorkerPool(availableCores());
  return *pool;
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    WorkerGroup& group = *waiting_.front();
    WorkerGroup::Job& job = group.take();
    lock.unlock();
    runCatching(job.body, job.failure);
    lock.lock();
    // Once counted, the group may be gone as soon as the lock is let go.
    group.finished();
  }
}

WorkerGroup::WorkerGroup(WorkerPool& pool) : pool_(pool) { initOpenCvOnce(); }

void WorkerGroup::add(std::function<void()> body) {
  if (forkedChild().load(std::memory_order_relaxed)) {
    jobs_.push_back(Job{std::move(body), nullptr});
    Job& job = jobs_.back();
    runCatching(job.body, job.failure);
    ++taken_;
    ++done_;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    jobs_.push_back(Job{std::move(body), nullptr});
    if (taken_ + 1 == jobs_.size()) pool_.waiting_.push_back(this);
  }
  pool_.wake_.notify_one();
}

WorkerGroup::Job& WorkerGroup::take() {
  Job& job = jobs_[taken_++];
  if (taken_ == jobs_.size()) pool_.waiting_.erase(std::find(pool_.waiting_.begin(), pool_.waiting_.end(), this));
  return job;
}

void WorkerGroup::finished() {
  if (++done_ == jobs_.size()) allDone_.notify_all();
}

void WorkerGroup::waitAll() {
  if (forkedChild().load(std::memory_order_relaxed)) return;  // every job ran in add()
  std::unique_lock<std::mutex> lock(pool_.mutex_);
  for (;;) {
    if (taken_ < jobs_.size()) {
      Job& job = take();
      lock.unlock();
      runCatching(job.body, job.failure);
      lock.lock();
      finished();
    } else if (done_ == jobs_.size()) {
      return;
    } else {
      allDone_.wait(lock);
    }
  }
}

void WorkerGroup::join() {
  waitAll();
  std::exception_ptr first;
  for (const Job& job : jobs_)
    if (job.failure) {
      first = job.failure;
      break;
    }
  jobs_.clear();
  taken_ = 0;
  done_ = 0;
  if (first) std::rethrow_exception(first);
}

}  // namespace inner
}  // namespace orv
