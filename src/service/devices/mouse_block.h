#pragma once
// The mouse-button default blocker's decisions: when a bound mouse key has been read from one of
// the maker's mice, the system's own click or scroll for that key is dropped for the next 300 ms.
// The mouse readers mark the key (mark_mouse_default_block, before publishing); the X11 side
// (platform/button_blocker.h) holds a synchronous passive grab of the bound buttons and asks
// decide_press for every grabbed press. A release is dropped exactly when its press was.
//
// Names follow the platform where the blocker began (the `mac` namespace); the X11 form is ours.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/button_blocker.h"

namespace service::device_listener::mac {

using Clock = std::chrono::steady_clock;
inline constexpr auto kBlockFor = std::chrono::milliseconds(300);
// How long a grabbed press may wait for its mark when a mouse of the maker is being read: the HID
// report and the system's event of one click race each other. The pointer is frozen meanwhile.
inline constexpr auto kMarkWait = std::chrono::milliseconds(40);

// Mouse key name -> the instant its block ends. Safe from any thread; the mutex is held only for
// the map operation.
class MouseBlockTable {
 public:
  // Blocks `name` until now + 300 ms (a later mark moves the deadline).
  void mark(const std::string& name, Clock::time_point now);
  // Drops entries whose deadline is at or before `now`; true when one of `candidates` is still
  // blocked (entries stay until their deadline).
  bool consume(std::span<const std::string_view> candidates, Clock::time_point now);
  // Waits at most `wait` (real time) for one of `candidates` to be blocked at the clock's time.
  bool wait_for(std::span<const std::string_view> candidates, const std::function<Clock::time_point()>& clock,
                std::chrono::milliseconds wait);
  void clear();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point, std::less<>> until_;
};

MouseBlockTable& MOUSE_DEFAULT_BLOCK_UNTIL();

// The clock of the blocks (tests install a fake one; empty: the steady clock).
void set_block_clock(std::function<Clock::time_point()> clock);
Clock::time_point block_now();

// Arms a block for `name` when it is bound for `vp_id` (after the receiver map), as the published
// settings say: it never reads the file nor waits on the settings' lock (a save held in its write
// must not make the grabbed press of the same click give up on its mark and replay).
void mark_mouse_default_block(std::uint32_t vp_id, const std::string& name);
// True when one of `candidates` is blocked now.
bool consume_mouse_default_block(std::span<const std::string_view> candidates);

// The mouse key names an X button stands for: 1 left, 2 middle, 3 right, 4-7 the wheel steps
// (up, down, left, right), 8 back and 9 forward (the side buttons), 10 and 11 the tilt buttons.
std::span<const std::string_view> x_button_candidates(unsigned button);
// The X buttons whose names appear among `bound_names`, ascending.
std::vector<unsigned> x_buttons_for(const std::vector<std::string>& bound_names);
// Every mouse key name bound for some device in the published settings, after a look of the
// settings refresher (settings_refresh.h), which reads the file (under the settings' lock) when it
// changed: a change another program made reaches the grabs and the presses from this look on.
std::vector<std::string> bound_mouse_names();

// The decision for one grabbed press: drop when a candidate is blocked; otherwise, while a mouse of
// the maker is read (`wait_for_mark`), wait up to kMarkWait for its mark; replay when none came.
bool decide_press(unsigned button, bool wait_for_mark);
// Tests only: the longest wait of decide_press for a mark (kMarkWait unless set), so a test of a
// mark arriving during the wait does not race a busy machine's scheduler.
void set_mark_wait_for_tests(std::chrono::milliseconds wait);

// The blocker's hooks: `buttons` answers the bound mouse names (bound_mouse_names: a look at the
// settings file, read under the settings lock when it changed; the blocker asks it on its refresh
// thread, every 500 ms), `stand_aside` follows the control period (the blocker then asks nothing
// else: the settings refresher's own thread keeps the presses' settings current meanwhile) and
// `press` is decide_press, which reads only the block table and the readers' state.
platform::ButtonBlockHooks blocker_hooks();

// Starts the blocker once per process (later calls return at once): the installed
// platform::button_blocker() with this module's decisions; it stands aside while this computer
// controls its peer. Without a blocker or a display it writes "Failed to install mouse quick start
// event tap" to standard error and no event is ever blocked.
void watch_mouse_default_event_blocker();

// Tests only: allows watch_mouse_default_event_blocker to start again and stops the running one.
void reset_blocker_for_tests();

}  // namespace service::device_listener::mac
