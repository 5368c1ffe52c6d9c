#pragma once
// The further admitted origins of the WebSocket endpoint: the data folder's
// "ws_allowed_origins.json", a JSON array of origin texts (e.g. ["http://localhost:4200"]).
//
// A page anywhere can knock again and again, so the file is read only when it changes (its
// identity, modification time or size), never per knock, and each fault of it is logged once per
// change of the file: a file beyond kMaxAllowedOriginsFileBytes (nothing of it admitted), one that
// is not such an array (nothing admitted), and entries that would admit pages of no fixed origin
// ("null": every sandboxed frame and local file; "file:" origins), which are left out.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "service/tcp/origin_list.h"

namespace service::tcp {

inline constexpr std::size_t kMaxAllowedOriginsFileBytes = 64 * 1024;

// The list as the file holds it now, read again only after the file changed. Thread-safe; the
// file is read under its own lock (at most kMaxAllowedOriginsFileBytes, a regular file only).
class AllowedOrigins {
 public:
  // `file` names the file each time it is asked (the data folder may move in tests); an empty
  // path: no file, nothing further admitted.
  explicit AllowedOrigins(std::function<std::filesystem::path()> file);

  std::shared_ptr<const std::vector<std::string>> current();
  // Times the file was read (tests).
  std::uint64_t reads() const;

 private:
  struct Stamp {
    std::filesystem::path path;
    bool exists = false;
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0;
    std::timespec mtime{};
    bool operator==(const Stamp& o) const {
      return path == o.path && exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
             mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  static Stamp stamp_of(const std::filesystem::path& path);
  std::shared_ptr<const std::vector<std::string>> load(const Stamp& stamp);

  std::function<std::filesystem::path()> file_;
  mutable std::mutex m_;
  bool loaded_ = false;
  Stamp stamp_;
  std::shared_ptr<const std::vector<std::string>> list_;
  std::uint64_t reads_ = 0;
};

}  // namespace service::tcp
