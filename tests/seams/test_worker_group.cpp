#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

TEST(WorkerGroup, PairRunsBothJobsAtOnceAndRethrowsTheFirstJobsFailureFirst) {
  // Each job waits for the other to have started: run one after the other, they would hang.
  std::promise<void> firstStarted, secondStarted;
  std::atomic<bool> secondFinished{false};
  auto waitFor = [](std::promise<void>& p) {
    return p.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  bool firstSaw = false, secondSaw = false;
  orv::inner::runPair(
      [&] {
        firstStarted.set_value();
        firstSaw = waitFor(secondStarted);
      },
      [&] {
        secondStarted.set_value();
        secondSaw = waitFor(firstStarted);
        secondFinished = true;
      });
  EXPECT_TRUE(firstSaw);
  EXPECT_TRUE(secondSaw);
  EXPECT_TRUE(secondFinished);

  // Both fail: the first job's failure, after the second job has ended.
  secondFinished = false;
  try {
    orv::inner::runPair([] { throw std::runtime_error("first"); },
                        [&] {
                          std::this_thread::sleep_for(std::chrono::milliseconds(20));
                          secondFinished = true;
                          throw std::runtime_error("second");
                        });
    ADD_FAILURE() << "nothing rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_TRUE(secondFinished);
  // Only the second fails.
  EXPECT_THROW(orv::inner::runPair([] {}, [] { throw cv::Exception(cv::Error::StsBadArg, "second", "job", "file", 1); }),
               cv::Exception);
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
