/*
 * Forwards the session accessors to the process session and adds the logic kept here: the state
 * number built from role and active, the peer's destination text, the automatic-connection
 * tie-break, and the completion that records the confirming peer. The tie-break works on numbers
 * from parse_ipv4, and the completion both checks and stores the peer inside one write of
 * RDP_CONF.
 */
#include "service/remote_desk/session/state.h"

#include <bit>

#include "global/globals.h"
#include "service/remote_desk/session/session.h"
#include "utils/log.h"

namespace service::remote_desk {

const char* remote_state_name(RemoteState s) { return sjson::enum_name(s); }

SharedRdpConf& RDP_CONF() { return session().rdp_conf(); }

RemoteState get_current_state() {
  // Role and active are read under one lock, so the pair always comes from the same moment of the
  // record.
  auto [role, active] = RDP_CONF().read([](const RdpConf& c) { return std::pair{c.role, c.active}; });
  // Slave (1) and active gives 1 + 2 x 1 = 3, SlaveControlled; Master and inactive gives 0,
  // MasterIdle.
  return static_cast<RemoteState>((active ? 1 : 0) + 2 * static_cast<int>(role));
}

std::atomic<bool>& INITIATOR() { return session().initiator(); }

BeginPairing begin_pairing(std::string_view addr, bool outgoing) { return session().begin_pairing(addr, outgoing); }
bool is_pairing(std::string_view addr, bool outgoing) { return session().is_pairing(addr, outgoing); }
bool finish_pairing(std::string_view addr, bool outgoing) { return session().finish_pairing(addr, outgoing); }
void clear_pairing() { session().clear_pairing(); }
std::optional<PairingAttempt> pending_pairing() { return session().pending_pairing(); }
bool accept_pairing(std::string_view addr) { return session().accept_pairing(addr); }
std::optional<std::string> accepted_by() { return session().accepted_by(); }
void forget_acceptance(std::string_view addr) { session().forget_acceptance(addr); }
std::uint64_t pairing_generation() { return session().pairing_generation(); }

void update_peer_contact() { session().update_peer_contact(); }
void clear_peer_contact() { session().clear_peer_contact(); }
std::optional<MonoInstant> last_peer_contact() { return session().last_peer_contact(); }

void disarm_give_back() { session().disarm_give_back(); }
bool should_give_back_control(bool at_edge) { return session().should_give_back_control(at_edge); }

std::string get_peer_dest(std::string_view addr) {
  return std::string(addr) + ":" + global::GLOBAL_SERVER_PORT().global_udp_channel;
}

std::optional<std::uint32_t> nearest_local_ipv4(std::uint32_t peer, const std::vector<IpInfo>& local) {
  std::optional<std::uint32_t> best;
  int best_len = -1;
  for (const auto& e : local) {
    auto a = parse_ipv4(e.ip);
    // Entries that do not parse and loopback addresses (top byte 127) are never chosen.
    if (!a || (*a >> 24) == 127) continue;
    int len = std::countl_zero(*a ^ peer);  // 32 when equal
    // Starting at -1 makes the first usable entry win at once; the >= hands ties to the later
    // entry.
    if (len >= best_len) {
      best = *a;
      best_len = len;
    }
  }
  return best;
}

bool should_initiate_automatic_with(std::string_view addr, const std::vector<IpInfo>& local) {
  auto peer = parse_ipv4(addr);
  if (!peer) return false;
  auto mine = nearest_local_ipv4(*peer, local);
  // With no usable local address, or with equal addresses, this side does not initiate.
  return mine && *mine < *peer;
}

bool should_initiate_automatic(std::string_view addr) {
  // Checked first so that an address that is not IPv4 never lists the local addresses.
  if (!parse_ipv4(addr)) return false;
  return should_initiate_automatic_with(addr, get_lan_addrs());
}

bool rdp_complete_connection(std::string addr, std::optional<std::string> device_id, std::optional<std::string> name) {
  if (!parse_ipv4(addr)) {
    utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                     "[跨屏] 完成连接被拒绝：对端地址不是 IPv4 地址");
    return false;
  }
  PeerClient peer = PeerClient::create_by_addr(addr);
  peer.device_id = std::move(device_id);
  // A missing name is stored as empty text.
  peer.name = name.value_or("");
  bool recorded = RDP_CONF().write([&](RdpConf& c) {
    // A running session keeps its peer: another address never takes it over.
    if (!c.peer.addr.empty() && c.peer.addr != peer.addr) return false;
    c.peer = std::move(peer);
    return true;
  });
  if (!recorded) {
    utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                     "[跨屏] 已有会话，忽略来自 " + addr + " 的完成连接");
    return false;
  }
  // Reached only after the peer is recorded: a refused completion leaves the pending attempt and
  // the contact time untouched.
  clear_pairing();
  update_peer_contact();
  return true;
}

}  // namespace service::remote_desk
