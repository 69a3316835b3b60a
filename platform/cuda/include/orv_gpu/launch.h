#pragma once

// Kernel launch on the CPU. ORV_LAUNCH(kernel, grid, block, shmem, stream)(args...) is
// kernel<<<grid, block, shmem, stream>>>(args...) under nvcc; here it checks the configuration
// as the device does (a refused launch skips the kernel and sets the last error), converts the
// arguments to the kernel's parameter types, checks that the pointers among them lie in device
// memory, and runs the grid: blocks in parallel on one bounded pool shared by all host threads
// (small grids inline on the launching thread), the threads of a block one after another. The
// launch returns when every block has run.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include <opencv2/core/cuda_types.hpp>

#include "runtime.h"

namespace orv {
namespace gpu_emu {

// Order in which the threads of a block run. Forward is x fastest, then y, then z. Reverse and
// Shuffled (a fresh permutation per block and launch, with blocks permuted too) exist to catch
// kernels whose result depends on scheduling. The initial order comes from the environment
// variable ORV_GPU_THREAD_ORDER ("forward", "reverse" or "shuffled").
enum class ThreadOrder { Forward, Reverse, Shuffled };
void setThreadOrder(ThreadOrder order);
ThreadOrder threadOrder();

// Number of threads that run blocks (ORV_GPU_WORKERS, default: availableCores()): the pool's
// workers and one launching thread.
int workerCount();

// Cores this process may run on: its CPU affinity (a taskset, a container's CPU set), at
// least 1.
int availableCores();

namespace detail {

// True when the device would accept the configuration; otherwise records the error.
bool acceptLaunch(const dim3& grid, const dim3& block, size_t sharedBytes, cudaStream_t stream);

struct GridRun {
  dim3 grid, block;
  ThreadOrder order;
  unsigned long long seed;          // per launch, for Shuffled
  unsigned long long permA, permC;  // Shuffled block order: b -> (permA * b + permC) mod blocks
};

using BlockRangeFn = void (*)(const GridRun& run, const void* ctx, unsigned long long first,
                              unsigned long long last);

// Runs every block of run.grid (inline when small, otherwise on the pool) and returns when all
// have run.
void runGrid(GridRun& run, BlockRangeFn fn, const void* ctx);

// Test hook (nullptr: none): called by every thread that runs blocks of a grid on the pool,
// right after it has counted a finished range of blocks and before it learns whether that
// range completed the grid. Tests hold a thread there to widen the window in which the
// launcher may already have returned, and the grid ended, under that thread.
void setBlocksCountedHook(void (*hook)());

// Linear block number -> block to run (a permutation in Reverse and Shuffled order).
unsigned long long permuteBlock(const GridRun& run, unsigned long long b, unsigned long long n);
// Fills order[0 .. count) with a permutation of the thread numbers of one block.
void permuteThreads(const GridRun& run, unsigned long long block, unsigned int count, unsigned short* order);

// Pointer checks of kernel arguments (the debug aid: a host pointer fails as on a device).
inline bool argumentInDeviceMemory(const void* p, size_t size) { return p == nullptr || isDeviceMemory(p, size); }
template <typename A>
inline bool argumentOk(const A&) { return true; }
template <typename T>
inline bool argumentOk(T* const& p) {
  if constexpr (std::is_function<T>::value) return true;
  else return argumentInDeviceMemory(p, 0);
}
template <typename T>
inline bool argumentOk(const cv::cuda::PtrStep<T>& p) { return argumentInDeviceMemory(p.data, 0); }
template <typename T>
inline bool argumentOk(const cv::cuda::PtrStepSz<T>& p) {
  if (p.data == nullptr || p.rows <= 0 || p.cols <= 0) return true;
  return argumentInDeviceMemory(p.data, p.step * static_cast<size_t>(p.rows - 1) + sizeof(T) * static_cast<size_t>(p.cols));
}
template <typename T>
inline bool argumentOk(const cv::cuda::PtrSz<T>& p) {
  return p.data == nullptr || p.size == 0 || argumentInDeviceMemory(p.data, sizeof(T) * p.size);
}
void reportBadArgument(int index);

template <typename Tuple, size_t... I>
inline bool argumentsOk(const Tuple& args, std::index_sequence<I...>) {
  int bad = -1;
  ((bad < 0 && !argumentOk(std::get<I>(args)) ? (bad = static_cast<int>(I), 0) : 0), ...);
  if (bad >= 0) reportBadArgument(bad);
  return bad < 0;
}

template <class F, F K>
class Launcher;

template <class... P, void (*K)(P...)>
class Launcher<void (*)(P...), K> {
 public:
  Launcher(dim3 grid, dim3 block, size_t sharedBytes = 0, cudaStream_t stream = 0)
      : grid_(grid), block_(block), sharedBytes_(sharedBytes), stream_(stream) {}

  void operator()(P... args) const {
    if (!acceptLaunch(grid_, block_, sharedBytes_, stream_)) return;
    const Args params(args...);
    if (!argumentsOk(params, Seq())) return;
    GridRun run{grid_, block_, ThreadOrder::Forward, 0, 1, 0};
    runGrid(run, &runBlocks, &params);
  }

 private:
  typedef std::tuple<typename std::decay<P>::type...> Args;
  typedef std::index_sequence_for<P...> Seq;

  template <size_t... I>
  static inline void call(const Args& a, std::index_sequence<I...>) { K(std::get<I>(a)...); }

  static void runBlocks(const GridRun& run, const void* ctx, unsigned long long first,
                        unsigned long long last) {
    // A local copy whose address never escapes: the compiler keeps the arguments in registers
    // instead of reloading them after every store the kernel makes.
    const Args a = *static_cast<const Args*>(ctx);
    blockDim = run.block;
    gridDim = run.grid;
    const unsigned long long gx = run.grid.x, gxy = gx * run.grid.y;
    const unsigned long long nBlocks = gxy * run.grid.z;
    const unsigned int bx = run.block.x, by = run.block.y, bz = run.block.z;
    for (unsigned long long b = first; b < last; ++b) {
      const unsigned long long lb = run.order == ThreadOrder::Forward ? b : permuteBlock(run, b, nBlocks);
      blockIdx = uint3{static_cast<unsigned int>(lb % gx), static_cast<unsigned int>((lb % gxy) / gx),
                       static_cast<unsigned int>(lb / gxy)};
      if (run.order == ThreadOrder::Forward) {
        for (unsigned int z = 0; z < bz; ++z)
          for (unsigned int y = 0; y < by; ++y) {
            threadIdx.y = y;
            threadIdx.z = z;
            for (unsigned int x = 0; x < bx; ++x) {
              threadIdx.x = x;
              call(a, Seq());
            }
          }
      } else {
        unsigned short order[1024];
        const unsigned int count = bx * by * bz;
        permuteThreads(run, lb, count, order);
        for (unsigned int i = 0; i < count; ++i) {
          const unsigned int t = order[i];
          threadIdx = uint3{t % bx, (t / bx) % by, t / (bx * by)};
          call(a, Seq());
        }
      }
    }
  }

  dim3 grid_, block_;
  size_t sharedBytes_;
  cudaStream_t stream_;
};

}  // namespace detail
}  // namespace gpu_emu
}  // namespace orv

#define ORV_LAUNCH(kernel, grid, block, shmem, stream) \
  ::orv::gpu_emu::detail::Launcher<decltype(&kernel), &kernel>((grid), (block), (shmem), (stream))
