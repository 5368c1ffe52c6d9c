/*
 * Decides whether the X button blocker drops a grabbed press. A mouse reader marks a bound key
 * name in a shared table with a 300 ms deadline. The blocker's press hook maps the X button to the
 * names it may stand for, then consumes an active mark or briefly waits for one. The table's mutex
 * and condition variable join the two threads: a reader's mark wakes a press waiting in wait_for.
 * The hooks also build the grabbed button list from the names bound in the published settings, and
 * the blocker is started at most once per process.
 */
#include "service/devices/mouse_block.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <set>

#include "platform/button_blocker.h"
#include "service/devices/device_listener.h"
#include "service/devices/key_press.h"
#include "service/installed/settings.h"
#include "service/installed/settings_refresh.h"
#include "service/remote_desk/input/capture.h"

namespace service::device_listener::mac {

namespace {
using namespace std::string_view_literals;

constexpr std::array kLeft = {"MOUSE_LEFT"sv};
constexpr std::array kMiddle = {"MOUSE_MIDDLE"sv};
constexpr std::array kRight = {"MOUSE_RIGHT"sv};
constexpr std::array kWheelUp = {"MOUSE_WHEEL_UP"sv};
constexpr std::array kWheelDown = {"MOUSE_WHEEL_DOWN"sv};
constexpr std::array kWheelLeft = {"MOUSE_WHEEL_LEFT"sv};
constexpr std::array kWheelRight = {"MOUSE_WHEEL_RIGHT"sv};
// Buttons 8 and 9 both list the two side-button names, so a mark of either side button drops a
// press of both.
constexpr std::array kBack = {"MOUSE_4"sv, "MOUSE_5"sv, "MOUSE_TILT_LEFT"sv};
constexpr std::array kForward = {"MOUSE_4"sv, "MOUSE_5"sv, "MOUSE_TILT_RIGHT"sv};
constexpr std::array kTiltLeft = {"MOUSE_TILT_LEFT"sv};
constexpr std::array kTiltRight = {"MOUSE_TILT_RIGHT"sv};

std::mutex g_clock_mutex;
// Guarded by g_clock_mutex; empty means the steady clock.
std::function<Clock::time_point()> g_clock;

std::atomic<bool> MOUSE_DEFAULT_BLOCKER_STARTED{false};
}  // namespace

void MouseBlockTable::mark(const std::string& name, Clock::time_point now) {
  {
    std::lock_guard lk(m_);
    until_[name] = now + kBlockFor;
  }
  // Notified after the lock is released; a press waiting in wait_for rechecks its candidates.
  cv_.notify_all();
}

bool MouseBlockTable::consume(std::span<const std::string_view> candidates, Clock::time_point now) {
  std::lock_guard lk(m_);
  // Expired entries leave only here. The matched entry is not erased, so every grabbed press of
  // that name within the deadline is dropped.
  std::erase_if(until_, [&](const auto& e) { return e.second <= now; });
  return std::any_of(candidates.begin(), candidates.end(), [&](std::string_view c) { return until_.count(c) > 0; });
}

bool MouseBlockTable::wait_for(std::span<const std::string_view> candidates,
                               const std::function<Clock::time_point()>& clock, std::chrono::milliseconds wait) {
  std::unique_lock lk(m_);
  // The wait is timed in real time, but each wakeup compares deadlines against the given clock.
  // The predicate's last value is returned, so a mark that lands at the timeout still counts.
  return cv_.wait_for(lk, wait, [&] {
    const auto now = clock();
    return std::any_of(candidates.begin(), candidates.end(), [&](std::string_view c) {
      auto it = until_.find(c);
      return it != until_.end() && it->second > now;
    });
  });
}

void MouseBlockTable::clear() {
  std::lock_guard lk(m_);
  until_.clear();
}

MouseBlockTable& MOUSE_DEFAULT_BLOCK_UNTIL() {
  // Allocated once and never deleted.
  static auto* table = new MouseBlockTable;
  return *table;
}

void set_block_clock(std::function<Clock::time_point()> clock) {
  std::lock_guard lk(g_clock_mutex);
  g_clock = std::move(clock);
}

Clock::time_point block_now() {
  // The function is copied under the lock and called outside it, so the clock itself never runs
  // while the mutex is held.
  std::function<Clock::time_point()> c;
  {
    std::lock_guard lk(g_clock_mutex);
    c = g_clock;
  }
  return c ? c() : Clock::now();
}

void mark_mouse_default_block(std::uint32_t vp_id, const std::string& name) {
  // An unbound name is never marked, so its click always goes through.
  if (!service::installed::resolve_mouse_vpid(vp_id, name).first) return;
  MOUSE_DEFAULT_BLOCK_UNTIL().mark(name, block_now());
}

bool consume_mouse_default_block(std::span<const std::string_view> candidates) {
  return MOUSE_DEFAULT_BLOCK_UNTIL().consume(candidates, block_now());
}

std::span<const std::string_view> x_button_candidates(unsigned button) {
  switch (button) {
    case 1:
      return kLeft;
    case 2:
      return kMiddle;
    case 3:
      return kRight;
    case 4:
      return kWheelUp;
    case 5:
      return kWheelDown;
    case 6:
      return kWheelLeft;
    case 7:
      return kWheelRight;
    case 8:
      return kBack;
    case 9:
      return kForward;
    case 10:
      return kTiltLeft;
    case 11:
      return kTiltRight;
    default:
      return {};
  }
}

std::vector<unsigned> x_buttons_for(const std::vector<std::string>& bound_names) {
  std::vector<unsigned> out;
  // Scanned in ascending order: bound {"MOUSE_TILT_LEFT"} gives 8 and 10, and {"MOUSE_4"} gives 8
  // and 9.
  for (unsigned b = 1; b <= 11; ++b) {
    auto c = x_button_candidates(b);
    if (std::any_of(c.begin(), c.end(), [&](std::string_view n) {
          return std::find(bound_names.begin(), bound_names.end(), n) != bound_names.end();
        }))
      out.push_back(b);
  }
  return out;
}

std::vector<std::string> bound_mouse_names() {
  std::set<std::string> names;
  (void)service::installed::settings_refresh().step();  // reads the file when it changed
  const auto settings = service::installed::published_settings();
  // Names of all devices are merged; the set removes duplicates and sorts them.
  for (const auto& [vp, keys] : settings->quick_start.keys)
    for (const auto& [key, binds] : keys)
      if (key.starts_with("MOUSE_")) names.insert(key);
  return {names.begin(), names.end()};
}

// Atomic so a test can change the wait while a press thread reads it.
static std::atomic<std::int64_t> g_mark_wait_ms{kMarkWait.count()};

bool decide_press(unsigned button, bool wait_for_mark) {
  auto candidates = x_button_candidates(button);
  if (candidates.empty()) return false;
  // Without a running reader no wait happens, and an unmarked press is replayed at once.
  if (consume_mouse_default_block(candidates)) return true;
  if (!wait_for_mark) return false;
  return MOUSE_DEFAULT_BLOCK_UNTIL().wait_for(candidates, block_now, std::chrono::milliseconds(g_mark_wait_ms.load()));
}

void set_mark_wait_for_tests(std::chrono::milliseconds wait) { g_mark_wait_ms = wait.count(); }

platform::ButtonBlockHooks blocker_hooks() {
  platform::ButtonBlockHooks hooks;
  hooks.buttons = [] { return x_buttons_for(bound_mouse_names()); };
  // While this computer controls its peer, the pointer belongs to the session's grab.
  hooks.stand_aside = [] { return service::remote_desk::controls_peer_with_grab(); };
  // Whether a reader runs is checked anew at every press.
  hooks.press = [](unsigned button) { return decide_press(button, service::device_listener::mouse_reader_running()); };
  return hooks;
}

void watch_mouse_default_event_blocker() {
  // A failed start leaves the flag set, so later calls do not try again until
  // reset_blocker_for_tests.
  if (MOUSE_DEFAULT_BLOCKER_STARTED.exchange(true)) return;
  auto blocker = platform::button_blocker();
  if (!blocker || !blocker->start(blocker_hooks())) {
    std::fprintf(stderr, "Failed to install mouse quick start event tap\n");
  }
}

void reset_blocker_for_tests() {
  if (auto b = platform::button_blocker()) b->stop();
  MOUSE_DEFAULT_BLOCKER_STARTED = false;
  MOUSE_DEFAULT_BLOCK_UNTIL().clear();
}

}  // namespace service::device_listener::mac
