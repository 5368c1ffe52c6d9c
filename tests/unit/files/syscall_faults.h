#pragma once
// System calls of this test binary that fail as a file system or a busy process makes them fail:
// flock refused (a file system without locks, or NFS, whose flock is a whole-file byte-range lock
// that an exclusive request gets only on a descriptor open for writing), and the open or read of one
// file failing for a moment (too many open files, an I/O error), or changed by another program just as
// a read reached its end, and the unlink of one file refused (a read-only or failing file system). The
// calls are interposed
// (dlsym(RTLD_NEXT)): they act only while a fault is set, and only on what the fault names.
#include <cstddef>
#include <filesystem>
#include <functional>

namespace files_test::syscall_faults {

// Every flock fails with `error` (0: flock works), the next `times` calls only when times >= 0.
void refuse_flock(int error, int times = -1);
// As NFS: an exclusive flock on a descriptor open for reading only fails with EBADF.
void flock_needs_write(bool on);
// Runs before each flock is passed on (once set, on every thread that locks), with its descriptor.
void before_flock(std::function<void(int fd)> hook);

// The open of `path` whose access mode is `access` (O_RDONLY, O_WRONLY, O_RDWR; -1: any) fails
// with `error`.
void fail_open(const std::filesystem::path& path, int error, int access = -1);
// Every read of a descriptor open on `path` fails with `error`.
void fail_read(const std::filesystem::path& path, int error);
// Every unlink of `path` fails with `error`.
void fail_unlink(const std::filesystem::path& path, int error);

// Runs `hook` once, the first time a read of a descriptor open on `path` reaches the end of the file
// (returns 0), before that read returns: another program taking the file up just as it was read.
void at_end_of_read(const std::filesystem::path& path, std::function<void()> hook);

// Reads (read, pread) of a descriptor open on `path` return at most `bytes` each, as a network file
// system's reads may.
void short_reads(const std::filesystem::path& path, std::size_t bytes);
// Runs `hook` once, when the `nth` read (read, pread; counted from 1 once set) of a descriptor open
// on `path` begins, before anything is read: another program rewriting the file between two reads.
void before_read(const std::filesystem::path& path, int nth, std::function<void()> hook);

// A share whose server has gone away: the opens of `path`, every read of a descriptor open on it
// (read, pread, preadv2), or every close of one (a FUSE flush, an SMB close), wait in the system
// call until release_hang() (the server comes back); a preadv2 with RWF_NOWAIT fails with EAGAIN at
// once, as it does for data the page cache lacks.
enum class Hang { Opens, Reads, Closes };
void hang(const std::filesystem::path& path, Hang what);
void release_hang();
// How many calls have entered the hang since it was set.
int hung_calls();

// Every stat of `path` (stat, lstat; not fstat) fails with `error`, as a share that times out does
// (support/stat_faults.h).
void fail_stat(const std::filesystem::path& path, int error);

// Every inotify_add_watch fails with `error` (0: it works), as on a system without inotify or past
// its watch limit (ENOSPC).
void refuse_write_watch(int error);

// The next `times` inotify_init1 calls fail with `error`, as when the process is out of descriptors
// or the user's inotify instances are all taken (EMFILE). How many were refused so far.
void refuse_watch_instance(int error, int times);
int refused_watch_instances();

// Every link fails with `error` (0: it works), as on a file system without hard links (vfat and
// exFAT answer EPERM).
void refuse_link(int error);

// fstatfs of a descriptor open on `path` answers that it lies on NFS (its type 0x6969), whose other
// clients' writes this kernel does not report.
void on_network_file_system(const std::filesystem::path& path);

// fstatfs of a descriptor open on `path` fails with `error` (which file system it lies on cannot be
// told).
void fail_statfs(const std::filesystem::path& path, int error);

// Every fault above cleared (a hang released).
void clear();
// Clears every fault at the end of its scope (a test that fails half-way leaves none set).
struct Mended {
  ~Mended() { clear(); }
};

}  // namespace files_test::syscall_faults
