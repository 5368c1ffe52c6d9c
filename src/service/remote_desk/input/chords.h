#pragma once
// The disconnect and lock chords (Shift + Escape + a key chosen in the interface) and the escape
// that needs no setting (Shift+Escape three times within two seconds while this computer drives
// the peer). Two detectors: the capture side while this computer controls the peer, and the
// listener on the global hook's key events otherwise. The decisions are pure classes fed with
// instants; the process-wide forms below act on the session.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/broadcast.h"
#include "service/remote_desk/session/clock.h"
#include "types/inside_event.h"

namespace service::remote_desk {

// --- chord keys (RDP_DISCONNECT_SHORTCUT_KEY, SYSTEM_LOCK_SHORTCUT_KEY) -------------------------

// absent: the chord is off (true); an accepted text sets the key (true); any other text changes
// nothing (false).
bool set_disconnect_shortcut(const std::optional<std::string>& key);
bool set_system_lock_shortcut(const std::optional<std::string>& key);
std::optional<std::string> disconnect_shortcut_key();
std::optional<std::string> system_lock_shortcut_key();

// The interface's two setter commands.
void register_shortcut_commands();

// --- KEY_STATE: keys the capture side forwarded as pressed ---------------------------------------
// One record per control period, held with the period's other state (control_period.h): it
// starts empty at each crossing and is released on the peer and emptied at every end of control
// and whenever a chord fires.

inline constexpr std::chrono::seconds kKeyFreshness{3};

class KeyState {
 public:
  void record(std::int64_t code, MonoInstant at);
  // True when the code was held (and is now forgotten).
  bool remove(std::int64_t code);
  bool contains(std::int64_t code) const;
  // Held and pressed less than 3 whole seconds before `now`.
  bool is_fresh(std::int64_t code, MonoInstant now) const;
  bool empty() const;
  // Every code held, in ascending order; the record is empty afterwards.
  std::vector<std::int64_t> take_all();

 private:
  std::map<std::int64_t, MonoInstant> keys_;
};

// --- the decisions -------------------------------------------------------------------------------

enum class ChordAction { None, Disconnect, Lock };

struct ChordKeys {
  std::optional<std::string> disconnect;  // hook key names
  std::optional<std::string> lock;
};

// Capture side, at a key-down of `code` (a macOS code) while this side controls the peer.
// shift_down: the Shift flag of the event. session: a peer exists.
ChordAction tap_chord(std::uint16_t code, bool shift_down, const KeyState& keys, MonoInstant now,
                      const ChordKeys& chord_keys, bool session);

// Listener side: the hook's presses and releases, in any order, each key pressed less than 3 s
// ago and still down; after firing nothing fires again until some key is released.
class ChordListener {
 public:
  ChordAction on_key(const std::string& key, bool released, MonoInstant now, const ChordKeys& chord_keys, bool session);

 private:
  bool held(const std::string& key, MonoInstant now) const;
  std::map<std::string, MonoInstant> pressed_;
  bool fired_ = false;
};

// The escape: Shift+Escape pressed three times within two seconds.
class EscapeCounter {
 public:
  static constexpr int kPresses = 3;
  static constexpr std::chrono::seconds kWindow{2};
  // A key-down of Escape with Shift held: true when it completes the escape (the count restarts).
  bool on_shift_escape(MonoInstant now);
  void reset() { presses_.clear(); }

 private:
  std::deque<MonoInstant> presses_;
};

// --- actions -------------------------------------------------------------------------------------
// (The capture side's chords act in the capture loop, capture.cpp: what the period forwarded goes
// up on the peer first.)

// In MasterControl with a peer: sends LockScreen to the peer (a task, not awaited); otherwise
// locks this computer.
void trigger_lock_shortcut();

// The listener task over the in-process event channel.
boost::asio::awaitable<void> spawn_disconnect_shortcut_listener(lib::BroadcastReceiver<types::SharedInsideEvent> rx);

}  // namespace service::remote_desk
