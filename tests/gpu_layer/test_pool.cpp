// The launch pool of the CPU stand-in: a thread that has counted its last blocks of a grid must
// not touch the grid again, since the launcher may return at once and its next launch reuse the
// same memory. The test holds such a thread (through the pool's test hook) until the next launch
// is running, then checks that this next launch still returns only after all its blocks ran.
// A child process made by fork() (as death tests make them) launches without the workers. A
// process limited to two cores (taskset, a container's CPU set) gets a pool of two threads.

#include <gtest/gtest.h>

#ifndef ORV_GPU_BOARD

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include "orv_gpu.h"
#include "shell.h"
#include "two_core_probe.h"

namespace orv {
namespace {

struct Handshake {
  std::thread::id launcher;
  std::atomic<bool> armed{false};     // the next pool thread that counts blocks is held
  std::atomic<bool> held{false};      // a pool thread is held in the hook
  std::atomic<bool> release{false};   // the second launch has started: let the held thread go
  std::atomic<bool> workerInSecond{false};
} gHandshake;

// Waits for the flag, but never forever: a hung test helps nobody. The bound is reached only by a
// hang (the flag comes however busy the machine is).
void waitFor(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(orv_test::kHangGuardS);
  while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

void holdFirstPoolThread() {
  if (std::this_thread::get_id() == gHandshake.launcher || !gHandshake.armed.exchange(false)) return;
  gHandshake.held = true;
  waitFor(gHandshake.release);
}

// Phase 1: the launcher's blocks wait until a pool thread has counted its blocks and is held,
// so that the held blocks are not the grid's last. Phase 2: pool threads run their blocks
// slowly, and the launcher's blocks wait until a pool thread has taken some, so that the
// launcher runs out of blocks while others are still running.
__global__ void kernel_countPhase(gpu::PtrStepSz<int> counts, int phase) {
  const bool onLauncher = std::this_thread::get_id() == gHandshake.launcher;
  if (threadIdx.x == 0) {
    if (phase == 1 && onLauncher) waitFor(gHandshake.held);
    if (phase == 2) {
      gHandshake.release = true;
      if (onLauncher) {
        waitFor(gHandshake.workerInSecond);
      } else {
        gHandshake.workerInSecond = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  counts(blockIdx.x, threadIdx.x) += 1;
}

// One call site for both launches, so that both grids' bookkeeping lands at the same address,
// as it does for back-to-back launches from one place in the library.
__attribute__((noinline)) void launchPhase(gpu::GpuMat& counts, int phase) {
  ORV_LAUNCH(kernel_countPhase, dim3(counts.rows), dim3(counts.cols), 0, 0)(counts, phase);
}

TEST(LaunchPool, NextLaunchWaitsForAllItsBlocksWhileAThreadLingersInThePrevious) {
  if (gpu_emu::workerCount() < 2) GTEST_SKIP() << "a pool of one thread runs every grid on its launcher";
  // Sizes whose chunks of blocks line up: the first grid's first chunk ends at block 16, which
  // is the second grid's size, the coincidence that let a lingering thread end the wrong grid.
  gpu::GpuMat first(32, 512, CV_32SC1), second(16, 1024, CV_32SC1);
  gHandshake.launcher = std::this_thread::get_id();
  gpu_emu::detail::setBlocksCountedHook(&holdFirstPoolThread);
  for (int round = 0; round < 4; ++round) {
    first.setTo(cv::Scalar(0));
    second.setTo(cv::Scalar(0));
    gHandshake.held = gHandshake.release = gHandshake.workerInSecond = false;
    gHandshake.armed = true;
    launchPhase(first, 1);
    launchPhase(second, 2);
    cv::Mat got;
    second.download(got);
    const int missed = cv::countNonZero(got != 1);
    gHandshake.release = true;
    EXPECT_EQ(0, missed) << "round " << round << ": the launch returned before all its blocks ran";
    if (missed != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the blocks end
    cv::Mat got1;
    first.download(got1);
    EXPECT_EQ(0, cv::countNonZero(got1 != 1)) << "round " << round;
  }
  gpu_emu::detail::setBlocksCountedHook(nullptr);
}

__global__ void kernel_countBlocks(gpu::PtrStepSz<int> counts) { counts(blockIdx.x, threadIdx.x) += 1; }

// After fork() only the forking thread exists; the pool's workers, asleep in the parent, are
// not there to wake, and a launch in the child must still run its whole grid and return.
TEST(LaunchPool, ALaunchInAForkedChildRunsItsWholeGrid) {
  gpu::GpuMat counts(256, 64, CV_32SC1);
  for (int round = 0; round < 2; ++round) {  // once with the workers just busy, once asleep
    counts.setTo(cv::Scalar(0));
    ORV_LAUNCH(kernel_countBlocks, dim3(counts.rows), dim3(counts.cols), 0, 0)(counts);
    if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(120);  // a hang ends the child instead of the test run
      for (int launch = 0; launch < 3; ++launch)
        ORV_LAUNCH(kernel_countBlocks, dim3(counts.rows), dim3(counts.cols), 0, 0)(counts);
      cv::Mat got;
      counts.download(got);
      _exit(cv::countNonZero(got != 4) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << "round " << round << ": the child did not end by itself";
    if (WIFEXITED(status)) {
      EXPECT_EQ(0, WEXITSTATUS(status)) << "round " << round;
    }
  }
}

std::mutex gBlockThreadsMutex;
std::set<std::thread::id> gBlockThreads;

__global__ void kernel_noteThread(gpu::PtrStepSz<int> counts) {
  if (threadIdx.x == 0) {
    std::lock_guard<std::mutex> lock(gBlockThreadsMutex);
    gBlockThreads.insert(std::this_thread::get_id());
  }
  counts(blockIdx.x, threadIdx.x) += 1;
}

// Run in a fresh process of this program (before any test, so before the pool starts): checks
// the pool's size against ORV_TEST_POOL_PROBE and that a large grid runs on no more threads.
// Exit status 0: as expected.
const bool gPoolProbed = [] {
  const char* expected = std::getenv("ORV_TEST_POOL_PROBE");
  if (expected == nullptr) return false;
  const int threads = std::atoi(expected);
  gpu::GpuMat counts(4096, 64, CV_32SC1);
  counts.setTo(cv::Scalar(0));
  ORV_LAUNCH(kernel_noteThread, dim3(counts.rows), dim3(counts.cols), 0, 0)(counts);
  cv::Mat got;
  counts.download(got);
  const bool ok = gpu_emu::workerCount() == threads && static_cast<int>(gBlockThreads.size()) <= threads &&
                  cv::countNonZero(got != 1) == 0;
  if (!ok) std::fprintf(stderr, "pool of %d threads, %zu ran blocks\n", gpu_emu::workerCount(), gBlockThreads.size());
  std::_Exit(ok ? 0 : 1);
}();

// The pool counts the cores the process may run on, not the machine's: this program again,
// under a two-core mask, with no ORV_GPU_WORKERS.
TEST(LaunchPool, TwoCoreMaskMakesAPoolOfTwoThreads) {
  if (orv_test::affinityCores() < 2) GTEST_SKIP() << "this process may run on one core only";
  EXPECT_EQ(0, orv_test::probeOnTwoCores("test_gpu_layer", "ORV_TEST_POOL_PROBE", "ORV_GPU_WORKERS"))
      << "1: another pool, 2: no two-core mask, 3: no exec, -1: the child did not end by itself";
}

}  // namespace
}  // namespace orv

#endif
