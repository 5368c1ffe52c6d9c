#pragma once
// The port probe: which local ports this program can use, asked at start and by the interface.
#include <string>

#include "utils/sjson.h"

namespace service::tcp {

struct PortStatus {
  bool discover_port = false;       // a UDP socket could be bound to the discovery probe port (40000)
  bool global_udp_channel = false;  // the UDP endpoint (40001) is listening, or could bind its port
  bool global_ws_channel = false;   // the WebSocket endpoint (40003) did not fail to bind
};

// Ports and endpoint states the probe looks at; validate_port_status() fills it from the
// process-wide values.
struct PortProbeInput {
  std::string discover_port;  // port text, probed with a UDP bind on 0.0.0.0
  // The UDP endpoint listens, or a test bind of its address succeeded
  // (UdpServer::listening_or_bindable, which never races the endpoint's own bind).
  bool udp_endpoint_usable = false;
  bool ws_endpoint_bind_failed = false;
};

// True when a UDP socket can be bound to 0.0.0.0:`port` (the socket is closed at once).
bool udp_port_free(const std::string& port);

PortStatus probe_ports(const PortProbeInput& input);

// The probe over GLOBAL_SERVER_PORT and the two process-wide endpoints. Plain blocking call.
PortStatus validate_port_status();

// Registers the interface command "validate_port_status" (inline, no arguments, answers the
// compact JSON {"discover_port":..,"global_udp_channel":..,"global_ws_channel":..}).
void register_endpoint_commands();

}  // namespace service::tcp

SJSON_RECORD(service::tcp::PortStatus, discover_port, global_udp_channel, global_ws_channel)
