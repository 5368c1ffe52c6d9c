/*
 * Builds the in-process events and publishes them. Pointer moves go to their own sender and every
 * other kind goes to the event sender. Each event is wrapped once in a shared const, so every
 * subscriber reads the same object.
 */
#include "types/inside_event.h"

#include <cstdio>

namespace types {

GlobalInsideEvent GlobalInsideEvent::hook_key(std::string key, std::uint32_t raw_code, bool released) {
  return {GlobalInsideEvtType::HookKey, HookKeyPayload{std::move(key), raw_code, released}};
}
GlobalInsideEvent GlobalInsideEvent::hook_pointer_move(double x, double y) {
  return {GlobalInsideEvtType::HookPointerMove, PointerMovePayload{x, y}};
}
GlobalInsideEvent GlobalInsideEvent::hid_key(std::uint32_t vp_id, std::uint16_t key_code) {
  char buf[48];
  // HidKey text is the decimal vp_id, a comma, then the code as four uppercase hex digits: vp_id 5
  // with code 0x1e gives "5,0x001E".
  std::snprintf(buf, sizeof buf, "%u,0x%04X", vp_id, static_cast<unsigned>(key_code));
  return {GlobalInsideEvtType::HidKey, std::string(buf)};
}
GlobalInsideEvent GlobalInsideEvent::hid_mouse_key(std::uint32_t vp_id, const std::string& key_name) {
  return {GlobalInsideEvtType::HidMouseKey, std::to_string(vp_id) + "," + key_name};
}
GlobalInsideEvent GlobalInsideEvent::device_removed(std::uint32_t vp_id) {
  return {GlobalInsideEvtType::DeviceRemoved, vp_id};
}
GlobalInsideEvent GlobalInsideEvent::device_added(std::string interface_id) {
  return {GlobalInsideEvtType::DeviceAdded, std::move(interface_id)};
}

EvtChannel::EvtChannel() : event_tx(kCapacity), pointer_tx(kCapacity) {}

EvtChannel EvtChannel::default_() { return EvtChannel(); }

void EvtChannel::send(GlobalInsideEvent event) const {
  // Chosen before the move below, since event is not read after it is moved.
  const bool is_move = event.kind == GlobalInsideEvtType::HookPointerMove;
  auto shared = std::make_shared<const GlobalInsideEvent>(std::move(event));
  (is_move ? pointer_tx : event_tx).send(std::move(shared));
}

const EvtChannel& GLOBAL_EVT_CHANNEL() {
  // Never deleted, so publishers can still send during static destruction.
  static const EvtChannel* channel = new EvtChannel(EvtChannel::default_());
  return *channel;
}

}  // namespace types
