/*
 * Maps an edge to the edge facing it, and names an edge by its JSON enum name.
 */
#include "types/screen.h"

namespace types {

RdpDir opposite(RdpDir dir) {
  switch (dir) {
    case RdpDir::Left:
      return RdpDir::Right;
    case RdpDir::Right:
      return RdpDir::Left;
    case RdpDir::Top:
      return RdpDir::Bottom;
    case RdpDir::Bottom:
      return RdpDir::Top;
    case RdpDir::Off:
      // Off falls through to Off, as does any value outside the enum.
      break;
  }
  return RdpDir::Off;
}

const char* dir_name(RdpDir dir) { return sjson::enum_name(dir); }

}  // namespace types
