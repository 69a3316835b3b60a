// Kernel launches of the CPU build: configuration checks and the block pool.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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

// Grids with at most this many threads, or a single block, run on the launching thread.
constexpr unsigned long long kInlineThreads = 1024;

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

// One pool shared by every host thread: as many workers as cores, so that several host
// threads launching at once share the cores instead of multiplying the threads. A launching
// thread waits for its grid while the workers run its blocks.
class Pool {
 public:
  explicit Pool(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }

  int size() const { return static_cast<int>(threads_.size()); }

  void run(detail::GridRun& grid, detail::BlockRangeFn fn, const void* ctx, unsigned long long total) {
    Job job;
    job.grid = &grid;
    job.fn = fn;
    job.ctx = ctx;
    job.total = total;
    // A few chunks per worker balance uneven blocks without much queue traffic.
    job.chunk = std::max<unsigned long long>(1, total / (static_cast<unsigned long long>(size()) * 4));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(&job);
    }
    wake_.notify_all();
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

  void work() {
    for (;;) {
      Job* job = nullptr;
      unsigned long long first = 0, last = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = jobs_.front();
        first = job->next;
        last = std::min(job->total, first + job->chunk);
        job->next = last;
        if (last == job->total) jobs_.pop_front();
      }
      job->fn(*job->grid, job->ctx, first, last);
      const unsigned long long n = last - first;
      if (job->done.fetch_add(n) + n == job->total) {
        // Notify under the lock: the launcher may return (and the job vanish) right after.
        std::lock_guard<std::mutex> lock(job->mutex);
        job->finished = true;
        job->finishedCv.notify_one();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> jobs_;
  std::vector<std::thread> threads_;
};

int workersFromEnvironment() {
  if (const char* env = std::getenv("ORV_GPU_WORKERS")) {
    const int n = std::atoi(env);
    if (n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Pool& pool() {
  // Workers live until the process ends; the pool is never destroyed, so no launch can meet a
  // pool that static destruction has taken away.
  static Pool* p = new Pool(workersFromEnvironment());
  return *p;
}

}  // namespace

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
  const unsigned long long threads = blocks * run.block.x * run.block.y * run.block.z;
  if (blocks == 1 || threads <= kInlineThreads) {
    fn(run, ctx, 0, blocks);
    return;
  }
  pool().run(run, fn, ctx, blocks);
}

unsigned long long permuteBlock(const GridRun& run, unsigned long long b, unsigned long long n) {
  if (run.order == ThreadOrder::Reverse) return n - 1 - b;
  // b -> (a * b + c) mod n with a coprime to n is a permutation of [0, n).
  unsigned long long a = (run.seed | 1) % n;
  while (gcd(a, n) != 1) ++a;
  const unsigned long long c = (run.seed >> 17) % n;
  return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b + c) % n);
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
