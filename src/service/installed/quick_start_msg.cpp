/*
 * Reads the QuickStart family's incoming records from JSON values and writes its outgoing
 * envelopes. Each request reader turns its data into a raw value, unwrapping a JSON text once
 * through request_raw, then checks an array's element count before sjson::decode reads the record.
 * quick_start_text wraps a command and its data as {"cmd", "data"} inside one QuickStart envelope.
 */
#include "service/installed/quick_start_msg.h"

#include "types/ws_event.h"
#include "utils/sjson_limits.h"

namespace service::installed {

namespace {

// The record's JSON: the value itself, or the one document a JSON text holds, its values counted
// before it is parsed as the envelope's were.
sjson::OJson request_raw(const sjson::Json& data) {
  if (data.is_string()) return sjson::parse_counted(data.get_ref<const std::string&>());
  return sjson::to_raw(data);
}

void require_array_length(const sjson::OJson& raw, std::size_t n) {
  // Only arrays are counted; an object passes here and decode checks its fields. For example, a
  // two-element key-bind array throws "invalid length 2, expected 3 elements".
  if (raw.is_array() && raw.size() != n)
    throw sjson::Error("invalid length " + std::to_string(raw.size()) + ", expected " + std::to_string(n) +
                       " elements");
}

}  // namespace

QuickStartWsMsg parse_quick_start_msg(const sjson::Json& evt_data) {
  // Only an object or an array can hold the record; any other value goes to sjson::invalid_type.
  if (!evt_data.is_object() && !evt_data.is_array()) sjson::invalid_type(sjson::to_raw(evt_data), "a record");
  auto raw = sjson::to_raw(evt_data);
  require_array_length(raw, 2);
  return sjson::decode<QuickStartWsMsg>(raw);
}

KeyBindWsMsg parse_key_bind(const sjson::Json& data) {
  auto raw = request_raw(data);
  require_array_length(raw, 3);
  return sjson::decode<KeyBindWsMsg>(raw);
}

ReceiverVpidMapMsg parse_receiver_vpid_map(const sjson::Json& data) {
  auto raw = request_raw(data);
  require_array_length(raw, 3);
  return sjson::decode<ReceiverVpidMapMsg>(raw);
}

ClearReceiverVpidMapMsg parse_clear_receiver_vpid_map(const sjson::Json& data) {
  auto raw = request_raw(data);
  require_array_length(raw, 1);
  return sjson::decode<ClearReceiverVpidMapMsg>(raw);
}

types::Installed parse_installed(const sjson::Json& data) {
  // Unlike the other readers, a JSON text is not unwrapped here.
  auto raw = sjson::to_raw(data);
  require_array_length(raw, 4);
  return sjson::decode<types::Installed>(raw);
}

std::optional<std::uint32_t> parse_device_data(const sjson::Json& data) {
  // A vp_id sent as a JSON number yields nullopt; only text is read.
  if (!data.is_string()) return std::nullopt;
  return parse_u32_text(data.get<std::string>());
}

std::string quick_start_text(QuickStartWsCmd cmd, const sjson::OJson& data) {
  sjson::OJson msg = sjson::OJson::object();
  msg["cmd"] = sjson::encode(cmd);
  msg["data"] = data;
  return types::ws_event_text(types::GlobalWsEventType::QuickStart, msg);
}

}  // namespace service::installed
