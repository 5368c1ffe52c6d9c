/*
 * Replaces the C library's open, open64, read, fstat and fstat64 for the whole process, so a test
 * can make calls on one path fail with a chosen errno a set number of times. fail_opens,
 * fail_reads and fail_fstats arm faults under g_mutex, and each call replaces the faulted path.
 * Opens of that path use up open failures. A successful open records its descriptor, so that later
 * reads and fstats on it fail. Every other call goes to the next definition found with
 * dlsym(RTLD_NEXT).
 */
#include "unit/endpoints/open_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> g_set{false};  // a fault is armed: compare paths
std::mutex g_mutex;
std::string g_path;
int g_open_error = 0, g_opens = 0;
int g_read_error = 0, g_reads = 0;
int g_fstat_error = 0, g_fstats = 0;
std::atomic<int> g_fd{-1};  // the descriptor opened on the path whose reads or fstats fail

// The error the open of `path` fails with now, or 0.
int open_fault(const char* path) {
  if (!g_set.load() || path == nullptr) return 0;
  std::lock_guard lk(g_mutex);
  // Another path, or a spent count, opens normally: after fail_opens(p, ENOENT, 2), the first two
  // opens of p fail and the third succeeds.
  if (g_path != path || g_opens == 0) return 0;
  --g_opens;
  return g_open_error;
}

void note_open(const char* path, int fd) {
  if (!g_set.load() || path == nullptr || fd < 0) return;
  std::lock_guard lk(g_mutex);
  // The descriptor is taken only while read or fstat faults remain. A later open of the same path
  // overwrites it, so the faults follow the newest descriptor.
  if (g_path == path && (g_reads > 0 || g_fstats > 0)) g_fd = fd;
}

using OpenFn = int (*)(const char*, int, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);

int open_with(const char* name, const char* path, int flags, va_list ap) {
  mode_t mode = 0;
  // The mode argument exists only with O_CREAT or O_TMPFILE, so reading it otherwise would take an
  // argument the caller never passed.
  if (flags & (O_CREAT | O_TMPFILE)) mode = static_cast<mode_t>(va_arg(ap, int));
  if (const int e = open_fault(path)) {
    errno = e;
    return -1;
  }
  // RTLD_NEXT finds the open past this definition, which avoids calling this wrapper again.
  const auto real = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, name));
  const int fd = real(path, flags, mode);
  note_open(path, fd);
  return fd;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = open_with("open", path, flags, ap);
  va_end(ap);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = open_with("open64", path, flags, ap);
  va_end(ap);
  return fd;
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  static const auto real = reinterpret_cast<ReadFn>(::dlsym(RTLD_NEXT, "read"));
  // The lock-free check keeps ordinary reads off the mutex, and the check under the lock catches a
  // fault that was cleared or rearmed in between.
  if (fd >= 0 && g_fd.load() == fd) {
    std::lock_guard lk(g_mutex);
    if (g_reads > 0 && g_fd.load() == fd) {
      // Once both counts are spent, the descriptor is dropped, so a reused number reads normally.
      if (--g_reads == 0 && g_fstats == 0) g_fd = -1;
      errno = g_read_error;
      return -1;
    }
  }
  return real(fd, buf, n);
}

namespace {

using FstatFn = int (*)(int, struct stat*);

// The error an fstat of `fd` fails with now, or 0.
int fstat_fault(int fd) {
  if (fd < 0 || g_fd.load() != fd) return 0;
  std::lock_guard lk(g_mutex);
  if (g_fstats == 0 || g_fd.load() != fd) return 0;
  if (--g_fstats == 0 && g_reads == 0) g_fd = -1;
  return g_fstat_error;
}

}  // namespace

extern "C" int fstat(int fd, struct stat* st) {
  static const auto real = reinterpret_cast<FstatFn>(::dlsym(RTLD_NEXT, "fstat"));
  if (const int e = fstat_fault(fd)) {
    errno = e;
    return -1;
  }
  return real(fd, st);
}

extern "C" int fstat64(int fd, struct stat64* st) {
  using Fstat64Fn = int (*)(int, struct stat64*);
  static const auto real = reinterpret_cast<Fstat64Fn>(::dlsym(RTLD_NEXT, "fstat64"));
  if (const int e = fstat_fault(fd)) {
    errno = e;
    return -1;
  }
  return real(fd, st);
}

namespace endpoints_test::open_faults {

void fail_opens(const std::filesystem::path& path, int error, int times) {
  std::lock_guard lk(g_mutex);
  g_path = path.string();
  g_open_error = error;
  g_opens = times;
  g_set = true;
}

void fail_reads(const std::filesystem::path& path, int error, int times) {
  std::lock_guard lk(g_mutex);
  g_path = path.string();
  g_read_error = error;
  g_reads = times;
  // The fault waits for the next open of the path, because a descriptor opened earlier is not
  // faulted.
  g_fd = -1;
  g_set = true;
}

void fail_fstats(const std::filesystem::path& path, int error, int times) {
  std::lock_guard lk(g_mutex);
  g_path = path.string();
  g_fstat_error = error;
  g_fstats = times;
  g_fd = -1;
  g_set = true;
}

int pending() {
  std::lock_guard lk(g_mutex);
  return g_opens + g_reads + g_fstats;
}

void clear() {
  std::lock_guard lk(g_mutex);
  // The path stays stored, but open_fault ignores it while g_set is false, and a g_fd of -1 stops
  // read and fstat faults.
  g_set = false;
  g_opens = g_reads = g_fstats = 0;
  g_fd = -1;
}

}  // namespace endpoints_test::open_faults
