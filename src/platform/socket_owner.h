#pragma once
// Which account owns the other end of a local TCP connection: the WebSocket endpoint asks before it
// reads anything from a connection and serves only this process's own account. The entry point
// installs the system form (the kernel's socket diagnostics, else the /proc/net/tcp and tcp6
// tables); tests install platform/fake/fake_socket_owner.h.
//
// Thread behaviour: owner_of may be called from any thread and never waits on the network. The
// system form makes one exchange with the kernel's socket diagnostics (two the first time a socket
// is not found, to learn whether the diagnostics answer at all), tens of microseconds. Only where
// the diagnostics cannot be used at all does it read the tables in full, which takes time in
// proportion to the TCP sockets of the machine (about 100 ms with 10,000): callers run it off any
// path that must stay quick (the endpoint: ws_admission.h).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/service_slot.h"

namespace platform {

// One end of a TCP connection. IPv4 addresses are held in their IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so a socket of either family compares alike.
struct TcpEnd {
  std::array<std::uint8_t, 16> address{};  // network order
  std::uint16_t port = 0;                  // host order

  static TcpEnd ipv4(std::uint32_t host_order_address, std::uint16_t port);
  static TcpEnd ipv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port);
  bool is_ipv4() const;  // an IPv4-mapped address
  friend bool operator==(const TcpEnd&, const TcpEnd&) = default;
};

class SocketOwner {
 public:
  virtual ~SocketOwner() = default;
  // The user id owning the TCP socket whose own end is `local` and whose peer is `remote`, as that
  // socket sees them (for a connection accepted here: local = the peer's end, remote = ours).
  // nullopt when no such live socket is found or the kernel's tables cannot be read. The system
  // form asks the socket diagnostics; "no such socket" from them is final. It reads the /proc
  // tables only where the diagnostics cannot be used at all.
  virtual std::optional<std::uint32_t> owner_of(const TcpEnd& local, const TcpEnd& remote) = 0;
};

// The installed implementation; null before one is installed (then no owner is ever found, and
// the endpoint serves nobody).
inline std::shared_ptr<SocketOwner> socket_owner() { return ServiceSlot<SocketOwner>::get(); }
inline void set_socket_owner(std::shared_ptr<SocketOwner> s) { ServiceSlot<SocketOwner>::set(std::move(s)); }

// Whether the system form may use the kernel's socket diagnostics. Tests make them unusable, as
// a sandbox or a kernel without them does, to reach the tables through the lookup's own decisions.
enum class SocketDiagnostics {
  Asked,       // the system's: asked at every lookup
  Refused,     // as where the netlink socket is refused (a sandbox, a seccomp filter): no query is made
  Unanswered,  // as a kernel without TCP diagnostics: every query answers "no such socket"
};

// Where the system form looks. The defaults are the system's; tests make the diagnostics unusable
// to reach the tables, or point the tables elsewhere.
struct SystemSocketOwnerOptions {
  SocketDiagnostics socket_diagnostics = SocketDiagnostics::Asked;
  std::string tcp_table = "/proc/net/tcp";
  std::string tcp6_table = "/proc/net/tcp6";
};

// The system form (src/platform/linux/system/socket_owner_linux.cpp).
std::shared_ptr<SocketOwner> make_system_socket_owner(SystemSocketOwnerOptions options = {});

// --- the /proc/net/tcp reader, exposed for tests and the fuzz target ----------------------------

// Reads a /proc/net/tcp (`ipv6` false) or /proc/net/tcp6 (`ipv6` true) table and answers the uid
// of the row whose local and remote ends are `local` and `remote` and whose state is one of a live
// socket (a time-wait or request row, a row with the time-wait timer or without inode names no
// owner: the kernel lists those with uid 0 whoever made them). Rows that do not read are skipped. nullopt
// when no row matches, or when matching rows disagree. Addresses in the table are the kernel's
// words printed in this machine's byte order.
std::optional<std::uint32_t> owner_in_proc_net_tcp(std::string_view table, bool ipv6, const TcpEnd& local,
                                                   const TcpEnd& remote);

}  // namespace platform
