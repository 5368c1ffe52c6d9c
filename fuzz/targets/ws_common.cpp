// One text frame from the configurator: the WebSocket envelope, then the Common message as the
// Common handler reads it. An accepted envelope written again reads back the same.
#include "fuzz_check.h"
#include "types/ws_event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  types::GlobalWsEvent evt;
  try {
    evt = types::parse_ws_event(text);
  } catch (const sjson::Error&) {
    return 0;
  }
  const std::string written = types::ws_event_text(evt.evt_type, sjson::to_raw(evt.evt_data));
  auto back = types::parse_ws_event(written);
  FUZZ_CHECK(back.evt_type == evt.evt_type, "the family survives the round trip");
  FUZZ_CHECK(sjson::dump(back.evt_data) == sjson::dump(evt.evt_data), "the message survives the round trip");

  if (evt.evt_type != types::GlobalWsEventType::Common) return 0;
  try {
    auto msg = types::parse_common_msg(evt.evt_data);
    auto msg_back = types::parse_common_msg(sjson::to_untyped(sjson::encode(msg)));
    FUZZ_CHECK(msg_back.cmd == msg.cmd, "the Common command survives the round trip");
  } catch (const sjson::Error&) {
  }
  return 0;
}
