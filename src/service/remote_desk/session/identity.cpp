/*
 * Builds how this computer describes itself to a peer. One display read is shared by two cached
 * views: the monitor list the peer is told and the layout of where each display stands. It also
 * makes a per-run identifier from the pid and the wall-clock time, and picks a screen resolution
 * from the monitor list. The first call to MONITORS_INFO or DISPLAY_LAYOUT triggers that single
 * read. Because PeerClient::local, RdpRequestPairInfo::new_ and get_local_device_info all go
 * through current_screen_resolution, they report the same screen.
 */
#include "service/remote_desk/session/identity.h"

#include <unistd.h>

#include <chrono>

#include "global/globals.h"

namespace service::remote_desk {

namespace {
// The one read both views are made from.
const std::vector<platform::DisplayInfo>& displays_at_first_use() {
  // Function-local static, so the read happens once (with thread-safe initialisation) and both
  // views come from the same list, even if the displays change later.
  static const std::vector<platform::DisplayInfo> list = read_display_list();
  return list;
}
}  // namespace

const std::vector<Monitor>& MONITORS_INFO() {
  static const std::vector<Monitor> list = monitors_from(displays_at_first_use());
  return list;
}

const std::vector<DisplayRect>& DISPLAY_LAYOUT() {
  static const std::vector<DisplayRect> layout = display_layout_from(displays_at_first_use());
  return layout;
}

// Digits are built by hand because std::to_string has no __int128 overload. The do-while writes
// "0" for zero, so an absent time gives "<pid>-0". For example, pid 42 with nanos 1500 gives
// "42-1500".
std::string make_session_id(long long pid, std::optional<unsigned __int128> nanos) {
  unsigned __int128 n = nanos.value_or(0);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return std::to_string(pid) + "-" + digits;
}

const std::string& PROCESS_SESSION_ID() {
  static const std::string id = [] {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    std::optional<unsigned __int128> nanos;
    // A negative count means the clock reads before the epoch; nanos then stays absent.
    if (since.count() >= 0) {
      auto secs = duration_cast<seconds>(since);
      auto sub = duration_cast<nanoseconds>(since - secs);
      // Whole seconds are scaled in 128 bits and the sub-second rest (under 1e9) is added, so the
      // product cannot overflow.
      nanos = static_cast<unsigned __int128>(secs.count()) * 1000000000u + static_cast<unsigned __int128>(sub.count());
    }
    return make_session_id(static_cast<long long>(::getpid()), nanos);
  }();
  return id;
}

std::optional<ScreenResolution> screen_resolution_of(const std::vector<Monitor>& monitors) {
  // The first primary display wins, else the first listed, else nothing for an empty list.
  for (const auto& m : monitors)
    if (m.is_primary) return ScreenResolution{m.width, m.height};
  if (!monitors.empty()) return ScreenResolution{monitors.front().width, monitors.front().height};
  return std::nullopt;
}

std::optional<ScreenResolution> current_screen_resolution() { return screen_resolution_of(MONITORS_INFO()); }

PeerClient PeerClient::local(std::string addr) {
  PeerClient p;
  p.device_id = global::DEVICE_ID();
  p.addr = std::move(addr);
  p.name = global::HOST_NAME();
  p.os_info = global::OS_INFO();
  p.screen_resolution = current_screen_resolution();
  return p;
}

RdpRequestPairInfo RdpRequestPairInfo::new_(std::vector<Monitor> monitors, std::string os_info, std::string addr,
                                            std::string name, std::optional<std::string> device_id,
                                            std::optional<std::string> session_id, RdpDir dir,
                                            std::optional<std::string> trust_uuid, bool automatic) {
  RdpRequestPairInfo r;
  r.monitors = std::move(monitors);
  r.os_info = std::move(os_info);
  // Taken from this computer's MONITORS_INFO, not from the `monitors` passed in.
  r.screen_resolution = current_screen_resolution();
  r.addr = std::move(addr);
  r.name = std::move(name);
  r.device_id = std::move(device_id);
  r.session_id = std::move(session_id);
  r.dir = dir;
  r.trust_uuid = std::move(trust_uuid);
  r.automatic = automatic;
  return r;
}

RdpRequestPairInfo RdpRequestPairInfo::local(std::string addr, std::string session_id, RdpDir dir,
                                             std::optional<std::string> trust_uuid, bool automatic) {
  return new_(MONITORS_INFO(), global::OS_INFO(), std::move(addr), global::HOST_NAME(), global::DEVICE_ID(),
              std::move(session_id), dir, std::move(trust_uuid), automatic);
}

LocalDeviceInfo get_local_device_info() {
  return LocalDeviceInfo{global::DEVICE_ID(), global::HOST_NAME(), global::OS_INFO(), current_screen_resolution()};
}

sjson::OJson local_device_info_value(const LocalDeviceInfo& info) {
  sjson::OJson o = sjson::OJson::object();
  o["device_id"] = info.device_id;
  o["name"] = info.name;
  o["os_info"] = info.os_info;
  // An absent resolution is written as null, so the key is always present.
  o["screen_resolution"] = info.screen_resolution ? sjson::encode(*info.screen_resolution) : sjson::OJson(nullptr);
  return o;
}

}  // namespace service::remote_desk
