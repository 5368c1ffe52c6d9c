#pragma once
// The key-press watcher: turns HidKey, HidMouseKey and HookKey events into the quick-start binding
// stored for that device and key, and runs it (an application or a URL, through the launcher). It
// runs on a thread of its own, one event at a time: a launch waits for its opener (bounded), and
// events that arrive meanwhile wait in the channel. Every lookup of a press answers from the
// published settings (settings.h: published_settings()), never from the file: no press waits on the
// settings' lock or the disk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/broadcast.h"
#include "types/inside_event.h"

namespace service::installed {

// Starts the watcher thread with a receiver subscribed by the caller (so nothing published after
// the subscription is missed). Later calls while one runs do nothing.
void watch_on_key_press(lib::BroadcastReceiver<types::SharedInsideEvent> rx);

// Handles one event as the watcher does (tests drive it directly).
void handle_key_event(const types::GlobalInsideEvent& event);

// (bound, vp_id): the receiver map's device for `vp_id` when it has one, else `vp_id`; bound when
// the published settings hold `key` for that device.
std::pair<bool, std::uint32_t> resolve_mouse_vpid(std::uint32_t vp_id, const std::string& key);

// Runs the first binding the published settings hold under the device and key; nothing (and no log
// line) when there is none. Failures of the launch are dropped.
void invoke_kb_bind_key(std::uint32_t vp_id, std::string key);

// "<decimal vp_id>,<key>" as HidKey and HidMouseKey carry it; nullopt when the first piece is not
// a decimal unsigned 32-bit number or there is no comma. Pieces after the second are ignored.
std::optional<std::pair<std::uint32_t, std::string>> split_device_key(std::string_view text);

// The text a hook key is looked up under: its name in upper case; UNKNOWN(<code>) for a key the
// hook has no name for (named "Unknown" or empty).
std::string hook_key_text(const types::HookKeyPayload& key);

// Tests only: stops the watcher thread and waits for it.
void stop_key_press_watcher_for_tests();

}  // namespace service::installed
