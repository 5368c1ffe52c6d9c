#include "unit/files/syscall_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

// 0: flock works; else it fails with this errno, g_flock_refusals_left more times (-1: always).
std::atomic<int> g_flock_refusal{0};
std::atomic<int> g_flock_refusals_left{-1};
std::atomic<bool> g_flock_needs_write{false};

struct PathFaults {
  std::string open_path;
  int open_error = 0;
  int open_access = -1;
  std::string read_path;
  int read_error = 0;
  std::string unlink_path;
  int unlink_error = 0;
  std::shared_ptr<const std::function<void(int)>> before_flock;
  std::string end_of_read_path;
  std::shared_ptr<const std::function<void()>> at_end_of_read;
};
std::mutex g_mutex;
PathFaults g_faults;
std::atomic<bool> g_any{false};  // a path fault or a hook is set: look at g_faults

void note_any_locked() {
  g_any = !g_faults.open_path.empty() || !g_faults.read_path.empty() || !g_faults.unlink_path.empty() ||
          g_faults.before_flock || g_faults.at_end_of_read;
}

// The flock fault that applies to this call; 0 for none.
int flock_refusal() {
  const int e = g_flock_refusal.load();
  if (e == 0) return 0;
  int left = g_flock_refusals_left.load();
  for (;;) {
    if (left < 0) return e;
    if (left == 0) return 0;
    if (g_flock_refusals_left.compare_exchange_weak(left, left - 1)) return e;
  }
}

int open_fault(const char* path, int flags) {
  if (!g_any.load() || path == nullptr) return 0;
  std::lock_guard lk(g_mutex);
  if (g_faults.open_error == 0 || g_faults.open_path != path) return 0;
  if (g_faults.open_access >= 0 && (flags & O_ACCMODE) != g_faults.open_access) return 0;
  return g_faults.open_error;
}

int unlink_fault(const char* path) {
  if (!g_any.load() || path == nullptr) return 0;
  std::lock_guard lk(g_mutex);
  return g_faults.unlink_error != 0 && g_faults.unlink_path == path ? g_faults.unlink_error : 0;
}

// The path a descriptor is open on; empty when unknown.
std::string fd_path(int fd) {
  const int saved = errno;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  errno = saved;
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

int read_fault(int fd) {
  if (!g_any.load()) return 0;
  const std::string target = fd_path(fd);
  if (target.empty()) return 0;
  std::lock_guard lk(g_mutex);
  if (g_faults.read_error == 0 || g_faults.read_path != target) return 0;
  return g_faults.read_error;
}

// The end-of-read hook for this descriptor, taken (it runs once); null for none.
std::shared_ptr<const std::function<void()>> take_end_of_read_hook(int fd) {
  if (!g_any.load()) return nullptr;
  const std::string target = fd_path(fd);
  std::lock_guard lk(g_mutex);
  if (!g_faults.at_end_of_read || g_faults.end_of_read_path != target) return nullptr;
  auto hook = std::move(g_faults.at_end_of_read);
  g_faults.at_end_of_read = nullptr;
  note_any_locked();
  return hook;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int open_with(const char* name, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
  if (const int e = open_fault(path, flags); e != 0) {
    errno = e;
    return -1;
  }
  using Open = int (*)(const char*, int, ...);
  static const Open real_open = real<Open>("open");
  static const Open real_open64 = real<Open>("open64");
  return (std::strcmp(name, "open") == 0 ? real_open : real_open64)(path, flags, mode);
}

}  // namespace

extern "C" int flock(int fd, int operation) noexcept {
  if (g_any.load()) {
    std::shared_ptr<const std::function<void(int)>> hook;
    {
      std::lock_guard lk(g_mutex);
      hook = g_faults.before_flock;
    }
    if (hook) (*hook)(fd);
  }
  if (const int e = flock_refusal(); e != 0) {
    errno = e;
    return -1;
  }
  if (g_flock_needs_write.load() && (operation & LOCK_EX) != 0 && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  using Flock = int (*)(int, int);
  static const Flock real_flock = real<Flock>("flock");
  return real_flock(fd, operation);
}

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_with("open", path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_with("open64", path, flags, args);
  va_end(args);
  return fd;
}

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  if (const int e = read_fault(fd); e != 0) {
    errno = e;
    return -1;
  }
  using Read = ssize_t (*)(int, void*, size_t);
  static const Read real_read = real<Read>("read");
  const ssize_t n = real_read(fd, buf, count);
  if (n == 0 && count > 0) {
    if (auto hook = take_end_of_read_hook(fd)) (*hook)();
  }
  return n;
}

extern "C" int unlink(const char* path) noexcept {
  if (const int e = unlink_fault(path); e != 0) {
    errno = e;
    return -1;
  }
  using Unlink = int (*)(const char*);
  static const Unlink real_unlink = real<Unlink>("unlink");
  return real_unlink(path);
}

namespace files_test::syscall_faults {

void refuse_flock(int error, int times) {
  g_flock_refusals_left = times;
  g_flock_refusal = error;
}

void flock_needs_write(bool on) { g_flock_needs_write = on; }

void before_flock(std::function<void(int fd)> hook) {
  std::lock_guard lk(g_mutex);
  g_faults.before_flock = hook ? std::make_shared<const std::function<void(int)>>(std::move(hook)) : nullptr;
  note_any_locked();
}

void fail_open(const std::filesystem::path& path, int error, int access) {
  std::lock_guard lk(g_mutex);
  g_faults.open_path = path.string();
  g_faults.open_error = error;
  g_faults.open_access = access;
  note_any_locked();
}

void fail_read(const std::filesystem::path& path, int error) {
  std::lock_guard lk(g_mutex);
  g_faults.read_path = path.string();
  g_faults.read_error = error;
  note_any_locked();
}

void at_end_of_read(const std::filesystem::path& path, std::function<void()> hook) {
  std::lock_guard lk(g_mutex);
  g_faults.end_of_read_path = path.string();
  g_faults.at_end_of_read = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  note_any_locked();
}

void fail_unlink(const std::filesystem::path& path, int error) {
  std::lock_guard lk(g_mutex);
  g_faults.unlink_path = path.string();
  g_faults.unlink_error = error;
  note_any_locked();
}

void clear() {
  refuse_flock(0);
  flock_needs_write(false);
  std::lock_guard lk(g_mutex);
  g_faults = PathFaults{};
  note_any_locked();
}

}  // namespace files_test::syscall_faults
