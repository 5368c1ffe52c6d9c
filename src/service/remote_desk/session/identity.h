#pragma once
// How this computer describes itself to a peer: the display list (and where its displays stand,
// which the peer is not told), the run identifier, and the answer of `get_local_device_info`.
#include <optional>
#include <string>
#include <vector>

#include "service/remote_desk/session/geometry.h"
#include "service/remote_desk/session/protocol.h"

namespace service::remote_desk {

// This computer's displays, read once on first use (read_display_list) and fixed for the run: as
// the peer is told them (MONITORS_INFO) and where each stands on the desktop (DISPLAY_LAYOUT, in
// the same order), which the edge tests and the hand-over ratios use.
const std::vector<Monitor>& MONITORS_INFO();
const std::vector<DisplayRect>& DISPLAY_LAYOUT();
// This computer's screen: the first primary display of MONITORS_INFO, else the first display,
// else absent.
std::optional<ScreenResolution> current_screen_resolution();
// "<pid>-<nanoseconds since the Unix epoch at first use>", fixed for the run.
const std::string& PROCESS_SESSION_ID();

// The rules behind them, on a given list.
std::optional<ScreenResolution> screen_resolution_of(const std::vector<Monitor>& monitors);
std::string make_session_id(long long pid, std::optional<unsigned __int128> nanos_since_epoch);

struct LocalDeviceInfo {
  std::string device_id;
  std::string name;
  std::string os_info;
  std::optional<ScreenResolution> screen_resolution;  // written as null when absent
};

LocalDeviceInfo get_local_device_info();
// {"device_id":..,"name":..,"os_info":..,"screen_resolution":{..} or null}
sjson::OJson local_device_info_value(const LocalDeviceInfo& info);

}  // namespace service::remote_desk
