#pragma once
// Screen values that both the command table and the session code read: the edge beyond which the
// peer's screen lies and a screen's size in pixels. Their written forms are the session protocol's.
#include <cstdint>

#include "utils/sjson.h"

namespace types {

// The edge of this screen beyond which the peer's screen lies.
enum class RdpDir { Left = 0, Right = 1, Top = 2, Bottom = 3, Off = 4 };

// Left<->Right, Top<->Bottom, Off stays Off.
RdpDir opposite(RdpDir dir);
const char* dir_name(RdpDir dir);

struct ScreenResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const ScreenResolution&) const = default;
};

}  // namespace types

// A refused edge name quotes the type as the session code always named it.
SJSON_ENUM_NAMED(types::RdpDir, "service::remote_desk::RdpDir", Left, Right, Top, Bottom, Off)
SJSON_RECORD(types::ScreenResolution, width, height)
