#pragma once
// Whether content a store cannot read as its own is damage, or another program's write met in the
// middle. `cp` opens its target with O_TRUNC before it reads its source, so the target is empty, then
// cut short, for as long as the source is slow (a USB disk waking, a network share); an editor saving
// in place or a backup restored passes through content that does not parse; and where times have
// whole seconds (FAT, exFAT, ext3, NFS served from them; vfat's status-change time is its
// modification time) a same-size rewrite within one second leaves the file's description as it was.
// So such content is damage only once it holds still: read whole, the same bytes of the same file
// (device and inode), described the same way (size, modification and status-change times), at reads
// at least kHoldStill apart. Until then a store treats it as a read that failed for a moment.
//
// A file a store wrote itself reads as what it wrote: content that does not read is someone else's
// doing since, whatever its description says (on vfat a same-second, same-size rewrite keeps it), so
// it waits like any other.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace utils::held_still {

inline constexpr std::chrono::seconds kHoldStill{10};
// The files a DamageWatch follows at once; beyond, the one it met first is forgotten (which only
// puts its decision off).
inline constexpr std::size_t kWatchedFiles = 64;

// What the system tells of a file that shows whether it changed.
struct Look {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
};

// Every field equal, times to the nanosecond.
bool same_look(const Look& a, const Look& b);

// A stat(2) answer as a Look (through the tests' hook, below).
Look look_of(const struct stat& st);

// stat(2) of `path`, links followed; nullopt when it fails.
std::optional<Look> look_at(const std::filesystem::path& path);

// Whether a read that got `bytes_read` bytes of the file at `path`, described as `before` just before
// the read, got it whole and unchanged: as many bytes as `before` said, and the file there now is
// still described as `before` (a file gone or replaced meanwhile is not).
bool read_whole(const std::filesystem::path& path, const Look& before, std::size_t bytes_read);

// Content that a store does not take for its own, per path. Not locked: each store calls it under
// its own lock.
class DamageWatch {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // `bytes`, read whole at `now` from the file at `path` described as `look`, are not what the store
  // expects. True once the same file, so described, has shown the same bytes since a read at least
  // kHoldStill earlier (no read between saw it otherwise): it is damage, and the watch of `path`
  // ends. Otherwise this read starts the watch of `path` afresh, or goes on with it, and false.
  bool held_still(const std::filesystem::path& path, const Look& look, std::string_view bytes, Instant now);

 private:
  struct Seen {
    Look look;
    std::string bytes;
    Instant since;
  };
  std::map<std::string, Seen> seen_;
};

// Tests: every Look taken passes through `hook`, which changes it as a file system would describe
// the file (whole-second times, the status-change time as the modification time, another device).
// Null: none.
void set_look_hook_for_tests(std::function<void(Look&)> hook);

}  // namespace utils::held_still
