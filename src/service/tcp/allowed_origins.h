#pragma once
// The further admitted origins of the WebSocket endpoint: the data folder's
// "ws_allowed_origins.json", a JSON array of origin texts (e.g. ["http://localhost:4200"]).
//
// A page anywhere can knock again and again, so the file is read only when it changes (its
// identity, modification time or size), never per knock; and the data folder may hang (a home on
// a stuck network mount), so the endpoint looks at the file only off the runtime's workers
// (look(), one look at a time, on the blocking pool): a knock waits for the answer without holding
// a worker, and a stuck look holds one pool thread, never more; a knock that stops waiting takes its
// place in the look's queue with it, so a stuck look holds nothing of the knocks that ended. Each
// fault of the file is logged
// once per change of the file: a file beyond kMaxAllowedOriginsFileBytes (nothing of it admitted), one that
// is not such an array (nothing admitted), and entries that would admit pages of no fixed origin
// ("null": every sandboxed frame and local file; "file:" origins), which are left out. A look whose
// stat, open or read fails for a moment (anything but ENOENT or ENOTDIR, which mean no file) admits
// nothing further for that knock and is not kept: the next knock looks again (logged once per
// change of the file).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "service/tcp/origin_list.h"

namespace service::tcp {

inline constexpr std::size_t kMaxAllowedOriginsFileBytes = 64 * 1024;

// The list as the file holds it now, read again only after the file changed. Thread-safe; the
// file is read under its own lock (at most kMaxAllowedOriginsFileBytes, a regular file only).
class AllowedOrigins {
  struct State;

 public:
  using List = std::shared_ptr<const std::vector<std::string>>;
  // Runs a job that may wait on the disk somewhere other than the caller's thread.
  using Runner = std::function<void(std::function<void()>)>;

  // `file` names the file each time it is asked (the data folder may move in tests); an empty
  // path: no file, nothing further admitted. `runner` runs the looks of look(); empty: the
  // process runtime's blocking pool.
  explicit AllowedOrigins(std::function<std::filesystem::path()> file, Runner runner = {});

  // An ask's place in the looks' queue, until it is answered or withdrawn. Withdrawn when it ends
  // (or by withdraw()): its `done` is never called once withdraw() returned, and is released at
  // once, whatever the look under way does; a `done` already running on the look's thread is
  // waited for (unless withdraw() is called from it).
  class Ask {
   public:
    Ask() = default;
    Ask(Ask&& o) noexcept;
    Ask& operator=(Ask&& o) noexcept;
    Ask(const Ask&) = delete;
    Ask& operator=(const Ask&) = delete;
    ~Ask() { withdraw(); }
    void withdraw();

   private:
    friend class AllowedOrigins;
    Ask(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Looks at the file on the calling thread, which may wait on the disk.
  List current();
  // Looks at the file through the runner and hands the list to `done` on the runner's thread,
  // unless the ask returned was withdrawn first; never waits itself. One look at a time: asks made
  // during a look are answered together by the next, so every answer comes from a look begun after
  // its ask. `done` must not throw.
  [[nodiscard]] Ask look(std::function<void(List)> done);
  // Times the file was read, and asks waiting for a look (tests).
  std::uint64_t reads() const;
  std::size_t asks_waiting() const;

 private:
  struct Stamp {
    std::filesystem::path path;
    bool exists = false;
    bool failed = false;  // the stat failed for a moment: not known
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0;
    std::timespec mtime{};
    bool operator==(const Stamp& o) const {
      return path == o.path && exists == o.exists && failed == o.failed && dev == o.dev && ino == o.ino &&
             size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  static Stamp stamp_of(const std::filesystem::path& path);

  // Shared with the looks under way, which may outlive this object (a look held by the disk).
  struct State {
    std::function<std::filesystem::path()> file;
    Runner runner;
    // Guards the cached list and its stamp; held across the file's read.
    mutable std::mutex m;
    bool loaded = false;
    Stamp stamp;
    List list;
    std::uint64_t reads = 0;
    // The stamp under which a look last failed for a moment, so the fault is logged once.
    std::optional<Stamp> failed_at;
    // Guards the asks below only; never held across the disk, so an ask never waits on it.
    mutable std::mutex asks_m;
    bool looking = false;
    std::uint64_t next_ask = 1;
    std::map<std::uint64_t, std::function<void(List)>> asks;  // by when they were made
    // The ask whose `done` is running (0: none), on which thread; answered_cv tells its end.
    std::uint64_t answering = 0;
    std::thread::id answering_thread;
    std::condition_variable answered_cv;

    List current();
    // What the file admits, and whether that holds until the file changes (false: a fault of the
    // moment, looked at again at the next knock).
    std::pair<List, bool> load(const Stamp& at);
    // The runner's job: answers the asks, a look for each round of them, until none is left.
    static void answer_asks(const std::shared_ptr<State>& self);
  };
  std::shared_ptr<State> state_;
};

}  // namespace service::tcp
