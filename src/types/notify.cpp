#include "types/notify.h"

namespace types {

// Builds the payload object, with evt_type as the encoded enum name and evt_data unchanged, and
// dumps it.
std::string notify_payload_text(const NotifyEvent& event) {
  sjson::OJson o = sjson::OJson::object();
  o["evt_type"] = sjson::encode(event.evt_type);
  o["evt_data"] = event.evt_data;
  return sjson::dump(o);
}

}  // namespace types
