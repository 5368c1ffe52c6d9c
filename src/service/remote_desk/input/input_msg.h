#pragma once
// The payload of RequestToC: hand-over of the pointer and the forwarded input itself.
//
// Written form: an object with one key, the variant's name, holding an array of its elements,
// e.g. {"Init":[0.0,0.4375]}, {"MouseMove":[-3,12]}, {"Keyboard":["Release",56,"MacOS"]}.
// Ratios are written in the shortest form that reads back as the same 32-bit float; a ratio that
// is not finite is written as null.
#include <cstdint>
#include <variant>

#include "types/ws_event.h"
#include "utils/sjson.h"

namespace service::remote_desk {

enum class MouseAction { Left, Right };
enum class InputState { Press, Release };

namespace toc {
// The sender's pointer crossed its edge at these ratios; the receiver takes the pointer.
struct Init {
  float x = 0;
  float y = 0;
  bool operator==(const Init&) const = default;
};
// Control goes back to the receiver; the pointer left the sender at these ratios.
struct Release {
  float x = 0;
  float y = 0;
  bool operator==(const Release&) const = default;
};
struct MouseMove {
  std::int64_t dx = 0;
  std::int64_t dy = 0;
  bool operator==(const MouseMove&) const = default;
};
struct MouseClick {
  MouseAction button = MouseAction::Left;
  InputState state = InputState::Press;
  bool operator==(const MouseClick&) const = default;
};
// Lines, horizontal then vertical.
struct MouseScroll {
  std::int32_t h = 0;
  std::int32_t v = 0;
  bool operator==(const MouseScroll&) const = default;
};
// A key code of the named platform (macOS virtual key code for MacOS, virtual-key for Windows).
struct Keyboard {
  InputState state = InputState::Press;
  std::int64_t key = 0;
  types::GlobalPlat platform = types::GlobalPlat::MacOS;
  bool operator==(const Keyboard&) const = default;
};
}  // namespace toc

using RdpTocType =
    std::variant<toc::Init, toc::Release, toc::MouseMove, toc::MouseClick, toc::MouseScroll, toc::Keyboard>;

// The variant's name ("Init", "MouseMove", ...).
const char* toc_name(const RdpTocType& v);

// A JSON number for a 32-bit float ratio (null when not finite).
sjson::OJson f32_json(float v);
// Reads a ratio: any JSON number, out-of-range magnitudes become infinities. Throws sjson::Error.
float f32_from_json(const sjson::OJson& v);

}  // namespace service::remote_desk

SJSON_ENUM(service::remote_desk::MouseAction, Left, Right)
SJSON_ENUM(service::remote_desk::InputState, Press, Release)

template <>
struct sjson::Codec<service::remote_desk::RdpTocType> {
  static ::sjson::OJson encode(const service::remote_desk::RdpTocType& v);
  static service::remote_desk::RdpTocType decode(const ::sjson::OJson& raw);
};
