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

// Emits "notify" to every web view through the application handle; dropped while it is unset.
void notify(NotifyEvent event);

template <class T>
void notify_of(NotifyEventType type, const T& data) {
  notify(NotifyEvent{type, sjson::encode(data)});
}

}  // namespace types

SJSON_ENUM(types::NotifyEventType, LanDeviceDiscover, WindowActive, InstalledAppUpdate, RDP, FileTransfer,
           NetworkChanged, AppFound, ScanComplete)
