/*
 * Fault injection for tests, by interposition: the extern "C" functions below take the names of
 * libc's flock, open, read, pread, preadv2, close, fstatfs, inotify, link and unlink calls, apply
 * any fault that is set, and otherwise forward to the next definition found through
 * dlsym(RTLD_NEXT). Faults on a descriptor are matched by the path the descriptor is open on, read
 * back from /proc/self/fd. Path faults and hooks live in g_faults under g_mutex, and every setter
 * ends with note_any_locked so that g_any lets the intercepted calls skip the lock and the
 * readlink when none is set. A hang blocks the intercepted call on g_hang_cv until release_hang,
 * clear or a new hang path ends it, and hung_calls counts the calls that began waiting.
 */
#include "unit/files/syscall_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "support/stat_faults.h"

namespace {

// 0: flock works; else it fails with this errno, g_flock_refusals_left more times (-1: always).
std::atomic<int> g_flock_refusal{0};
// How many more flock calls are refused; a negative value refuses every call and 0 lets every call
// through.
std::atomic<int> g_flock_refusals_left{-1};
// When set, an exclusive flock on a descriptor opened read-only fails with EBADF.
std::atomic<bool> g_flock_needs_write{false};
// Nonzero: every inotify_add_watch fails with this errno.
std::atomic<int> g_watch_refusal{0};
// Nonzero: inotify_init1 fails with this errno while g_instance_refusals_left is above 0, and
// g_instance_refusals_made counts each refusal.
std::atomic<int> g_instance_refusal{0};
std::atomic<int> g_instance_refusals_left{0};
std::atomic<int> g_instance_refusals_made{0};
// Nonzero: every link fails with this errno.
std::atomic<int> g_link_refusal{0};

// Each fault is a path paired with its effect, and an empty path sets nothing; paths are compared
// as exact strings with the path given to open or with the descriptor's /proc link target.
struct PathFaults {
  std::string open_path;
  int open_error = 0;
  // -1 matches any access mode; otherwise only opens whose flags & O_ACCMODE equal this value
  // fail.
  int open_access = -1;
  std::string read_path;
  int read_error = 0;
  std::string unlink_path;
  int unlink_error = 0;
  // Hooks are held through shared_ptr so that a caller can copy one out under the lock and run it
  // unlocked, even while a setter replaces it.
  std::shared_ptr<const std::function<void(int)>> before_flock;
  std::string end_of_read_path;
  std::shared_ptr<const std::function<void()>> at_end_of_read;
  std::string short_path;
  std::size_t short_bytes = 0;
  std::string before_read_path;
  int before_read_left = 0;  // reads until the hook runs
  std::shared_ptr<const std::function<void()>> before_read;
  std::string hang_open_path;
  std::string hang_read_path;
  std::string hang_close_path;
  // The number of calls that began to hang since the last hang() or clear(); release_hang leaves
  // it as it is, so a test can still read the count.
  int hung_calls = 0;
  std::string nfs_path;
  std::string statfs_path;  // fstatfs of a descriptor open on it fails with statfs_error
  int statfs_error = 0;
};
std::mutex g_mutex;
std::condition_variable g_hang_cv;  // with g_mutex: a hang released
PathFaults g_faults;
std::atomic<bool> g_any{false};  // a path fault or a hook is set: look at g_faults

// Must be called with g_mutex held, after every change to g_faults. The error codes are not
// checked, so a fault counts as set once its path or hook is set.
void note_any_locked() {
  g_any = !g_faults.open_path.empty() || !g_faults.read_path.empty() || !g_faults.unlink_path.empty() ||
          g_faults.before_flock || g_faults.at_end_of_read || !g_faults.short_path.empty() || g_faults.before_read ||
          !g_faults.hang_open_path.empty() || !g_faults.hang_read_path.empty() || !g_faults.hang_close_path.empty() ||
          !g_faults.nfs_path.empty() || !g_faults.statfs_path.empty();
}

// Waits while `path` hangs for this kind of call (the caller's system call has not returned yet).
void hang_if(std::string PathFaults::*which, const std::string& path) {
  std::unique_lock lk(g_mutex);
  // An empty path never hangs, so a descriptor whose path could not be read back is never held
  // even when no hang path is set.
  if (g_faults.*which != path || path.empty()) return;
  ++g_faults.hung_calls;
  g_hang_cv.notify_all();
  // The wait releases g_mutex, so other calls and the setters go on. It ends once this kind's path
  // changes: release_hang or clear empties it, or hang() names another file.
  g_hang_cv.wait(lk, [&] { return g_faults.*which != path; });
}

// The flock fault that applies to this call; 0 for none.
int flock_refusal() {
  // The count is taken with a compare-exchange loop, so concurrent callers use up exactly the
  // number given; for example, times 2 refuses two calls and lets the third through.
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
  // With access O_RDONLY, say, an open of the same path for writing is not failed.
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
  // readlink may set errno; restoring it leaves the caller with only the errno of the real call.
  const int saved = errno;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  // One byte is kept back, and the length comes from n because readlink does not NUL-terminate; a
  // failure or an empty target gives an empty string, which matches no fault.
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

// What a read of `fd` asking `count` bytes meets before it reads: a hang (waited out here), the
// hook before this read (run here), and how many bytes it may read at most.
std::size_t before_reading(int fd, std::size_t count) {
  if (!g_any.load()) return count;
  const std::string target = fd_path(fd);
  if (target.empty()) return count;
  // The hang comes before the real read, so a hung read has read nothing until it is released.
  hang_if(&PathFaults::hang_read_path, target);
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lk(g_mutex);
    // The counter drops on each matching read and the hook fires when it reaches zero, so nth 1
    // runs it before the first read. It is taken and cleared, and so runs once.
    if (g_faults.before_read && g_faults.before_read_path == target && --g_faults.before_read_left == 0) {
      hook = std::move(g_faults.before_read);
      g_faults.before_read = nullptr;
      note_any_locked();
    }
    if (g_faults.short_bytes != 0 && g_faults.short_path == target) count = std::min(count, g_faults.short_bytes);
  }
  // Run outside g_mutex so the hook can call the setters, which take the lock, without
  // deadlocking.
  if (hook) (*hook)();
  return count;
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
  // RTLD_NEXT skips this object, so each name resolves to the definition that follows in lookup
  // order rather than to the wrapper itself.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int open_with(const char* name, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  // The mode argument exists only when O_CREAT or O_TMPFILE is given, so reading it in other cases
  // would read past the arguments. O_TMPFILE is compared as its whole bit mask because it shares
  // bits with O_DIRECTORY.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
  if (const int e = open_fault(path, flags); e != 0) {
    errno = e;
    return -1;
  }
  // The injected error is checked before the hang, and the hang comes before the real open, so a
  // hung open holds no descriptor.
  if (g_any.load() && path != nullptr) hang_if(&PathFaults::hang_open_path, path);
  using Open = int (*)(const char*, int, ...);
  // Static locals resolve each pointer once, on the first call, and the language makes that first
  // initialization thread-safe.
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
    // The before_flock hook runs on every flock of every descriptor until it is replaced; it is
    // not taken, unlike the read hooks.
    if (hook) (*hook)(fd);
  }
  if (const int e = flock_refusal(); e != 0) {
    errno = e;
    return -1;
  }
  // F_GETFL gives the descriptor's access mode, so only an exclusive lock on a read-only
  // descriptor fails.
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
  const std::size_t asked = count;
  count = before_reading(fd, count);
  using Read = ssize_t (*)(int, void*, size_t);
  static const Read real_read = real<Read>("read");
  const ssize_t n = real_read(fd, buf, count);
  // Zero bytes from a read that asked for some marks the end of the file; a read of zero bytes
  // does not fire the hook. asked keeps the size before short_reads lowered it.
  if (n == 0 && asked > 0) {
    if (auto hook = take_end_of_read_hook(fd)) (*hook)();
  }
  return n;
}

