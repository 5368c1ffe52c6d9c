#include "unit/commands/stat_faults.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> g_set{false};  // a fault is set: compare paths
std::mutex g_mutex;
std::string g_path;
int g_error = 0;

// The errno this call fails with; 0 to pass it on.
int fault(const char* path) {
  if (!g_set.load() || path == nullptr) return 0;
  std::lock_guard lk(g_mutex);
  return g_path == path ? g_error : 0;
}

using StatFn = int (*)(const char*, struct stat*);

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int stat(const char* __restrict path, struct stat* __restrict buf) noexcept {
  if (const int e = fault(path); e != 0) {
    errno = e;
    return -1;
  }
  static const auto real_stat = real<StatFn>("stat");
  return real_stat(path, buf);
}

extern "C" int lstat(const char* __restrict path, struct stat* __restrict buf) noexcept {
  if (const int e = fault(path); e != 0) {
    errno = e;
    return -1;
  }
  static const auto real_lstat = real<StatFn>("lstat");
  return real_lstat(path, buf);
}

namespace cmdtest::stat_faults {

void fail_stat(const std::filesystem::path& path, int error) {
  std::lock_guard lk(g_mutex);
  g_path = path.string();
  g_error = error;
  g_set = true;
}

void clear() {
  std::lock_guard lk(g_mutex);
  g_set = false;
  g_path.clear();
  g_error = 0;
}

}  // namespace cmdtest::stat_faults
