#pragma once
// Keeping a session alive and noticing when it is not: the heartbeat sender, the peer watchdog and
// the network-change watcher. Each runs for the life of the process; the first two act only while
// a session exists.
//
// What this computer did not run through is not the peer's silence. The watchdog counts silence
// only over time in which it looked on schedule: a look that comes well past its period follows a
// stretch in which this computer stood still (starved by load or I/O, a paused virtual machine, a
// debugger), and silence counts from that look. And before a verdict of silence, what has arrived
// is read: the peer's datagrams that wait unread at the endpoint are noted first.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/remote_desk/session/clock.h"

namespace service::remote_desk {

inline constexpr std::chrono::seconds kHeartbeatPeriod{1};
inline constexpr std::chrono::seconds kWatchdogPeriod{1};
inline constexpr std::chrono::seconds kPeerSilenceLimit{3};
inline constexpr std::chrono::seconds kNetworkWatchPeriod{3};
// A watchdog look more than this long after the one before is a resumption (see above).
inline constexpr std::chrono::milliseconds kWatchdogResumeGap{1500};
// How long a verdict of silence waits for the endpoint to read what has arrived.
inline constexpr std::chrono::milliseconds kReadWaitingLimit{500};

// The heartbeat datagram: {"evt_type":"RemoteDesk","evt_data":{"evt_type":"Heartbeat","evt_data":""},"source_addr":""}
std::string heartbeat_datagram_text();

// More than 3 s since the last contact (exactly 3 s is not yet silent). Absent contact never is.
bool peer_silent(std::optional<MonoInstant> last_contact, MonoInstant now);

// The watchdog's record of its own looks, on the session clock.
class WatchdogRecord {
 public:
  // Notes a look at `at`. A look more than kWatchdogResumeGap after the one before is a
  // resumption. A look before the one before (only a test's clock goes back) starts afresh.
  void look(MonoInstant at);
  // The last resumption: the peer's silence counts from no earlier instant. None before the first.
  std::optional<MonoInstant> silence_counts_from() const { return resumed_at_; }

 private:
  std::optional<MonoInstant> last_look_;
  std::optional<MonoInstant> resumed_at_;
};

// Reads every datagram already waiting at the endpoint (each goes through the contact noting as it
// is read) and answers true once done, false when `within` passed first. Blocks its caller.
using ReadWaiting = std::function<bool(std::chrono::milliseconds within)>;
// The session's read of what arrived (SessionState::read_waiting). Installed by
// service::init::install_session_seams; tests set their own in a fresh session.
void set_session_read_waiting(ReadWaiting read);

// One watchdog look, noted in the session's WatchdogRecord: when a peer exists and has been silent
// for too long, counted from its last contact or the last resumption, whichever is later, the
// endpoint reads what waits (at most kReadWaitingLimit: the verdict then goes by what was noted),
// and if the peer is still silent at the look's instant the session ends with "network_timeout",
// unless another end of it began meanwhile. True when it ended the session. Blocks while the
// endpoint reads: never called on a runtime worker.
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
