#pragma once
// Keeping a session alive and noticing when it is not: the heartbeat sender, the peer watchdog and
// the network-change watcher. Each runs for the life of the process; the first two act only while
// a session exists.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "service/remote_desk/session/clock.h"

namespace service::remote_desk {

inline constexpr std::chrono::seconds kHeartbeatPeriod{1};
inline constexpr std::chrono::seconds kWatchdogPeriod{1};
inline constexpr std::chrono::seconds kPeerSilenceLimit{3};
inline constexpr std::chrono::seconds kNetworkWatchPeriod{3};

// The heartbeat datagram: {"evt_type":"RemoteDesk","evt_data":{"evt_type":"Heartbeat","evt_data":""},"source_addr":""}
std::string heartbeat_datagram_text();

// More than 3 s since the last contact (exactly 3 s is not yet silent). Absent contact never is.
bool peer_silent(std::optional<MonoInstant> last_contact, MonoInstant now);

// One watchdog look: resets the session with "network_timeout" when a peer exists and has been
// silent too long, unless another end of the session began meanwhile. True when it reset.
bool watchdog_tick();

// The network-change watcher's memory: the last non-empty fingerprint.
class FingerprintWatcher {
 public:
  explicit FingerprintWatcher(std::vector<std::string> initial) : last_(std::move(initial)) {}
  // The fingerprint to report when `current` is a change, else nothing. An empty fingerprint is no
  // information; the first non-empty one is stored without a report.
  std::optional<std::vector<std::string>> observe(const std::vector<std::string>& current);
  const std::vector<std::string>& last() const { return last_; }

 private:
  std::vector<std::string> last_;
};

void spawn_heartbeat_sender();
void spawn_peer_watchdog();
void spawn_network_change_watcher();

}  // namespace service::remote_desk
