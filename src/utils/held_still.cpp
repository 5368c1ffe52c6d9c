/*
 * Decides when unreadable content counts as damage. A Look captures a file's device, inode, size
 * and times; read_whole checks that a read got the whole, unchanged file. DamageWatch keeps the
 * last bytes and Look per path and answers true once they stayed equal for kHoldStill. Every Look
 * passes through a hook that tests set.
 */
#include "utils/held_still.h"

#include <cstdint>

#include "lib/test_hook.h"

namespace utils::held_still {

namespace fs = std::filesystem;

namespace {

lib::TestHook<Look*>& look_hook() {
  static auto* h = new lib::TestHook<Look*>();  // outlives every static user at exit
  return *h;
}

// Whole-second file systems give a tv_nsec of 0, so only seconds differ there.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool same_look(const Look& a, const Look& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
         same_time(a.ctime, b.ctime);
}

Look look_of(const struct stat& st) {
  Look look{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  // A set hook may rewrite the Look before it is returned.
  look_hook()(&look);
  return look;
}

std::optional<Look> look_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return look_of(st);
}

bool read_whole(const fs::path& path, const Look& before, std::size_t bytes_read) {
  // The size is checked first: 0 bytes read from a 100-byte file fails without a stat.
  if (static_cast<std::uintmax_t>(bytes_read) != static_cast<std::uintmax_t>(before.size)) return false;
  const auto now = look_at(path);
  return now && same_look(*now, before);
}

bool DamageWatch::held_still(const fs::path& path, const Look& look, std::string_view bytes, Instant now) {
  const std::string key = path.string();
  auto it = seen_.find(key);
  // since keeps the first matching read's time. Example: seen at 0 s, again at 4 s gives false,
  // and again at 10 s gives true and forgets the path.
  if (it != seen_.end() && same_look(it->second.look, look) && it->second.bytes == bytes) {
    if (now - it->second.since < kHoldStill) return false;
    seen_.erase(it);
    return true;
  }
  // Only a new path evicts, and it removes the lowest key in path order.
  if (it == seen_.end() && seen_.size() >= kWatchedFiles) seen_.erase(seen_.begin());
  // A differing read starts over with since set to now.
  seen_[key] = Seen{look, std::string(bytes), now};
  return false;
}

void set_look_hook_for_tests(std::function<void(Look&)> hook) {
  // A null hook clears it.
  if (!hook) return look_hook().set(nullptr);
  look_hook().set([hook = std::move(hook)](Look* look) { hook(*look); });
}

}  // namespace utils::held_still
