#include "service/installed/settings_refresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>

#include "service/installed/settings.h"
#include "utils/log.h"

namespace service::installed {

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::chrono::system_clock::time_point as_time_point(const timespec& t) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// True when a rewrite after a look made at `at` changes the look's times: both lie more than
// kSettingsTimesUnsureFor before it. A missing file has no times to keep.
bool times_settled(const SettingsLook& look, std::chrono::system_clock::time_point at) {
  if (!look.present) return true;
  const auto settled_before = at - kSettingsTimesUnsureFor;
  return as_time_point(look.modified) < settled_before && as_time_point(look.changed) < settled_before;
}

// One thread's life: its stop and its looks asked for by tests. Shared with the thread, so a thread
// left to end on its own never outlives what it reads.
struct Runner {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  bool exited = false;
  std::uint64_t asked = 0;   // looks asked for (tests)
  std::uint64_t served = 0;  // the last of them that a look began after
  std::thread thread;
};

struct Thread {
  std::mutex m;  // start and stop, one at a time
  std::shared_ptr<Runner> runner;
};

// The watch ended with the program (end_settings_refresh): nothing of it runs again.
std::atomic<bool> g_ended{false};
Thread& refresher() {
  static auto* t = new Thread;  // the thread may run until exit: never destroyed
  return *t;
}

void run(const std::shared_ptr<Runner>& r) {
  std::unique_lock lk(r->m);
  while (!r->stop) {
    const std::uint64_t serving = r->asked;
    lk.unlock();
    try {
      (void)settings_refresh().step();
    } catch (const std::exception& e) {
      utils::print_log_throttled(utils::LogLevel::WARNING, utils::LogCategory::QuickStart, "settings-refresh",
                                 std::string("Settings refresh failed: ") + e.what());
    }
    lk.lock();
    r->served = serving;
    r->cv.notify_all();
    r->cv.wait_for(lk, kSettingsLookEvery, [&] { return r->stop || r->asked != r->served; });
  }
  r->exited = true;
  r->cv.notify_all();
}

}  // namespace

bool operator==(const SettingsLook& a, const SettingsLook& b) {
  return a.path == b.path && a.present == b.present && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

std::optional<SettingsLook> look_at_settings_file(const std::filesystem::path& path) {
  SettingsLook look;
  look.path = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return look;  // missing, as the read takes it
    return std::nullopt;
  }
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  look.present = true;
  look.device = st.st_dev;
  look.inode = st.st_ino;
  look.size = st.st_size;
  look.modified = st.st_mtim;
  look.changed = st.st_ctim;
  return look;
}

SettingsRefresh::SettingsRefresh(Look look, Clock clock) : look_(std::move(look)), clock_(std::move(clock)) {}

bool SettingsRefresh::step() {
  std::lock_guard lk(m_);
  if (g_ended.load()) return false;
  const auto path = settings_path();
  if (!path) return false;
  const auto now = clock_();
  const auto look = look_(*path);
  const bool unchanged = look && last_ && *look == *last_ && last_sure_;
  if (unchanged && now >= last_read_ && now - last_read_ < kSettingsReadAtLeastEvery) return false;
  if (read_and_publish_settings() && look) {
    last_ = look;
    last_sure_ = times_settled(*look, now);
    last_read_ = now;
  } else {
    last_.reset();
  }
  return true;
}

SettingsRefresh& settings_refresh() {
  static auto* r = new SettingsRefresh();  // used by threads that run until exit: never destroyed
  return *r;
}

void start_settings_refresh() {
  auto& t = refresher();
  std::lock_guard lk(t.m);
  if (t.runner || g_ended.load()) return;
  auto r = std::make_shared<Runner>();
  r->thread = std::thread([r] { run(r); });
  t.runner = std::move(r);
}

void stop_settings_refresh(std::chrono::milliseconds limit) {
  auto& t = refresher();
  std::lock_guard lk(t.m);
  if (!t.runner) return;
  const auto r = std::move(t.runner);
  std::unique_lock rl(r->m);
  r->stop = true;
  r->cv.notify_all();
  const bool ended = r->cv.wait_for(rl, limit, [&] { return r->exited; });
  rl.unlock();
  if (ended) {
    r->thread.join();
  } else {
    utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::QuickStart,
                     "Settings refresh: a read did not end before the stop; it ends on its own");
    r->thread.detach();
  }
}

void end_settings_refresh(std::chrono::milliseconds limit) {
  {
    auto& t = refresher();
    std::lock_guard lk(t.m);  // a start under way finishes first, and is then stopped below
    g_ended = true;
  }
  stop_settings_refresh(limit);
}

void reopen_settings_refresh_for_tests() { g_ended = false; }

bool settings_refresh_look_now_for_tests() {
  std::shared_ptr<Runner> r;
  {
    auto& t = refresher();
    std::lock_guard lk(t.m);
    r = t.runner;
  }
  if (!r) return false;
  std::unique_lock lk(r->m);
  const std::uint64_t mine = ++r->asked;
  r->cv.notify_all();
  r->cv.wait(lk, [&] { return r->served >= mine || r->exited; });
  return r->served >= mine;
}

}  // namespace service::installed
