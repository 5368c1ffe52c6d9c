#pragma once
// Writes to a file being sent, as the kernel reports them: a write, a truncation, an allocation
// (inotify's IN_MODIFY), never a change of its metadata alone (mode, owner, extended attributes,
// links, access time), which moves its change time as a write does. One inotify instance serves
// the process while it watches a file, and is closed once none is watched; one refused (out of
// descriptors, the user's instances all taken) is asked for again by the next file. Each watched
// file costs one watch, the same file sent twice shares it.
//
// What cannot be watched is said so, never taken for "no write": no inotify, its watch limit
// reached, its queue overflowed (writes may have gone unreported), the watch ended (the file's last
// name removed), or a file system whose other clients' writes are not reported here (NFS, SMB,
// FUSE and the other network or cluster file systems).
#include <cstdint>
#include <memory>

namespace service::remote_desk {

class FileWriteWatch {
 public:
  // Watches the file open as `fd` from now on; null when it cannot be watched (see above). Never
  // waits on the disk.
  static std::unique_ptr<FileWriteWatch> start(int fd);
  ~FileWriteWatch();
  FileWriteWatch(const FileWriteWatch&) = delete;
  FileWriteWatch& operator=(const FileWriteWatch&) = delete;

  enum class Seen { NoWrite, Written, Unknown };
  // What happened to the file since start: a write was reported, none was, or the watch can no
  // longer tell.
  Seen seen() const;

 private:
  FileWriteWatch(int wd, std::uint64_t writes, std::uint64_t losses) : wd_(wd), writes_(writes), losses_(losses) {}
  int wd_;
  std::uint64_t writes_;  // the file's count of reported writes at start
  std::uint64_t losses_;  // the instance's count of lost events at start
};

}  // namespace service::remote_desk