namespace {
ssize_t pread_with(const char* name, int fd, void* buf, size_t count, off_t offset) {
  if (const int e = read_fault(fd); e != 0) {
    errno = e;
    return -1;
  }
  count = before_reading(fd, count);
  using Pread = ssize_t (*)(int, void*, size_t, off_t);
  static const Pread real_pread = real<Pread>("pread");
  static const Pread real_pread64 = real<Pread>("pread64");
  return (std::strcmp(name, "pread") == 0 ? real_pread : real_pread64)(fd, buf, count, offset);
}
ssize_t preadv2_with(const char* name, int fd, const iovec* iov, int iovcnt, off_t offset, int flags) {
  // With RWF_NOWAIT, a hanging path fails at once with EAGAIN instead of waiting, and that failure
  // is not counted in hung_calls. Without the flag the call hangs as read does.
  if ((flags & RWF_NOWAIT) != 0 && g_any.load()) {
    const std::string target = fd_path(fd);
    std::lock_guard lk(g_mutex);
    if (!target.empty() && g_faults.hang_read_path == target) {
      errno = EAGAIN;
      return -1;
    }
  } else if (g_any.load()) {
    hang_if(&PathFaults::hang_read_path, fd_path(fd));
  }
  using Preadv2 = ssize_t (*)(int, const iovec*, int, off_t, int);
  static const Preadv2 real_preadv2 = real<Preadv2>("preadv2");
  static const Preadv2 real_preadv64v2 = real<Preadv2>("preadv64v2");
  return (std::strcmp(name, "preadv2") == 0 ? real_preadv2 : real_preadv64v2)(fd, iov, iovcnt, offset, flags);
}
}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  return pread_with("pread", fd, buf, count, offset);
}
extern "C" ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  return pread_with("pread64", fd, buf, count, offset);
}
extern "C" ssize_t preadv2(int fd, const iovec* iov, int iovcnt, off_t offset, int flags) {
  return preadv2_with("preadv2", fd, iov, iovcnt, offset, flags);
}
extern "C" ssize_t preadv64v2(int fd, const iovec* iov, int iovcnt, off_t offset, int flags) {
  return preadv2_with("preadv64v2", fd, iov, iovcnt, offset, flags);
}

