/*
 * Makes open and open64 of one chosen path fail with a chosen errno, and passes stat faults on to
 * testsupport::fail_stat. The interposed open calls check a shared Fault under a mutex and
 * otherwise forward to the next definition of the same symbol, found through dlsym(RTLD_NEXT).
 * set() stores the fault and then raises g_set. fault() reads g_set first, so calls made while no
 * fault is set skip the path comparison; clear() lowers it again.
 */
#include "unit/commands/read_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>

#include "support/stat_faults.h"

namespace {

struct Fault {
  std::string path;
  int error = 0;
};
std::atomic<bool> g_set{false};  // a fault is set: compare paths
std::mutex g_mutex;
Fault g_open;

// The errno this call on `path` fails with; 0 to pass it on.
int fault(const Fault& f, const char* path) {
  if (!g_set.load() || path == nullptr) return 0;
  std::lock_guard lk(g_mutex);
  return f.path == path ? f.error : 0;
}

using OpenFn = int (*)(const char*, int, ...);

// The open call named `name`, failing when the fault says so.
int faulty_open(const char* name, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  // The mode argument is passed only with O_CREAT or O_TMPFILE, so it is read only then; O_TMPFILE
  // is compared as a whole because it shares bits with O_DIRECTORY.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
  if (const int e = fault(g_open, path); e != 0) {
    errno = e;
    return -1;
  }
  return reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, name))(path, flags, mode);
}

void set(Fault& f, const std::filesystem::path& path, int error) {
  std::lock_guard lk(g_mutex);
  f = Fault{path.string(), error};
  g_set = true;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = faulty_open("open", path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = faulty_open("open64", path, flags, args);
  va_end(args);
  return fd;
}

namespace cmdtest::read_faults {

void fail_stat(const std::filesystem::path& path, int error) { testsupport::fail_stat(path, error); }

void fail_open(const std::filesystem::path& path, int error) { set(g_open, path, error); }

void clear() {
  testsupport::fail_stat({}, 0);
  std::lock_guard lk(g_mutex);
  g_set = false;
  g_open = Fault{};
}

}  // namespace cmdtest::read_faults
