#pragma once
// This computer's displays, as the system lists them: each one's size and where it stands on the
// desktop (stacked or offset displays do not make a row). The system implementation (XRandR) lives in
// src/platform/linux and is installed by the shell at start; tests install a fake.
#include <memory>
#include <optional>
#include <vector>

#include "platform/service_slot.h"

namespace platform {

struct DisplayInfo {
  double width = 0;  // bounds in points
  double height = 0;
  bool is_main = false;
  double x = 0;  // top-left corner on the desktop, in the cursor's coordinates
  double y = 0;
};

class Displays {
 public:
  virtual ~Displays() = default;
  // Active displays in the system's order; nullopt when the list cannot be read.
  virtual std::optional<std::vector<DisplayInfo>> list() = 0;
};

// The installed implementation; null before one is installed (then no display list can be read).
inline std::shared_ptr<Displays> displays() { return ServiceSlot<Displays>::get(); }
inline void set_displays(std::shared_ptr<Displays> d) { ServiceSlot<Displays>::set(std::move(d)); }

// The XRandR implementation (linked from src/platform/linux only).
std::shared_ptr<Displays> make_system_displays();

}  // namespace platform