extern "C" int close(int fd) {
  // The hang comes before the real close, so the descriptor stays open while the call waits.
  if (g_any.load()) hang_if(&PathFaults::hang_close_path, fd_path(fd));
  using Close = int (*)(int);
  static const Close real_close = real<Close>("close");
  return real_close(fd);
}

extern "C" int fstatfs(int fd, struct statfs* buf) noexcept {
  using Fstatfs = int (*)(int, struct statfs*);
  static const Fstatfs real_fstatfs = real<Fstatfs>("fstatfs");
  if (g_any.load()) {
    const std::string target = fd_path(fd);
    std::lock_guard lk(g_mutex);
    // Checked before the real call, so a failing fstatfs leaves buf untouched.
    if (!g_faults.statfs_path.empty() && g_faults.statfs_path == target) {
      errno = g_faults.statfs_error;
      return -1;
    }
  }
  const int rc = real_fstatfs(fd, buf);
  if (rc == 0 && g_any.load()) {
    const std::string target = fd_path(fd);
    std::lock_guard lk(g_mutex);
    // Only after a real success, and only f_type is replaced, with the fixed value here; every
    // other field is left as the kernel filled it.
    if (!g_faults.nfs_path.empty() && g_faults.nfs_path == target) buf->f_type = 0x6969;
  }
  return rc;
}

extern "C" int inotify_add_watch(int fd, const char* path, std::uint32_t mask) noexcept {
  if (const int e = g_watch_refusal.load(); e != 0) {
    errno = e;
    return -1;
  }
  using AddWatch = int (*)(int, const char*, std::uint32_t);
  static const AddWatch real_add = real<AddWatch>("inotify_add_watch");
  return real_add(fd, path, mask);
}

