#pragma once
// The file an outgoing transfer sends, and the thread that transfer opens, reads and closes it on.
//
// What is sent is the version opened as far as the system tells a change: every read is followed by
// a look at the file (its size and modification time through the open descriptor, the writes the
// kernel reported to it since it was opened (write_watch.h), and which file its path names), and a
// read after which the file is not, or may not be, the version opened fails, so no batch read after
// a change the system tells leaves. A write through a shared writable mapping (a database, a disk
// image, a download that maps its file) is not told: it moves neither time and raises no inotify
// event, so a file so written during its send arrives mixed from two versions, reported completed
// on both sides (README lists it among what the program does not do). A change of metadata
// alone (mode, owner, extended attributes, a new link, the access time put back) is no change: it
// moves the change time, which is looked at only where writes cannot be watched (a network or FUSE
// file system, no inotify): there any change of it fails the transfer, as a write that puts the
// modification time back would leave nothing else to see. Where writes are watched a rewrite of the
// same size within the second of the last write is seen too; elsewhere, where times have whole
// seconds (FAT, exFAT; vfat's change time is its modification time), it looks like no change.
//
// Opening, reading and closing can wait for as long as a disk or a share takes, for ever when a
// share's server has gone away (a FUSE flush, an SMB close), so none of it runs on a runtime worker,
// the session loop or the blocking pool the commands share: each transfer has a read thread of its
// own (FileReadThread), which opens the file, reads it and closes it once the last reference to it
// goes, wherever that is; a stuck call holds that thread only. A transfer that ends while its read
// is stuck stops waiting for it at once and leaves the thread behind, which ends when the read
// returns; so does one whose file has yet to be closed when its owner lets go of the thread. While
// kMaxLeftFileReadThreads are left behind, a new transfer fails at once with kFileReadsStuckText,
// reading nothing, so files queued from a dead share and cancelled one by one, or sent one after
// another while their closes hang, cannot grow them without limit.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "service/remote_desk/files/write_watch.h"
#include "utils/held_still.h"

namespace service::remote_desk {

inline constexpr std::size_t kMaxLeftFileReadThreads = 16;
inline constexpr const char* kFileReadsStuckText = "too many reads of files to send have not returned";
inline constexpr const char* kFileShrankText = "the file became shorter while it was being sent";
inline constexpr const char* kFileChangedText = "the file changed while it was being sent";

// Whether a read's failure says the file is no longer the version being sent.
bool is_file_version_change(std::string_view error);

// The thread one outgoing transfer opens, reads and closes its file on: jobs run one at a time, in
// the order given, and a file of this thread is closed here once its last reference goes. The
// thread ends once the last owner lets go, the job in hand returns and every file of it is closed;
// jobs not yet started are dropped then (on this thread: a file they hold closes here too).
class FileReadThread {
 public:
  // A new thread; fails with kFileReadsStuckText while kMaxLeftFileReadThreads are left behind
  // (their owner let go during a read, or before a close, that has not returned), or with the
  // system's text.
  static lib::Result<std::shared_ptr<FileReadThread>> start();
  ~FileReadThread();
  FileReadThread(const FileReadThread&) = delete;
  FileReadThread& operator=(const FileReadThread&) = delete;

  void run(std::function<void()> job);

  struct Shared;
  // Where the thread's files are closed; not an owner (a job may hold it without keeping the
  // thread).
  const std::shared_ptr<Shared>& shared() const { return s_; }

 private:
  explicit FileReadThread(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

// An open regular file being sent. Its calls wait on the disk: they run on its transfer's read
// thread, never on a runtime worker or the blocking pool; so does its close, which its destructor
// hands to that thread, wherever the last reference goes.
class SourceFile {
 public:
  // Opens `path` without waiting for a writer or a device (O_NONBLOCK), refusing anything but a
  // regular file before a byte is read, and notes the version opened; `thread` closes it. Run on
  // that thread. A path holding a NUL byte is refused whole (cut at the NUL it would name another
  // file).
  static lib::Result<std::shared_ptr<SourceFile>> open(const std::string& path,
                                                       std::shared_ptr<FileReadThread::Shared> thread);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // The size when opened; the transfer sends exactly this many bytes.
  std::uint64_t size() const { return static_cast<std::uint64_t>(opened_.size); }
  // Reads chunks [first, last) into `out` (cut at the size), then checks that the file is still
  // the version opened: kFileShrankText or kFileChangedText when it is not, the system's text when
  // a read or the look at the open file fails.
  lib::Status read_chunks(std::uint64_t first, std::uint64_t last, std::string& out) const;

 private:
  SourceFile(int fd, std::string path, utils::held_still::Look opened, std::unique_ptr<FileWriteWatch> writes,
             std::shared_ptr<FileReadThread::Shared> thread);
  lib::Status still_opened_version() const;

  int fd_;
  std::string path_;
  utils::held_still::Look opened_;          // the version opened
  std::unique_ptr<FileWriteWatch> writes_;  // null: writes cannot be watched
  std::shared_ptr<FileReadThread::Shared> thread_;
};

// Tests: read threads that exist now, and of them those left behind.
std::size_t file_read_threads();
std::size_t file_read_threads_left();

}  // namespace service::remote_desk
