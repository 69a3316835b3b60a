#include "nvmm_registry.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace nvmm {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<int, std::shared_ptr<NvmmSurface>> surfaces;
  // Far above the descriptors a process normally holds, so a mix-up with a real file
  // descriptor shows.
  int next = 1 << 20;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

int registerSurface(std::shared_ptr<NvmmSurface> surface) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const int fd = r.next++;
  r.surfaces.emplace(fd, std::move(surface));
  return fd;
}

void unregisterSurface(int fd) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.surfaces.erase(fd);
}

std::shared_ptr<NvmmSurface> lookupSurface(int fd) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.surfaces.find(fd);
  return it == r.surfaces.end() ? nullptr : it->second;
}

}  // namespace nvmm
