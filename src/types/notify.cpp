#include "types/notify.h"

#include "global/globals.h"
#include "platform/app_handle.h"

namespace types {

std::string notify_payload_text(const NotifyEvent& event) {
  sjson::OJson o = sjson::OJson::object();
  o["evt_type"] = sjson::encode(event.evt_type);
  o["evt_data"] = event.evt_data;
  return sjson::dump(o);
}

void notify(NotifyEvent event) {
  auto handle = global::GLOBAL_APP_HANDLE();
  if (!handle) return;
  try {
    handle->emit(kNotifyEventName, notify_payload_text(event));
  } catch (const std::exception&) {
    // an emission failure must not end the calling task
  }
}

}  // namespace types
