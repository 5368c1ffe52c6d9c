/*
 * Reads WebSocket text frames into envelopes and builds the compact frames sent back.
 * parse_ws_event decodes the envelope, then scans the raw data for repeated keys, which evt_data
 * itself does not keep. parse_common_msg decodes a Common message from that data. Each Common
 * answer is a message of cmd and data, wrapped by ws_event_text.
 */
#include "types/ws_event.h"

#include <algorithm>

namespace types {

GlobalVersionInfo GlobalVersionInfo::default_() {
  return GlobalVersionInfo{
      "1.1.1",
      {{"mos", "1"}, {"reVuv", "1"}, {"quickStart", "1"}, {"sysCmdMouseMenu", "1"}},
  };
}

namespace {

// True when any object at any depth repeats a key: check_no_repeated_keys throws on a repeat at
// this level, and arrays and member values are searched recursively; scalars give false.
bool repeats_a_key(const sjson::OJson& v) {
  if (v.is_array()) return std::any_of(v.begin(), v.end(), [](const sjson::OJson& e) { return repeats_a_key(e); });
  if (!v.is_object()) return false;
  try {
    sjson::check_no_repeated_keys(v);
  } catch (const sjson::Error&) {
    return true;
  }
  return std::any_of(v.begin(), v.end(), [](const sjson::OJson& e) { return repeats_a_key(e); });
}

}  // namespace

GlobalWsEvent parse_ws_event(std::string_view text) {
  const sjson::OJson raw = sjson::parse_raw(text);
  // Decoding first means an invalid envelope throws before the key scan runs.
  GlobalWsEvent evt = sjson::decode<GlobalWsEvent>(raw);
  // The data is a member, or the second element of the array form.
  const sjson::OJson* data = raw.is_object()                    ? sjson::find_member(raw, "evt_data")
                             : raw.is_array() && raw.size() > 1 ? &raw[1]
                                                                : nullptr;
  if (data) evt.repeated_key = repeats_a_key(*data);
  return evt;
}

GlobalCommonMsg parse_common_msg(const sjson::Json& evt_data) {
  // A scalar is refused here as not a record, before decoding is tried.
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
