#pragma once
// One period of this computer driving the peer, from the crossing to the end of control, and
// what the period holds: the pointer and keyboard grab, the record of what was forwarded to the
// peer as pressed and not yet released there, and everything else the capture decision keeps for
// the period (the Shift+Escape count, the sub-point motion). All of it starts fresh at each
// crossing and goes at each end. Control ends in many places (the peer's Release
// or its own crossing in, a disconnect by either side or by a chord, the watchdog, a reset, a full
// input queue); each of them leaves this side no longer driving the peer, which the capture
// thread notices at its next look (each of them wakes it), and that one look ends the period with
// everything it holds. The capture thread alone uses these.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/input_capture.h"
#include "service/remote_desk/input/chords.h"
#include "service/remote_desk/input/input_msg.h"

namespace service::remote_desk {

// What this side forwarded as pressed and has not released on the peer: keys with the instant of
// their press (the chords and the repeat rule read it) and the left and right buttons.
class ForwardedInput {
 public:
  KeyState& keys() { return keys_; }
  const KeyState& keys() const { return keys_; }
  void record_button(MouseAction b);
  // True when the button was held (and is now forgotten).
  bool remove_button(MouseAction b);
  bool empty() const;
  // The release of everything held, buttons first, then keys, modifiers last; nothing is held after.
  std::vector<RdpTocType> release_all();

 private:
  KeyState keys_;
  bool left_ = false, right_ = false;
};

// What the capture decision keeps for one period.
struct PeriodState {
  ForwardedInput forwarded;
  EscapeCounter escape;
  double frac_x = 0, frac_y = 0;  // motion below a whole point, not yet forwarded
};

class ControlPeriod {
 public:
  explicit ControlPeriod(platform::CaptureSource& src) : src_(src) {}
  ControlPeriod(const ControlPeriod&) = delete;
  ControlPeriod& operator=(const ControlPeriod&) = delete;

  // The crossing: a period still open ends first (with its releases), then the grab is taken and
  // the state starts fresh. False (no period) when the grab cannot be taken.
  bool begin();
  // The input sender's mark of this period's Init (master_init_slave's answer): when that Init is
  // dropped, what was held behind it is dropped, and the period forgets it too.
  void set_init_mark(std::uint64_t mark) { init_mark_ = mark; }
  bool active() const { return active_; }
  PeriodState& state() { return state_; }
  ForwardedInput& forwarded() { return state_.forwarded; }
  // The end of control: the grab goes, and while the session lasts what was forwarded and not
  // released goes up on the peer (send_input, behind whatever is queued), unless the period's Init
  // was dropped (the peer saw none of it); the state is emptied either way. Nothing to do outside
  // a period with an empty record.
  void end();

 private:
  platform::CaptureSource& src_;
  bool active_ = false;
  std::uint64_t init_mark_ = 0;
  PeriodState state_;
};

// This side holds the pointer and keyboard grab while it controls the peer. Other services (the
// mouse-button blocker) stand aside while it is true.
bool controls_peer_with_grab();

// Tests only: runs in ControlPeriod::end after the grab went and before the releases are queued;
// null removes it.
void set_control_period_releasing_hook_for_tests(std::function<void()> hook);

}  // namespace service::remote_desk
