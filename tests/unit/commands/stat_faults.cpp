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

// The call named `name`, failing when the fault says so.
int faulty(const char* name, const char* path, struct stat* buf) {
  if (const int e = fault(path); e != 0) {
    errno = e;
    return -1;
  }
  return reinterpret_cast<StatFn>(::dlsym(RTLD_NEXT, name))(path, buf);
}

}  // namespace

extern "C" int stat(const char* __restrict path, struct stat* __restrict buf) noexcept {
  return faulty("stat", path, buf);
}

extern "C" int lstat(const char* __restrict path, struct stat* __restrict buf) noexcept {
  return faulty("lstat", path, buf);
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
