#pragma once
// The one event the back end sends to its interface: "notify" with a NotifyEvent payload.
#include <string>

#include "utils/sjson.h"

namespace types {

enum class NotifyEventType {
  LanDeviceDiscover,
  WindowActive,
  InstalledAppUpdate,
  RDP,
  FileTransfer,
  NetworkChanged,
  AppFound,
  ScanComplete,
};

struct NotifyEvent {
  NotifyEventType evt_type = NotifyEventType::WindowActive;
  sjson::OJson evt_data;  // already in the JSON form of its own type
};

inline constexpr const char* kNotifyEventName = "notify";

// {"evt_type": name, "evt_data": data}, compact.
std::string notify_payload_text(const NotifyEvent& event);

// Sending one is platform::notify (platform/notify.h): it goes through the application handle.

}  // namespace types

SJSON_ENUM(types::NotifyEventType, LanDeviceDiscover, WindowActive, InstalledAppUpdate, RDP, FileTransfer,
           NetworkChanged, AppFound, ScanComplete)
