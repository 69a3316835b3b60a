// Kernel launches of the CPU build: configuration checks and the block pool.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "orv_gpu.h"

namespace orv {
namespace gpu_emu {
namespace {

ThreadOrder orderFromEnvironment() {
  const char* env = std::getenv("ORV_GPU_THREAD_ORDER");
  if (env == nullptr) return ThreadOrder::Forward;
  if (std::strcmp(env, "reverse") == 0) return ThreadOrder::Reverse;
  if (std::strcmp(env, "shuffled") == 0) return ThreadOrder::Shuffled;
  return ThreadOrder::Forward;
}

std::atomic<ThreadOrder>& orderSetting() {
  static std::atomic<ThreadOrder> order{orderFromEnvironment()};
  return order;
}

std::atomic<unsigned long long> gLaunchCounter{0};
std::atomic<void (*)()> gBlocksCountedHook{nullptr};

// Grids with at most this many threads, or a single block, run on the launching thread.
constexpr unsigned long long kInlineThreads = 1024;
// Fewest threads of a grid that one pool thread takes at a time.
constexpr unsigned long long kGrainThreads = 8192;
// How long a launcher waits actively for the last blocks of its grid before it sleeps.
constexpr auto kCallerSpin = std::chrono::microseconds(20);

unsigned long long mix(unsigned long long x) {  // splitmix64 finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

unsigned long long gcd(unsigned long long a, unsigned long long b) {
  while (b != 0) {
    const unsigned long long t = a % b;
    a = b;
    b = t;
  }
  return a;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// One pool shared by every host thread, sized so that kernels never use more threads than
// there are cores: cores - 1 workers plus one "caller slot". A launching thread takes the free
// caller slot and runs blocks of its own grid beside the workers (as cv::parallel_for_ lets
// its caller work); when another launcher holds the slot, it only waits. So with six host
// threads launching at once, still only as many threads as cores run blocks. Idle workers spin
// briefly before they sleep, so that back-to-back launches find them running; briefly, because
// on a busy machine spinning threads only slow down the working ones.
class Pool {
 public:
  explicit Pool(int threads) {
    pthread_atfork(nullptr, nullptr, [] { forkedChild().store(true); });
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  void run(detail::GridRun& grid, detail::BlockRangeFn fn, const void* ctx, unsigned long long total) {
    if (forkedChild().load(std::memory_order_relaxed)) {
      // A child made by fork() (a death test) has none of the workers, and the pool's locks and
      // condition variables still hold the parent's threads: its launcher runs the grid alone.
      fn(grid, ctx, 0, total);
      return;
    }
    Job job;
    job.grid = &grid;
    job.fn = fn;
    job.ctx = ctx;
    job.total = total;
    // Several chunks per thread balance uneven blocks and busy cores without much queue traffic;
    // a chunk holds at least kGrainThreads threads, so that a small grid involves only as many
    // threads as it can keep busy (each one more can only add latency).
    const unsigned long long threadsPerBlock =
        static_cast<unsigned long long>(grid.block.x) * grid.block.y * grid.block.z;
    job.chunk = std::max<unsigned long long>(
        {1, total / (static_cast<unsigned long long>(size()) * 16), kGrainThreads / threadsPerBlock});
    // Wake as many sleeping workers as the job has chunks, not all of them: a small grid of one
    // or two chunks would otherwise wake every worker for nothing but a spin and a sleep.
    // Workers that are awake take jobs from the queue by themselves.
    const unsigned long long chunks = (total + job.chunk - 1) / job.chunk;
    int wake = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(&job);
      queued_.store(jobs_.size(), std::memory_order_release);
      wake = static_cast<int>(std::min<unsigned long long>(static_cast<unsigned long long>(sleepers_), chunks));
    }
    for (int i = 0; i < wake; ++i) wake_.notify_one();
    if (workers_.empty()) {
      // A pool of one thread: every launcher runs its own grid (nobody else would).
      while (runChunk(&job)) {
      }
    } else if (!callerSlotBusy_.exchange(true)) {
      while (runChunk(&job)) {
      }
      callerSlotBusy_.store(false);
    }
    // The last chunks are usually about to end: wait for them actively a little, then sleep.
    const auto deadline = std::chrono::steady_clock::now() + kCallerSpin;
    for (unsigned int i = 1; job.done.load(std::memory_order_acquire) != job.total; ++i) {
      cpuRelax();
      if (i % 64 == 0 && std::chrono::steady_clock::now() > deadline) break;
    }
    std::unique_lock<std::mutex> lock(job.mutex);
    job.finishedCv.wait(lock, [&job] { return job.finished; });
  }

 private:
  struct Job {
    detail::GridRun* grid = nullptr;
    detail::BlockRangeFn fn = nullptr;
    const void* ctx = nullptr;
    unsigned long long total = 0, chunk = 1, next = 0;  // next: guarded by the pool mutex
    std::atomic<unsigned long long> done{0};
    std::mutex mutex;
    std::condition_variable finishedCv;
    bool finished = false;
  };

  // Claims and runs one chunk of the given job, or (nullptr) of the oldest job. Returns false
  // when there was no chunk to claim.
  bool runChunk(Job* only) {
    Job* job = nullptr;
    unsigned long long first = 0, last = 0, total = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (only == nullptr) {
        if (jobs_.empty()) return false;
        job = jobs_.front();
      } else {
        if (only->next == only->total) return false;
        job = only;
      }
      total = job->total;
      first = job->next;
      last = std::min(total, first + job->chunk);
      job->next = last;
      if (last == total) {
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
        queued_.store(jobs_.size(), std::memory_order_release);
      }
    }
    job->fn(*job->grid, job->ctx, first, last);
    // Once its blocks are counted, the job belongs to the thread that completes it: unless that
    // is this thread, the launcher may return and the job (on its stack) vanish at any moment,
    // its memory taken by the next launch. So the total was read above, and only the thread
    // that completes the job touches it after counting.
    const unsigned long long n = last - first;
    const bool completes = job->done.fetch_add(n) + n == total;
    if (void (*hook)() = gBlocksCountedHook.load(std::memory_order_relaxed)) hook();
    if (completes) {
      // Notify under the lock: the launcher may return (and the job vanish) right after.
      std::lock_guard<std::mutex> lock(job->mutex);
      job->finished = true;
      job->finishedCv.notify_one();
    }
    return true;
  }

  void work() {
    constexpr auto kSpin = std::chrono::microseconds(20);
    for (;;) {
      if (runChunk(nullptr)) continue;
      const auto deadline = std::chrono::steady_clock::now() + kSpin;
      for (unsigned int i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
        cpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() > deadline) {
          std::unique_lock<std::mutex> lock(mutex_);
          ++sleepers_;
          wake_.wait(lock, [this] { return !jobs_.empty(); });
          --sleepers_;
          break;
        }
      }
    }
  }

  static std::atomic<bool>& forkedChild() {
    static std::atomic<bool> forked{false};
    return forked;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> jobs_;
  std::atomic<size_t> queued_{0};  // jobs_.size(), readable without the lock
  int sleepers_ = 0;                // workers waiting on wake_; guarded by mutex_
  std::vector<std::thread> workers_;
  std::atomic<bool> callerSlotBusy_{false};
};

int workersFromEnvironment() {
  if (const char* env = std::getenv("ORV_GPU_WORKERS")) {
    const int n = std::atoi(env);
    if (n > 0) return n;
  }
  return availableCores();
}

Pool& pool() {
  // Workers live until the process ends; the pool is never destroyed, so no launch can meet a
  // pool that static destruction has taken away.
  static Pool* p = new Pool(workersFromEnvironment());
  return *p;
}

}  // namespace

int availableCores() {
  // The affinity mask is what taskset or a container's CPU set leaves this process;
  // hardware_concurrency() counts the machine's cores regardless.
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) return std::max(1, CPU_COUNT(&cores));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void setThreadOrder(ThreadOrder order) { orderSetting().store(order); }
ThreadOrder threadOrder() { return orderSetting().load(); }
int workerCount() { return pool().size(); }

namespace detail {

bool acceptLaunch(const dim3& grid, const dim3& block, size_t sharedBytes, cudaStream_t stream) {
  cudaError_t error = cudaSuccess;
  const unsigned long long threads =
      static_cast<unsigned long long>(block.x) * block.y * block.z;
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0 ||
      block.x > 1024 || block.y > 1024 || block.z > 64 || threads > 1024 || grid.x > 2147483647u ||
      grid.y > 65535 || grid.z > 65535 || sharedBytes > 48 * 1024) {
    error = cudaErrorInvalidConfiguration;
  } else if (stream != nullptr && cudaStreamQuery(stream) != cudaSuccess) {
    cudaGetLastError();
    error = cudaErrorInvalidResourceHandle;
  }
  if (error == cudaSuccess) return true;
  setLastError(error);
  return false;
}

void runGrid(GridRun& run, BlockRangeFn fn, const void* ctx) {
  run.order = threadOrder();
  run.seed = mix(gLaunchCounter.fetch_add(1));
  const unsigned long long blocks = static_cast<unsigned long long>(run.grid.x) * run.grid.y * run.grid.z;
  if (run.order == ThreadOrder::Shuffled) {
    // b -> (a * b + c) mod n with a coprime to n is a permutation of [0, n).
    run.permA = (run.seed | 1) % blocks;
    while (gcd(run.permA, blocks) != 1) ++run.permA;
    run.permC = (run.seed >> 17) % blocks;
  }
  const unsigned long long threads = blocks * run.block.x * run.block.y * run.block.z;
  if (blocks == 1 || threads <= kInlineThreads) {
    fn(run, ctx, 0, blocks);
    return;
  }
  pool().run(run, fn, ctx, blocks);
}

void setBlocksCountedHook(void (*hook)()) { gBlocksCountedHook.store(hook); }

unsigned long long permuteBlock(const GridRun& run, unsigned long long b, unsigned long long n) {
  if (run.order == ThreadOrder::Reverse) return n - 1 - b;
  return static_cast<unsigned long long>((static_cast<unsigned __int128>(run.permA) * b + run.permC) % n);
}

void permuteThreads(const GridRun& run, unsigned long long block, unsigned int count, unsigned short* order) {
  for (unsigned int i = 0; i < count; ++i) order[i] = static_cast<unsigned short>(i);
  if (run.order == ThreadOrder::Reverse) {
    std::reverse(order, order + count);
    return;
  }
  unsigned long long state = mix(run.seed ^ mix(block));
  for (unsigned int i = count; i > 1; --i) {  // Fisher-Yates
    state = mix(state);
    std::swap(order[i - 1], order[state % i]);
  }
}

void reportBadArgument(int index) {
  char what[128];
  std::snprintf(what, sizeof(what), "kernel argument %d points outside device memory; launch refused", index);
  reportFault(cudaErrorIllegalAddress, what);
}

}  // namespace detail
}  // namespace gpu_emu
}  // namespace orv
