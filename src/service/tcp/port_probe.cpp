/*
 * Answers which local ports the program can use. The discovery port is checked by binding a
 * short-lived UDP socket, and the two endpoints by their own state. validate_port_status gathers
 * the process-wide values into a PortProbeInput, and probe_ports turns it into the PortStatus that
 * the interface command answers.
 */
#include "service/tcp/port_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "global/globals.h"
#include "service/tcp/udp_server.h"
#include "service/tcp/ws_server.h"

namespace service::tcp {

bool udp_port_free(const std::string& port) {
  // At most five decimal digits keeps value at 99999, so the accumulation cannot overflow; the
  // range check below then refuses values such as 70000.
  if (port.empty() || port.size() > 5) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(static_cast<unsigned short>(value));
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

PortStatus probe_ports(const PortProbeInput& input) {
  PortStatus s;
  s.discover_port = udp_port_free(input.discover_port);
  // The UDP endpoint's own state is the real answer; before it ran, whether it could bind.
  s.global_udp_channel = input.udp_endpoint_usable;
  s.global_ws_channel = !input.ws_endpoint_bind_failed;
  return s;
}

PortStatus validate_port_status() {
  const auto& ports = global::GLOBAL_SERVER_PORT();
  PortProbeInput in;
  in.discover_port = ports.discover_port;
  in.udp_endpoint_usable = GLOBAL_UDP_CHANNEL().listening_or_bindable();
  in.ws_endpoint_bind_failed = GLOBAL_WS_CHANNEL().bind_failed();
  return probe_ports(in);
}

}  // namespace service::tcp
