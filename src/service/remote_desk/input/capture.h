#pragma once
// Edge capture: the per-event decision of the capture thread (crossing the chosen edge, forwarding
// and pinning while this computer drives the peer, giving control back when the peer's pointer
// returns to the edge) and the thread itself over the platform's capture source.
//
// X11 has no per-event swallowing: while this side controls the peer the capture thread holds an
// active pointer and keyboard grab, so nothing reaches local applications; raw events keep
// arriving through the grab. The grab is taken before control is handed over and released as soon
// as this side no longer drives the peer.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "platform/input_capture.h"
#include "service/remote_desk/input/chords.h"
#include "service/remote_desk/input/control_period.h"
#include "service/remote_desk/input/input_msg.h"
#include "service/remote_desk/session/geometry.h"
#include "service/remote_desk/session/state.h"

namespace service::remote_desk {

// What the decision reads, copied out by the capture thread for each event.
struct CaptureContext {
  RemoteState state = RemoteState::MasterIdle;
  bool has_peer = false;
  RdpDir dir = RdpDir::Left;
  std::span<const DisplayRect> layout;  // where this computer's displays stand (DISPLAY_LAYOUT)
  PointI cursor{};                      // read only for motion outside MasterControl
  bool own_injection = false;           // the event is one this process injected
  MonoInstant now{};
  ChordKeys chord_keys;
};

// What the capture thread does about one event.
struct CaptureOutcome {
  std::vector<RdpTocType> forward;        // to the peer through send_input, in order (before any chord acts)
  bool pin = false;                       // lock_cursor_to_boundary
  std::optional<PointF> cross_at;         // grab, anchor there, master_init_slave
  std::optional<bool> give_back_test;     // SlaveControlled: the edge flag for the give-back gate
  bool release_strict_lock = false;       // associate again, STRICT_LOCK_ENGAGED false
  ChordAction chord = ChordAction::None;  // `forward` then releases what the period had forwarded
  bool escape = false;                    // Shift+Escape three times: end the session (the same)
};

// The edge flag: the cursor at the chosen edge, where the screens end (crossing_point).
bool at_edge(RdpDir dir, PointI cursor, std::span<const DisplayRect> layout);

// The wire's scroll for an X-style wheel button (4 up, 5 down, 6 left, 7 right): MouseScroll with
// the negated wheel deltas; none for other buttons.
std::optional<toc::MouseScroll> scroll_for_button(int button);

// The decision, with the one state it keeps between events: the modifiers held (the keyboard's,
// whatever the period). What it keeps for a control period (the record of what it forwarded, the
// escape count, the sub-point motion) is the period's, passed in: forwarding writes the record,
// the chords read it. A release goes to the peer only for what the record holds: a key pressed
// before the crossing, or one already released by a chord, sends none.
class CaptureDecider {
 public:
  CaptureOutcome decide(const platform::CaptureEvent& ev, const CaptureContext& ctx, PeriodState& period);
  // Shift held (either key), as the chords read it.
  bool shift_down() const;

 private:
  CaptureOutcome motion(const platform::CaptureEvent& ev, const CaptureContext& ctx, PeriodState& period);
  CaptureOutcome key(const platform::CaptureEvent& ev, const CaptureContext& ctx, PeriodState& period);
  std::set<std::uint16_t> held_modifiers_;
};

// watch_km_evt: starts the capture thread (once) with the installed capture source.
void watch_km_evt();

// The capture loop over a source, until `stop` is set (tests run it on their own thread).
void run_capture_loop(platform::CaptureSource& src, const std::atomic<bool>& stop);

}  // namespace service::remote_desk
