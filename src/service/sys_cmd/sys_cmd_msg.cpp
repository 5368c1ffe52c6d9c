// The SysCmd family's message reader and reply, apart from the handler (pure; fuzzed).
#include "service/sys_cmd/sys_cmd.h"

namespace service::sys_cmd {

std::optional<SysMenuWsMsg> parse_sys_menu_msg(const sjson::Json& evt_data) {
  if (!evt_data.is_object()) return std::nullopt;
  try {
    return sjson::decode<SysMenuWsMsg>(sjson::to_raw(evt_data));
  } catch (const sjson::Error&) {
    return std::nullopt;  // not a SysCmd message: the reader's refusal, the caller skips it
  }
}

std::string mouse_setting_reply_text() {
  sjson::OJson msg = sjson::OJson::object();
  msg["cmd"] = sjson::encode(SysCmd::MouseSetting);
  msg["data"] = nullptr;
  return types::ws_event_text(types::GlobalWsEventType::SysCmd, msg);
}

}  // namespace service::sys_cmd
