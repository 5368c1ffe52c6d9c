#pragma once
// The session record and the pairing state: RDP_CONF with its derived RemoteState, INITIATOR, the
// single pending pairing attempt with its 65-second life, the time of the last peer contact and
// the give-back gate. The values live in the process's session (session.h); these functions are
// its accessors. Every lock is held only to copy values in or out.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/remote_desk/session/clock.h"
#include "service/remote_desk/session/net_addrs.h"
#include "service/remote_desk/session/protocol.h"

namespace service::remote_desk {

enum class RemoteRole : std::uint8_t { Master = 0, Slave = 1 };

enum class RemoteState : std::uint8_t { MasterIdle = 0, MasterControl = 1, SlaveIdle = 2, SlaveControlled = 3 };
const char* remote_state_name(RemoteState s);

// This side's latest crossing into the peer (master_init_slave): its number in this session and
// when it was made. The peer's Init is weighed against it (a race, or the peer not driven).
struct Crossing {
  std::uint64_t number = 0;
  MonoInstant at{};
};

// The session's numbered Releases (RdpNotifyOf::release): the number of this side's latest Release,
// and the newest number of the peer's that reached it. Both start at 0 with each session.
struct ReleaseCount {
  std::uint64_t sent = 0;
  std::uint64_t heard = 0;
};

struct RdpConf {
  PeerClient peer;  // a session exists exactly when peer.addr is not empty
  RemoteRole role = RemoteRole::Master;
  bool active = false;
  RdpDir dir = RdpDir::Left;
  Crossing crossing;
  // When this side last answered forwarded input that it dropped, not being controlled, with a
  // Release (answer_dropped_input).
  std::optional<MonoInstant> dropped_input_answered_at;
  ReleaseCount releases;
};

// RDP_CONF: a blocking reader-writer lock around the session record.
class SharedRdpConf {
 public:
  RdpConf snapshot() const {
    std::shared_lock lk(m_);
    return conf_;
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lk(m_);
    return f(static_cast<const RdpConf&>(conf_));
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lk(m_);
    return f(conf_);
  }

 private:
  mutable std::shared_mutex m_;
  RdpConf conf_;
};

SharedRdpConf& RDP_CONF();

// active + 2 x role, under the read lock.
RemoteState get_current_state();

// True while this side sent the pairing request of the current session.
std::atomic<bool>& INITIATOR();

// --- pairing attempt -----------------------------------------------------------------------------

struct PairingAttempt {
  std::string peer_addr;
  MonoInstant started;
  bool outgoing = false;
};

inline constexpr std::chrono::seconds kPairingLife{65};

enum class BeginPairing : int { Started = 0, Refreshed = 1, Busy = 2 };

// Busy while a session exists, or while another unexpired attempt is pending; the same address
// and direction refreshes the start.
BeginPairing begin_pairing(std::string_view addr, bool outgoing);
// Matches the pending attempt whatever its age.
bool is_pairing(std::string_view addr, bool outgoing);
bool finish_pairing(std::string_view addr, bool outgoing);
void clear_pairing();
std::optional<PairingAttempt> pending_pairing();
// Our request to `addr` was accepted: the attempt ends, and that computer is kept (accepted_by)
// until the interface completes the connection or the attempt ends (clear_pairing: the
// completion, any reset), so an end made in between tells it. False without our attempt to `addr`.
bool accept_pairing(std::string_view addr);
std::optional<std::string> accepted_by();
// Our request to `addr` was withdrawn (the cancel command): an acceptance from it is forgotten.
void forget_acceptance(std::string_view addr);
// The number of the current attempt or session: each new attempt (our request made again to the
// same computer too) and each reset take the next one, so an end can tell whether what it was
// called for is still there.
std::uint64_t pairing_generation();

// --- peer contact and give-back gate -------------------------------------------------------------

void update_peer_contact();
void clear_peer_contact();
std::optional<MonoInstant> last_peer_contact();

// Called when this computer becomes the controlled side: the next give-back is held off.
void disarm_give_back();
// The gate: armed, answers at_edge; disarmed, answers false and re-arms on the first call away
// from the edge or at the edge more than 500 ms after disarming.
bool should_give_back_control(bool at_edge);

// --- destinations and the automatic-connection tie-break ----------------------------------------

// "<addr>:40001"
std::string get_peer_dest(std::string_view addr);
// The usable local address (IPv4, not 127.x) sharing the longest bit prefix with the peer; on
// equal prefixes the later entry wins.
std::optional<std::uint32_t> nearest_local_ipv4(std::uint32_t peer, const std::vector<IpInfo>& local);
// True when this computer's nearest address is lower than the peer's (the lower one initiates).
bool should_initiate_automatic_with(std::string_view addr, const std::vector<IpInfo>& local);
bool should_initiate_automatic(std::string_view addr);

// Records the peer that confirmed our request. Refuses (false, nothing changed) an address that is
// not dotted IPv4, and a different address while a session with another peer exists.
bool rdp_complete_connection(std::string addr, std::optional<std::string> device_id, std::optional<std::string> name);

}  // namespace service::remote_desk

SJSON_ENUM(service::remote_desk::RemoteState, MasterIdle, MasterControl, SlaveIdle, SlaveControlled)
SJSON_ENUM(service::remote_desk::RemoteRole, Master, Slave)
