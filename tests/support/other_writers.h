#pragma once
// Other programs writing a store's file, as the system lets them: `cp` restoring a backup from a slow
// source, and a file system whose times have whole seconds.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "utils/held_still.h"

namespace testsupport {

// `cp BACKUP target` while BACKUP is slow to read (a USB disk waking, a network share): cp opens the
// target with O_TRUNC before it has read anything, so the target is empty from construction on, and
// holds what was written so far until finish().
class SlowCopy {
 public:
  explicit SlowCopy(const std::filesystem::path& target)
      : fd_(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~SlowCopy() { finish({}); }
  SlowCopy(const SlowCopy&) = delete;
  SlowCopy& operator=(const SlowCopy&) = delete;

  bool opened() const { return fd_ >= 0; }
  // The next piece of the source, written at the end of what is there.
  bool write(std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n <= 0) return false;
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The rest of the source, and the target closed.
  bool finish(std::string_view rest) {
    if (fd_ < 0) return false;
    const bool ok = write(rest);
    ::close(fd_);
    fd_ = -1;
    return ok;
  }

 private:
  int fd_;
};

// Every file described as vfat (FAT sticks; NFS served from them is alike) describes it: times in
// whole seconds, the status-change time the modification time. Installed for the life of the object.
struct WholeSecondTimes {
  WholeSecondTimes() {
    utils::held_still::set_look_hook_for_tests([](utils::held_still::Look& look) {
      look.mtime.tv_nsec = 0;
      look.ctime = look.mtime;
    });
  }
  ~WholeSecondTimes() { utils::held_still::set_look_hook_for_tests(nullptr); }
  WholeSecondTimes(const WholeSecondTimes&) = delete;
  WholeSecondTimes& operator=(const WholeSecondTimes&) = delete;
};

}  // namespace testsupport
