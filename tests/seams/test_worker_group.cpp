#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <opencv2/core.hpp>

#include "WorkerGroup.h"

namespace {

TEST(WorkerGroup, RethrowsTheFirstFailureAfterEveryWorkerFinished) {
  std::atomic<int> finished{0};
  orv::inner::WorkerGroup workers;
  workers.run([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++finished;
  });
  workers.run([] { throw cv::Exception(cv::Error::StsBadArg, "first", "job", "file", 1); });
  workers.run([] { throw std::runtime_error("second"); });
  workers.run([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++finished;
  });
  try {
    workers.join();
    ADD_FAILURE() << "nothing rethrown";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.err, "first");
  }
  EXPECT_EQ(finished, 2);
  // The group is empty again and can be reused.
  workers.run([&] { ++finished; });
  EXPECT_NO_THROW(workers.join());
  EXPECT_EQ(finished, 3);
}

TEST(WorkerGroup, CarriesTextExceptions) {
  orv::inner::WorkerGroup workers;
  workers.run([] { throw "not supported type"; });
  try {
    workers.join();
    ADD_FAILURE() << "nothing rethrown";
  } catch (const char* e) {
    EXPECT_STREQ(e, "not supported type");
  }
}

TEST(WorkerGroup, DestructorWaitsWithoutThrowing) {
  std::atomic<int> finished{0};
  {
    orv::inner::WorkerGroup workers;
    workers.run([] { throw std::runtime_error("ignored"); });
    workers.run([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ++finished;
    });
  }
  EXPECT_EQ(finished, 1);
}

}  // namespace
