#include "support/stat_faults.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
std::string g_path;
int g_error = 0;
std::atomic<bool> g_any{false};  // a fault is set: compare paths

// The errno a stat of `path` fails with; 0 to pass it on.
int stat_fault(const char* path) {
  if (!g_any.load() || path == nullptr) return 0;
  std::lock_guard lk(g_mutex);
  return g_path == path ? g_error : 0;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Fails the call (-1 with errno set) when the fault names `path`, else passes it to `real_call`.
template <class St>
int stat_with(int (*real_call)(const char*, St*), const char* path, St* buf) {
  if (const int e = stat_fault(path); e != 0) {
    errno = e;
    return -1;
  }
  return real_call(path, buf);
}

}  // namespace

extern "C" int stat(const char* path, struct stat* buf) noexcept {
  static const auto real_stat = real<int (*)(const char*, struct stat*)>("stat");
  return stat_with(real_stat, path, buf);
}
extern "C" int stat64(const char* path, struct stat64* buf) noexcept {
  static const auto real_stat64 = real<int (*)(const char*, struct stat64*)>("stat64");
  return stat_with(real_stat64, path, buf);
}
extern "C" int lstat(const char* path, struct stat* buf) noexcept {
  static const auto real_lstat = real<int (*)(const char*, struct stat*)>("lstat");
  return stat_with(real_lstat, path, buf);
}
extern "C" int lstat64(const char* path, struct stat64* buf) noexcept {
  static const auto real_lstat64 = real<int (*)(const char*, struct stat64*)>("lstat64");
  return stat_with(real_lstat64, path, buf);
}

namespace testsupport {

void fail_stat(const std::filesystem::path& path, int error) {
  std::lock_guard lk(g_mutex);
  g_path = path.string();
  g_error = error;
  g_any = error != 0;
}

}  // namespace testsupport
