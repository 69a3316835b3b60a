// Worker groups and the pool whose threads run them: fork-join with the first failure in job
// order, and the same few threads for every call, however many calls a run makes (OpenCV keeps
// what it allocates for each thread after the thread has ended).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include "WorkerGroup.h"
#include "two_core_probe.h"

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
    return p.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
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

// The number of the thread it runs on, in the order in which threads first ran a job here. A
// thread made anew gets a new number even where the system gives it the id of one that ended.
int threadNumber() {
  static std::atomic<int> made{0};
  thread_local const int number = ++made;
  return number;
}

// Starts `body` on a thread of its own; the future is ready when it has ended.
std::future<void> startAlone(std::function<void()> body) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  std::thread([body = std::move(body), ended] {
    body();
    ended->set_value();
  }).detach();
  return done;
}

// A deadlock fails the test instead of hanging the run (the stuck thread is left behind).
bool endsInTime(std::future<void>& done) {
  return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

class PoolOf : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Workers, PoolOf, ::testing::Values(1, 2, 5));

TEST_P(PoolOf, RunsEveryCallOnTheSameThreads) {
  orv::inner::WorkerPool pool(GetParam());
  ASSERT_EQ(pool.size(), GetParam());
  std::mutex mutex;
  std::set<int> threads;
  int jobs = 0;
  auto note = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(threadNumber());
    ++jobs;
  };
  note();  // the caller's own number
  for (int frameSet = 0; frameSet < 50; ++frameSet) {
    orv::inner::WorkerGroup lenses(pool);
    for (int lens = 0; lens < 6; ++lens) lenses.run(note);
    lenses.join();
  }
  EXPECT_EQ(jobs, 1 + 50 * 6);
  // The pool's workers and the caller, nothing else.
  EXPECT_LE(threads.size(), static_cast<size_t>(pool.size()) + 1);
}

TEST_P(PoolOf, RethrowsTheFirstFailureInJobOrderAfterEveryJobFinished) {
  orv::inner::WorkerPool pool(GetParam());
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> finished{0};
    orv::inner::WorkerGroup jobs(pool);
    // The first failure in time is the last job's; the one in job order is job 2's.
    jobs.run([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ++finished;
    });
    jobs.run([&] { ++finished; });
    jobs.run([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++finished;
      throw std::runtime_error("job 2");
    });
    jobs.run([&] {
      ++finished;
      throw std::runtime_error("job 3");
    });
    try {
      jobs.join();
      ADD_FAILURE() << "nothing rethrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "job 2") << "round " << round;
    }
    EXPECT_EQ(finished, 4) << "round " << round;
  }
}

// Every level of a nest of groups waits for the next, with more jobs than workers at each.
TEST_P(PoolOf, NestedGroupsNeverDeadlock) {
  std::atomic<int> leaves{0};
  std::future<void> done = startAlone([&] {
    orv::inner::WorkerPool pool(GetParam());
    for (int frameSet = 0; frameSet < 5; ++frameSet) {
      orv::inner::WorkerGroup pairs(pool);
      for (int pair = 0; pair < 6; ++pair)
        pairs.run([&] {
          orv::inner::WorkerGroup directions(pool);
          for (int direction = 0; direction < 2; ++direction)
            directions.run([&] {
              orv::inner::WorkerGroup bands(pool);
              for (int band = 0; band < 3; ++band) bands.run([&] { ++leaves; });
              bands.join();
            });
          directions.join();
        });
      pairs.join();
    }
  });
  ASSERT_TRUE(endsInTime(done)) << "deadlock";
  EXPECT_EQ(leaves, 5 * 6 * 2 * 3);
}

// A group whose jobs no worker is free to take runs them on the caller.
TEST(WorkerPool, CallerRunsTheJobsWhenEveryWorkerIsBusy) {
  orv::inner::WorkerPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  orv::inner::WorkerGroup blocker(pool);
  blocker.run([&] {
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();
  std::atomic<int> onCaller{0};
  std::future<void> done = startAlone([&] {
    const int caller = threadNumber();
    orv::inner::WorkerGroup group(pool);
    for (int k = 0; k < 3; ++k) group.run([&] { onCaller += threadNumber() == caller; });
    group.join();
  });
  const bool ended = endsInTime(done);
  release.set_value();
  done.wait();
  blocker.join();
  EXPECT_TRUE(ended) << "the group waited for the busy worker";
  EXPECT_EQ(onCaller, 3);
}

// After fork() only the forking thread exists: a group in the child runs its jobs without the
// workers and still relays the first failure in job order.
TEST(WorkerPool, GroupsRunInAForkedChild) {
  std::atomic<int> before{0};
  orv::inner::runPair([&] { ++before; }, [&] { ++before; });  // the shared pool has its workers
  ASSERT_EQ(before, 2);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(120);  // a hang ends the child instead of the test run
    int ran = 0;
    std::string first;
    orv::inner::WorkerGroup group;
    for (int k = 0; k < 4; ++k)
      group.run([&ran, k] {
        ++ran;
        if (k >= 1) throw std::runtime_error(std::to_string(k));
      });
    try {
      group.join();
    } catch (const std::runtime_error& e) {
      first = e.what();
    }
    _exit(ran == 4 && first == "1" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Run again under a two-core mask (below), this program checks the size of the shared pool
// before any test and exits.
const bool gSharedPoolProbe = [] {
  const char* expected = std::getenv("ORV_TEST_WORKER_POOL_PROBE");
  if (expected == nullptr) return false;
  const int workers = orv::inner::WorkerPool::shared().size();
  std::_Exit(workers == std::atoi(expected) ? 0 : 1);
}();

// The shared pool has one worker per core the process may run on, not per core of the machine.
TEST(WorkerPool, SharedPoolFollowsTheCpuAffinity) {
  if (orv_test::affinityCores() < 2) GTEST_SKIP() << "this process may run on one core only";
  EXPECT_EQ(0, orv_test::probeOnTwoCores("test_seams", "ORV_TEST_WORKER_POOL_PROBE"))
      << "1: another pool size, 2: no two-core mask, 3: no exec, -1: the child did not end by itself";
}

}  // namespace
