#include "types/udp_event.h"

namespace types {

GlobalUdpEvent parse_udp_event(std::string_view text) { return sjson::from_text<GlobalUdpEvent>(text); }

std::string udp_event_text(const sjson::OJson& payload) {
  sjson::OJson o = sjson::OJson::object();
  o["evt_type"] = sjson::encode(GlobalUdpEvtType::RemoteDesk);
  o["evt_data"] = payload;
  o["source_addr"] = "";
  return sjson::dump(o);
}

}  // namespace types
