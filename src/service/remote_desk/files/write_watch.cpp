#include "service/remote_desk/files/write_watch.h"

#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace service::remote_desk {

namespace {

// File systems whose files other computers write (or a user-space server): inotify reports only the
// writes made through this kernel.
bool writes_elsewhere_unreported(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
    case 0x00C36400UL:  // Ceph
    case 0x01021997UL:  // 9P
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
    case 0x73757245UL:  // Coda
    case 0x7461636FUL:  // OCFS2
    case 0x01161970UL:  // GFS2
    case 0x564CUL:      // NCP
      return true;
    default:
      return false;
  }
}

// The process's inotify instance and what it reported, per watch.
struct Watches {
  struct Entry {
    int users = 0;
    std::uint64_t writes = 0;
    bool ended = false;  // the kernel removed the watch (IN_IGNORED)
  };
  std::mutex m;
  int fd = -1;               // open while a file is watched
  std::uint64_t losses = 0;  // queue overflows and failed reads of the queue
  std::map<int, Entry> entries;

  // With m held: the instance is one of the few the user has, given back while nothing is watched.
  void close_if_idle() {
    if (!entries.empty() || fd < 0) return;
    ::close(fd);
    fd = -1;
  }

  // With m held: takes in every event queued (never waits).
  void drain() {
    alignas(inotify_event) std::array<char, 16384> buf;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) ++losses;
        return;
      }
      if (n == 0) return;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, buf.data() + at, sizeof ev);
        at += static_cast<ssize_t>(sizeof ev + ev.len);
        if ((ev.mask & IN_Q_OVERFLOW) != 0) ++losses;
        auto it = entries.find(ev.wd);
        if (it == entries.end()) continue;
        if ((ev.mask & IN_MODIFY) != 0) ++it->second.writes;
        if ((ev.mask & IN_IGNORED) != 0) it->second.ended = true;
      }
    }
  }
};

Watches& watches() {
  static auto* w = new Watches();  // used by read threads that may outlive main
  return *w;
}

}  // namespace

std::unique_ptr<FileWriteWatch> FileWriteWatch::start(int fd) {
  if (writes_elsewhere_unreported(fd)) return nullptr;
  auto& w = watches();
  std::lock_guard lk(w.m);
  // An instance refused (out of descriptors, the user's instances all taken) is a moment: the next
  // file asks again.
  if (w.fd < 0) w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.fd < 0) return nullptr;
  w.drain();  // what was queued before (a loss among it) is not this watch's
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int wd = ::inotify_add_watch(w.fd, self.c_str(), IN_MODIFY);
  if (wd < 0) {
    w.close_if_idle();
    return nullptr;
  }
  auto& e = w.entries[wd];
  if (e.ended) e = {};  // a number the kernel gave again
  ++e.users;
  return std::unique_ptr<FileWriteWatch>(new FileWriteWatch(wd, e.writes, w.losses));
}

FileWriteWatch::~FileWriteWatch() {
  auto& w = watches();
  std::lock_guard lk(w.m);
  auto it = w.entries.find(wd_);
  if (it == w.entries.end() || --it->second.users > 0) return;
  if (!it->second.ended) (void)::inotify_rm_watch(w.fd, wd_);
  w.entries.erase(it);
  w.close_if_idle();
}

FileWriteWatch::Seen FileWriteWatch::seen() const {
  auto& w = watches();
  std::lock_guard lk(w.m);
  w.drain();
  const auto it = w.entries.find(wd_);
  if (it == w.entries.end()) return Seen::Unknown;
  if (it->second.writes != writes_) return Seen::Written;
  if (it->second.ended || w.losses != losses_) return Seen::Unknown;
  return Seen::NoWrite;
}

}  // namespace service::remote_desk
