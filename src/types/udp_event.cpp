#include "types/udp_event.h"

namespace types {

GlobalUdpEvent parse_udp_event(std::string_view text) { return sjson::from_text<GlobalUdpEvent>(text); }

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
