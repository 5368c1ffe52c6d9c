#pragma once
// In-process observations of input and devices, from the code that makes them to the code that
// acts on them, over one process-wide broadcast channel.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "lib/broadcast.h"

namespace types {

enum class GlobalInsideEvtType : std::uint8_t {
  HookKey = 0,
  HookPointerMove = 1,
  HidKey = 2,
  HidMouseKey = 3,
  DeviceRemoved = 4,
  DeviceAdded = 5,
};

// A key seen by the global keyboard hook: its name, or its raw code when the hook has no name.
struct HookKeyPayload {
  std::string key;
  std::uint32_t raw_code = 0;
  bool released = false;
};

struct PointerMovePayload {
  double x = 0;
  double y = 0;
};

// HidKey, HidMouseKey, DeviceAdded: text; DeviceRemoved: vp_id.
using InsidePayload = std::variant<HookKeyPayload, PointerMovePayload, std::string, std::uint32_t>;

struct GlobalInsideEvent {
  GlobalInsideEvtType kind;
  InsidePayload payload;

  static GlobalInsideEvent hook_key(std::string key, std::uint32_t raw_code, bool released);
  static GlobalInsideEvent hook_pointer_move(double x, double y);
  static GlobalInsideEvent hid_key(std::uint32_t vp_id, std::uint16_t key_code);
  static GlobalInsideEvent hid_mouse_key(std::uint32_t vp_id, const std::string& key_name);
  static GlobalInsideEvent device_removed(std::uint32_t vp_id);
  static GlobalInsideEvent device_added(std::string interface_id);
};

using SharedInsideEvent = std::shared_ptr<const GlobalInsideEvent>;

// The channel. Pointer moves travel on a ring of their own: the hook reports every move, and they
// must not push key and device events out of the 32 slots that consumers read.
class EvtChannel {
 public:
  static constexpr std::size_t kCapacity = 32;

  static EvtChannel default_();
  EvtChannel();

  // Publishes one event; never waits; discarded silently when nobody is subscribed.
  void send(GlobalInsideEvent event) const;

  // Key, HID and device events.
  lib::BroadcastReceiver<SharedInsideEvent> subscribe() const { return event_tx.subscribe(); }
  // Pointer moves only.
  lib::BroadcastReceiver<SharedInsideEvent> subscribe_pointer_moves() const { return pointer_tx.subscribe(); }

  lib::BroadcastSender<SharedInsideEvent> event_tx;
  lib::BroadcastSender<SharedInsideEvent> pointer_tx;
};

// The process-wide channel, created on first use and never closed.
const EvtChannel& GLOBAL_EVT_CHANNEL();

}  // namespace types
