#pragma once
// Whether this program can capture and inject keyboard and mouse input here (on Linux: the X
// server offers XInput2 and XTest). The entry point installs the system form at start; code
// outside src/platform asks through input_access_available() and never includes an X11 header.
#include <exception>
#include <memory>
#include <utility>

#include "platform/service_slot.h"

namespace platform {

class InputAccess {
 public:
  virtual ~InputAccess() = default;
  // May block briefly (it may open a display connection). Safe from any thread.
  virtual bool available() = 0;
};

// The installed implementation; null before one is installed.
inline std::shared_ptr<InputAccess> input_access() { return ServiceSlot<InputAccess>::get(); }
inline void set_input_access(std::shared_ptr<InputAccess> a) { ServiceSlot<InputAccess>::set(std::move(a)); }

// The installed probe's answer; false while none is installed or when it throws.
inline bool input_access_available() {
  auto a = input_access();
  if (!a) return false;
  try {
    return a->available();
  } catch (const std::exception&) {
    return false;  // a probe that cannot tell means no access
  }
}

// The X11 implementation (linked from src/platform/linux only).
std::shared_ptr<InputAccess> make_system_input_access();

}  // namespace platform
