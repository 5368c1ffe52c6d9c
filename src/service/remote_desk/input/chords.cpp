/*
 * Keeps the two chord keys in locked cells set by the interface's commands, and makes the pure
 * chord decisions: the record of forwarded keys with their press instants, the capture side's tap
 * check, the hook listener with its fire-once latch, and the Shift+Escape counter. The listener
 * task feeds each hook key event to a ChordListener, along with the chord keys copied out fresh
 * for that event and whether a peer address is set. It then acts on the answer by ending the
 * session here or locking, so a setter takes effect at the next key.
 */
#include "service/remote_desk/input/chords.h"

#include "commands/dispatcher.h"
#include "lib/runtime.h"
#include "service/remote_desk/input/keycodes.h"
#include "service/remote_desk/session/lock_screen.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/reset.h"
#include "service/remote_desk/session/state.h"

namespace service::remote_desk {

namespace asio = boost::asio;

namespace {

// One chord key and the lock over it; a read copies the key out under the lock.
struct ChordKeyCell {
  std::mutex m;
  std::optional<std::string> key;
};
// Function-local statics: each cell is built on first use, whatever order other statics start in.
ChordKeyCell& disconnect_cell() {
  static ChordKeyCell c;
  return c;
}
ChordKeyCell& lock_cell() {
  static ChordKeyCell c;
  return c;
}

// Absent text turns the chord off; a text the parser rejects returns false before the lock is
// taken, so the old key stands. The lock key is parsed with the same parser as the disconnect key.
bool set_cell(ChordKeyCell& cell, const std::optional<std::string>& text) {
  std::optional<std::string> key;
  if (text) {
    key = parse_disconnect_shortcut_key(*text);
    if (!key) return false;
  }
  std::lock_guard lk(cell.m);
  cell.key = std::move(key);
  return true;
}

std::optional<std::string> get_cell(ChordKeyCell& cell) {
  std::lock_guard lk(cell.m);
  return cell.key;
}

// A session here means a peer address is configured; the disconnect chord fires only then.
bool has_session() {
  return RDP_CONF().read([](const RdpConf& c) { return !c.peer.addr.empty(); });
}

ChordKeys current_chord_keys() { return {disconnect_shortcut_key(), system_lock_shortcut_key()}; }

}  // namespace

bool set_disconnect_shortcut(const std::optional<std::string>& key) { return set_cell(disconnect_cell(), key); }
bool set_system_lock_shortcut(const std::optional<std::string>& key) { return set_cell(lock_cell(), key); }
std::optional<std::string> disconnect_shortcut_key() { return get_cell(disconnect_cell()); }
std::optional<std::string> system_lock_shortcut_key() { return get_cell(lock_cell()); }

void register_shortcut_commands() {
  commands::register_inline("set_rdp_disconnect_shortcut", [](const commands::Args& args) {
    return commands::CommandResult::of(set_disconnect_shortcut(args.optional<std::string>("key")));
  });
  commands::register_inline("set_system_lock_shortcut", [](const commands::Args& args) {
    return commands::CommandResult::of(set_system_lock_shortcut(args.optional<std::string>("key")));
  });
}

// --- KEY_STATE -----------------------------------------------------------------------------------

void KeyState::record(std::int64_t code, MonoInstant at) { keys_[code] = at; }
bool KeyState::remove(std::int64_t code) { return keys_.erase(code) > 0; }
bool KeyState::contains(std::int64_t code) const { return keys_.count(code) > 0; }
// With kKeyFreshness at 3 s, a press at 10 s is fresh at 12.9 s and no longer at 13 s.
bool KeyState::is_fresh(std::int64_t code, MonoInstant now) const {
  auto it = keys_.find(code);
  if (it == keys_.end()) return false;
  // A press stamped after `now` (a clock read out of order) counts as fresh.
  return now < it->second || now - it->second < kKeyFreshness;
}
bool KeyState::empty() const { return keys_.empty(); }
// std::map iterates in ascending key order, so the codes come out sorted.
std::vector<std::int64_t> KeyState::take_all() {
  std::vector<std::int64_t> out;
  out.reserve(keys_.size());
  for (const auto& [code, at] : keys_) out.push_back(code);
  keys_.clear();
  return out;
}

// --- decisions -----------------------------------------------------------------------------------

ChordAction tap_chord(std::uint16_t code, bool shift_down, const KeyState& keys, MonoInstant now,
                      const ChordKeys& chord_keys, bool session) {
  // Shift must be on the event itself. Escape counts when this key-down is Escape or Escape was
  // forwarded less than 3 s ago, and the chosen key likewise, so the three keys may go down in any
  // order and the chord acts on the last one. Disconnect is tried first and needs a session; a key
  // name hook_key_to_cg_keycode cannot map never matches.
  if (!shift_down) return ChordAction::None;
  if (code != kMacEscape && !keys.is_fresh(kMacEscape, now)) return ChordAction::None;
  auto matches = [&](const std::optional<std::string>& key) {
    if (!key) return false;
    auto kc = hook_key_to_cg_keycode(*key);
    return kc && (*kc == code || keys.is_fresh(*kc, now));
  };
  if (session && matches(chord_keys.disconnect)) return ChordAction::Disconnect;
  if (matches(chord_keys.lock)) return ChordAction::Lock;
  return ChordAction::None;
}

bool ChordListener::held(const std::string& key, MonoInstant now) const {
  auto it = pressed_.find(key);
  if (it == pressed_.end()) return false;
  return now < it->second || now - it->second < kKeyFreshness;
}

ChordAction ChordListener::on_key(const std::string& key, bool released, MonoInstant now, const ChordKeys& chord_keys,
                                  bool session) {
  // Any release clears the latch, so the chord can fire again once a key has gone up and down.
  if (released) {
    pressed_.erase(key);
    fired_ = false;
    return ChordAction::None;
  }
  pressed_[key] = now;
  const bool shift = held("ShiftLeft", now) || held("ShiftRight", now);
  // fired_ stops a second action on key repeats while the chord stays down.
  if (fired_ || !shift || !held("Escape", now)) return ChordAction::None;
  if (chord_keys.disconnect && held(*chord_keys.disconnect, now) && session) {
    fired_ = true;
    return ChordAction::Disconnect;
  }
  if (chord_keys.lock && held(*chord_keys.lock, now)) {
    fired_ = true;
    return ChordAction::Lock;
  }
  return ChordAction::None;
}

bool EscapeCounter::on_shift_escape(MonoInstant now) {
  while (!presses_.empty() && !(now < presses_.front()) && now - presses_.front() > kWindow) presses_.pop_front();
  presses_.push_back(now);
  if (static_cast<int>(presses_.size()) >= kPresses) {
    presses_.clear();
    return true;
  }
  return false;
}

// --- actions -------------------------------------------------------------------------------------

void trigger_lock_shortcut() {
  // Only in MasterControl with a peer address is the lock sent to the peer, as a LockScreen notify
  // on a spawned task whose result is ignored; in every other case this computer locks.
  if (get_current_state() == RemoteState::MasterControl) {
    std::string addr = RDP_CONF().read([](const RdpConf& c) { return c.peer.addr; });
    if (!addr.empty()) {
      lib::Runtime::global().spawn(
          [](std::string addr) -> asio::awaitable<void> {
            (void)co_await send_rdp_notify(addr, RdpNotifyType::LockScreen, std::string());
          }(std::move(addr)),
          "LockScreen");
      return;
    }
  }
  lock_system_screen();
}

// Lagged receives are skipped, so events lost to lag never reach the listener; a closed channel
// ends the task. The disconnect is awaited before the next event is read.
asio::awaitable<void> spawn_disconnect_shortcut_listener(lib::BroadcastReceiver<types::SharedInsideEvent> rx) {
  ChordListener listener;
  for (;;) {
    auto r = co_await rx.async_recv();
    if (r.status == lib::RecvStatus::Lagged) continue;
    if (r.status == lib::RecvStatus::Closed) co_return;
    if (!r.value || !*r.value) continue;
    const auto& ev = **r.value;
    if (ev.kind != types::GlobalInsideEvtType::HookKey) continue;
    const auto* key = std::get_if<types::HookKeyPayload>(&ev.payload);
    if (!key) continue;
    switch (listener.on_key(key->key, key->released, mono_now(), current_chord_keys(), has_session())) {
      case ChordAction::Disconnect:
        (void)co_await end_session_here(LocalEnd::UserDisconnect);
        break;
      case ChordAction::Lock:
        trigger_lock_shortcut();
        break;
      case ChordAction::None:
        break;
    }
  }
}

}  // namespace service::remote_desk
