#include "types/ws_event.h"

namespace types {

GlobalVersionInfo GlobalVersionInfo::default_() {
  return GlobalVersionInfo{
      "1.1.1",
      {{"mos", "1"}, {"reVuv", "1"}, {"quickStart", "1"}, {"sysCmdMouseMenu", "1"}},
  };
}

GlobalWsEvent parse_ws_event(std::string_view text) { return sjson::from_text<GlobalWsEvent>(text); }

GlobalCommonMsg parse_common_msg(const sjson::Json& evt_data) {
  if (!evt_data.is_object() && !evt_data.is_array()) sjson::invalid_type(sjson::to_raw(evt_data), "a record");
  return sjson::decode<GlobalCommonMsg>(sjson::to_raw(evt_data));
}

std::string ws_event_text(GlobalWsEventType type, const sjson::OJson& payload) {
  sjson::OJson o = sjson::OJson::object();
  o["evt_type"] = sjson::encode(type);
  o["evt_data"] = payload;
  return sjson::dump(o);
}

std::string get_version_answer_text() {
  sjson::OJson msg = sjson::OJson::object();
  msg["cmd"] = sjson::encode(GlobalCommonWsCmd::GetVersion);
  msg["data"] = sjson::encode(GlobalVersionInfo::default_());
  return ws_event_text(GlobalWsEventType::Common, msg);
}

std::string open_app_answer_text() {
  sjson::OJson msg = sjson::OJson::object();
  msg["cmd"] = sjson::encode(GlobalCommonWsCmd::OpenApp);
  msg["data"] = sjson::OJson{{"opened", true}};
  return ws_event_text(GlobalWsEventType::Common, msg);
}

}  // namespace types
