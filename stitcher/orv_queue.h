#pragma once

// A double-ended queue guarded by a mutex. dequeue never waits: it returns false at once when
// the queue is empty.

#include <deque>
#include <mutex>

template <class T>
class orv_queue {
 public:
  void enqueue(const T& v) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(v);
  }

  bool dequeue(T& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return false;
    out = items_.front();
    items_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
};
