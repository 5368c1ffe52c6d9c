#include "types/udp_event.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "utils/sjson_direct.h"

namespace types {

namespace {

[[noreturn]] void repeated_field(const std::string& key) { throw sjson::Error("duplicate field `" + key + "`"); }

// `evt_type`'s value: the kind's name, or an object holding the name as its only key with null.
GlobalUdpEvtType read_kind(sjson::DirectReader& r) {
  std::string name;
  if (r.peek() == '"') {
    r.read_string(name);
  } else if (r.peek() == '{') {
    sjson::Json value;
    std::string more;
    if (!r.open_object(name)) throw sjson::Error("invalid type: map, expected GlobalUdpEvtType variant name");
    r.read_value(value);
    if (r.next_member(more) || !value.is_null())
      throw sjson::Error("invalid type: map, expected GlobalUdpEvtType variant name");
  } else {
    throw sjson::Error("invalid type, expected GlobalUdpEvtType variant name at `evt_type`");
  }
  const auto kind = sjson::enum_from_name<GlobalUdpEvtType>(name);
  if (!kind) throw sjson::Error("unknown variant `" + name + "` at `evt_type`");
  return *kind;
}

// The envelope read straight from an object's text, exactly as the record codec reads the raw tree
// (a repeated key refused, `evt_type` and `evt_data` required, `source_addr` a text when there,
// other keys read and left); nothing when the text is not an object (the array form).
std::optional<GlobalUdpEvent> read_envelope_object(std::string_view text) {
  sjson::DirectReader r(text);
  if (r.peek() != '{') return std::nullopt;
  GlobalUdpEvent event;
  bool has_kind = false, has_data = false, has_source = false;
  std::vector<std::string> others;  // keys the envelope does not use: checked for repeats only
  sjson::Json ignored;
  std::string key;
  for (bool more = r.open_object(key); more; more = r.next_member(key)) {
    if (key == "evt_type") {
      if (std::exchange(has_kind, true)) repeated_field(key);
      event.evt_type = read_kind(r);
    } else if (key == "evt_data") {
      if (std::exchange(has_data, true)) repeated_field(key);
      r.read_value(event.evt_data);
    } else if (key == "source_addr") {
      if (std::exchange(has_source, true)) repeated_field(key);
      r.read_string(event.source_addr);  // refuses any other value, null included
    } else {
      others.push_back(key);
      r.read_value(ignored);
    }
  }
  r.finish();
  if (!has_kind) throw sjson::Error("missing field `evt_type`");
  if (!has_data) throw sjson::Error("missing field `evt_data`");
  std::sort(others.begin(), others.end());
  if (auto at = std::adjacent_find(others.begin(), others.end()); at != others.end()) repeated_field(*at);
  return event;
}

}  // namespace

GlobalUdpEvent parse_udp_event(std::string_view text) {
  if (auto event = read_envelope_object(text)) return std::move(*event);
  return sjson::from_text<GlobalUdpEvent>(text);
}

sjson::Json message_of(const GlobalUdpEvent& event) {
  if (!event.file_data) return event.evt_data;
  const FileDataFields& f = *event.file_data;
  sjson::Json payload = sjson::Json::array();
  payload.push_back(f.id);
  payload.push_back(f.index);
  payload.push_back(f.data);
  sjson::Json msg = event.evt_data;
  msg["evt_data"] = std::move(payload);
  return msg;
}

std::string udp_event_text(const sjson::OJson& payload) {
  sjson::OJson o = sjson::OJson::object();
  o["evt_type"] = sjson::encode(GlobalUdpEvtType::RemoteDesk);
  o["evt_data"] = payload;
  o["source_addr"] = "";
  return sjson::dump(o);
}

}  // namespace types
