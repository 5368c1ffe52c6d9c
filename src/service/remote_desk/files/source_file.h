#pragma once
// The file an outgoing transfer sends, and the thread that transfer reads it on.
//
// What is sent is one version of the file: every read is followed by a look at the file (its size,
// modification and change times to the nanosecond through the open descriptor, and which file its
// path names), and a read after which the file is not the version opened fails, so no batch of
// another version ever leaves. A time-stamp cannot show everything: where times have whole seconds
// (FAT, exFAT; vfat's change time is its modification time) a rewrite of the same size within the
// second that the file was last written in looks like no change at all.
//
// Opening and reading can wait for as long as a disk or a share takes, for ever when a share's
// server has gone away, so none of it runs on a runtime worker or on the blocking pool the
// commands share: each transfer has a read thread of its own (FileReadThread), and a stuck read
// holds that thread only. A transfer that ends while its read is stuck stops waiting for it at once
// and leaves the thread behind, which ends when the read returns. While kMaxLeftFileReadThreads are
// left behind, a new transfer fails at once with kFileReadsStuckText, reading nothing, so files
// queued from a dead share and cancelled one by one cannot grow them without limit.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "utils/held_still.h"

namespace service::remote_desk {

inline constexpr std::size_t kMaxLeftFileReadThreads = 16;
inline constexpr const char* kFileReadsStuckText = "too many reads of files to send have not returned";
inline constexpr const char* kFileShrankText = "the file became shorter while it was being sent";
inline constexpr const char* kFileChangedText = "the file changed while it was being sent";

// Whether a read's failure says the file is no longer the version being sent.
bool is_file_version_change(std::string_view error);

// An open regular file being sent. Its calls wait on the disk: they run on its transfer's read
// thread, never on a runtime worker or the blocking pool.
class SourceFile {
 public:
  // Opens `path` without waiting for a writer or a device (O_NONBLOCK), refusing anything but a
  // regular file before a byte is read, and notes the version opened. A path holding a NUL byte is
  // refused whole (cut at the NUL it would name another file).
  static lib::Result<std::shared_ptr<SourceFile>> open(const std::string& path);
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
  SourceFile(int fd, std::string path, utils::held_still::Look opened)
      : fd_(fd), path_(std::move(path)), opened_(opened) {}
  lib::Status still_opened_version() const;

  int fd_;
  std::string path_;
  utils::held_still::Look opened_;  // the version opened
};

// The thread one outgoing transfer opens and reads its file on: jobs run one at a time, in the
// order given. The thread ends once the last owner lets go and the job in hand returns; jobs not
// yet started are dropped then.
class FileReadThread {
 public:
  // A new thread; fails with kFileReadsStuckText while kMaxLeftFileReadThreads are left behind
  // (their owner let go during a read that has not returned), or with the system's text.
  static lib::Result<std::shared_ptr<FileReadThread>> start();
  ~FileReadThread();
  FileReadThread(const FileReadThread&) = delete;
  FileReadThread& operator=(const FileReadThread&) = delete;

  void run(std::function<void()> job);

  struct Shared;

 private:
  explicit FileReadThread(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

// Tests: read threads that exist now, and of them those left behind.
std::size_t file_read_threads();
std::size_t file_read_threads_left();

}  // namespace service::remote_desk
