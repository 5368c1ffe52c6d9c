#pragma once
// The system cursor: its global position, warping it, and associating mouse motion with it. The
// system implementation lives in src/platform/linux and is installed by the shell at start; tests
// install a fake.
#include <memory>
#include <optional>
#include <utility>

#include "platform/service_slot.h"

namespace platform {

class Cursor {
 public:
  virtual ~Cursor() = default;
  // Global position in points, origin at the top-left of the main display; nullopt when unknown.
  virtual std::optional<std::pair<double, double>> position() = 0;
  virtual void warp(double x, double y) = 0;
  // false: mouse motion no longer moves the cursor (deltas keep arriving); true: normal again.
  virtual void associate(bool associated) = 0;
};

// The installed implementation; null before one is installed (position unknown, moves ignored).
inline std::shared_ptr<Cursor> cursor() { return ServiceSlot<Cursor>::get(); }
inline void set_cursor(std::shared_ptr<Cursor> c) { ServiceSlot<Cursor>::set(std::move(c)); }

// The X11 implementation (linked from src/platform/linux only).
std::shared_ptr<Cursor> make_system_cursor();

}  // namespace platform
