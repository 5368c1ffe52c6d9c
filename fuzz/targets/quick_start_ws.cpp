// One QuickStart or SysCmd frame from the configurator: the envelope, the family's message and the
// request record each command reads from its data.
#include "fuzz_check.h"
#include "service/installed/quick_start_msg.h"
#include "service/sys_cmd/sys_cmd.h"
#include "types/ws_event.h"

// Reads the frame as a WebSocket envelope and stops when it is refused. Only a QuickStart-family
// frame goes on to have its data offered to each request parser.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace service::installed;
  types::GlobalWsEvent evt;
  try {
    evt = types::parse_ws_event(fuzz::bytes(data, size));
  } catch (const sjson::Error&) {
    return 0;
  }
  // A SysCmd frame ends here. Its menu parser's result is discarded, and no QuickStart parser sees
  // its data.
  if (evt.evt_type == types::GlobalWsEventType::SysCmd) {
    (void)service::sys_cmd::parse_sys_menu_msg(evt.evt_data);
    return 0;
  }
  QuickStartWsMsg msg;
  try {
    msg = parse_quick_start_msg(evt.evt_data);
  } catch (const sjson::Error&) {
    return 0;
  }
  // Each request parser gets its own try, so one refusal still lets the later parsers read the
  // same data. Only the key binding is also written and read again.
  try {
    auto k = parse_key_bind(msg.data);
    // encode then to_untyped gives the untyped value this parser takes, so the binding read back
    // goes through the same path as the frame's.
    auto back = parse_key_bind(sjson::to_untyped(sjson::encode(k)));
    FUZZ_CHECK(back.vp_id == k.vp_id && back.key == k.key, "a key binding survives the round trip");
  } catch (const sjson::Error&) {
  }
  try {
    (void)parse_receiver_vpid_map(msg.data);
  } catch (const sjson::Error&) {
  }
  try {
    (void)parse_clear_receiver_vpid_map(msg.data);
  } catch (const sjson::Error&) {
  }
  try {
    (void)parse_installed(msg.data);
  } catch (const sjson::Error&) {
  }
  (void)parse_device_data(msg.data);
  return 0;
}