extern "C" int inotify_init1(int flags) noexcept {
  if (const int e = g_instance_refusal.load(); e != 0) {
    int left = g_instance_refusals_left.load();
    // Each refusal takes one from the count with a compare-exchange, and once it reaches 0 every
    // later call goes to the real inotify_init1.
    while (left > 0) {
      if (g_instance_refusals_left.compare_exchange_weak(left, left - 1)) {
        g_instance_refusals_made.fetch_add(1);
        errno = e;
        return -1;
      }
    }
  }
  using Init = int (*)(int);
  static const Init real_init = real<Init>("inotify_init1");
  return real_init(flags);
}

extern "C" int link(const char* from, const char* to) noexcept {
  if (const int e = g_link_refusal.load(); e != 0) {
    errno = e;
    return -1;
  }
  using Link = int (*)(const char*, const char*);
  static const Link real_link = real<Link>("link");
  return real_link(from, to);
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

// The count is stored before the error, so a call that sees the new error also sees the new count.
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

void short_reads(const std::filesystem::path& path, std::size_t bytes) {
  std::lock_guard lk(g_mutex);
  g_faults.short_path = path.string();
  g_faults.short_bytes = bytes;
  note_any_locked();
}

void before_read(const std::filesystem::path& path, int nth, std::function<void()> hook) {
  std::lock_guard lk(g_mutex);
  g_faults.before_read_path = path.string();
  g_faults.before_read_left = nth;
  g_faults.before_read = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  note_any_locked();
}

// Sets the path for one kind of call only and leaves the paths of the other kinds as they were.
// hung_calls restarts at 0.
void hang(const std::filesystem::path& path, Hang what) {
  std::lock_guard lk(g_mutex);
  (what == Hang::Opens   ? g_faults.hang_open_path
   : what == Hang::Reads ? g_faults.hang_read_path
                         : g_faults.hang_close_path) = path.string();
  g_faults.hung_calls = 0;
  note_any_locked();
}

// Clears the hang paths of all three kinds, and the notify wakes every waiting call so it returns
// into the real system call.
void release_hang() {
  std::lock_guard lk(g_mutex);
  g_faults.hang_open_path.clear();
  g_faults.hang_read_path.clear();
  g_faults.hang_close_path.clear();
  note_any_locked();
  g_hang_cv.notify_all();
}

void refuse_write_watch(int error) { g_watch_refusal = error; }

// made and left are reset before the error is stored, so a refusal that sees the new error counts
// against the new figures.
void refuse_watch_instance(int error, int times) {
  g_instance_refusals_made = 0;
  g_instance_refusals_left = times;
  g_instance_refusal = error;
}

int refused_watch_instances() { return g_instance_refusals_made.load(); }

void refuse_link(int error) { g_link_refusal = error; }

void on_network_file_system(const std::filesystem::path& path) {
  std::lock_guard lk(g_mutex);
  g_faults.nfs_path = path.string();
  note_any_locked();
}

void fail_statfs(const std::filesystem::path& path, int error) {
  std::lock_guard lk(g_mutex);
  g_faults.statfs_path = path.string();
  g_faults.statfs_error = error;
  note_any_locked();
}

void fail_stat(const std::filesystem::path& path, int error) { testsupport::fail_stat(path, error); }

int hung_calls() {
  std::lock_guard lk(g_mutex);
  return g_faults.hung_calls;
}

void fail_unlink(const std::filesystem::path& path, int error) {
  std::lock_guard lk(g_mutex);
  g_faults.unlink_path = path.string();
  g_faults.unlink_error = error;
  note_any_locked();
}

// Resets every fault, hook and counter. The notify ends any hang still waiting, since an emptied
// path no longer matches the path of the waiting call.
void clear() {
  refuse_flock(0);
  refuse_write_watch(0);
  refuse_watch_instance(0, 0);
  refuse_link(0);
  flock_needs_write(false);
  testsupport::fail_stat({}, 0);
  std::lock_guard lk(g_mutex);
  g_faults = PathFaults{};
  note_any_locked();
  g_hang_cv.notify_all();
}

}  // namespace files_test::syscall_faults
