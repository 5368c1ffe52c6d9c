/*
 * Turns local input events from a platform capture source into session actions: input forwarded to
 * the peer, cursor pinning, a crossing to the peer at a screen edge, a give-back test, or a chord
 * or escape that ends the session. run_capture_loop reads one event at a time, builds a
 * CaptureContext from a fresh config snapshot, asks CaptureDecider for a CaptureOutcome and
 * carries it out. CaptureDecider itself keeps only the held modifiers; held keys and buttons,
 * sub-point motion and the escape count live in the ControlPeriod's state, which ends whenever
 * this side stops driving the peer. watch_km_evt starts the loop once, on a detached thread.
 */
#include "service/remote_desk/input/capture.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "lib/runtime.h"
#include "lib/stage_trace.h"
#include "platform/cursor.h"
#include "service/remote_desk/input/handover.h"
#include "service/remote_desk/input/keycodes.h"
#include "service/remote_desk/input/self_injection.h"
#include "service/remote_desk/session/identity.h"
#include "service/remote_desk/session/reset.h"
#include "utils/log.h"

namespace service::remote_desk {

namespace asio = boost::asio;
using utils::LogCategory;
using utils::LogLevel;

namespace {
// How long each read waits for an event, so the loop still rechecks the config and the stop flag
// while input is idle.
constexpr std::chrono::milliseconds kCaptureWait{500};

// Rounds a synthetic delta for the motion-ledger lookup: NaN or infinity gives 0, and values at or
// beyond ±9e18 clamp to the int64 ends instead of overflowing llround.
std::int64_t round_value(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 9.0e18) return INT64_MAX;
  if (v <= -9.0e18) return INT64_MIN;
  return std::llround(v);
}
}  // namespace

bool at_edge(RdpDir dir, PointI c, std::span<const DisplayRect> layout) {
  return crossing_point(dir, c, layout).has_value();
}

std::optional<toc::MouseScroll> scroll_for_button(int button) {
  // Wheel deltas in lines as the wire's model counts them: vertical positive up, horizontal
  // positive left; the wire carries them negated.
  switch (button) {
    case 4:
      return toc::MouseScroll{0, -1};
    case 5:
      return toc::MouseScroll{0, 1};
    case 6:
      return toc::MouseScroll{-1, 0};
    case 7:
      return toc::MouseScroll{1, 0};
    default:
      return std::nullopt;
  }
}

bool CaptureDecider::shift_down() const {
  return held_modifiers_.count(kMacShiftLeft) > 0 || held_modifiers_.count(kMacShiftRight) > 0;
}

// Button events act only while this side controls a peer. A release is forwarded only if its press
// was recorded, so the peer never gets an unmatched release. Wheel buttons send one scroll on
// press and nothing on release. Other buttons are dropped.
CaptureOutcome CaptureDecider::decide(const platform::CaptureEvent& ev, const CaptureContext& ctx,
                                      PeriodState& period) {
  switch (ev.kind) {
    case platform::CaptureEvent::Kind::Motion:
      return motion(ev, ctx, period);
    case platform::CaptureEvent::Kind::Key:
      return key(ev, ctx, period);
    case platform::CaptureEvent::Kind::Button: {
      ForwardedInput& fwd = period.forwarded;
      CaptureOutcome out;
      if (ctx.state != RemoteState::MasterControl || !ctx.has_peer) return out;
      if (ev.button == 1 || ev.button == 3) {
        const MouseAction b = ev.button == 1 ? MouseAction::Left : MouseAction::Right;
        if (ev.press) {
          fwd.record_button(b);
          out.forward.emplace_back(toc::MouseClick{b, InputState::Press});
        } else if (fwd.remove_button(b)) {
          out.forward.emplace_back(toc::MouseClick{b, InputState::Release});
        }
      } else if (ev.press) {
        if (auto s = scroll_for_button(ev.button)) out.forward.emplace_back(*s);
      }
      return out;
    }
  }
  return {};
}

CaptureOutcome CaptureDecider::motion(const platform::CaptureEvent& ev, const CaptureContext& ctx,
                                      PeriodState& period) {
  CaptureOutcome out;
  if (!ctx.has_peer) return out;
  // References into the period, so a leftover fraction carries into the next event and clears when
  // the period ends.
  double& frac_x = period.frac_x;
  double& frac_y = period.frac_y;
  if (ctx.state == RemoteState::MasterControl) {
    // Sub-point deltas add up until they make a whole point.
    const double tx = frac_x + (std::isfinite(ev.dx) ? ev.dx : 0.0);
    const double ty = frac_y + (std::isfinite(ev.dy) ? ev.dy : 0.0);
    // trunc cuts toward zero on both signs: 0.4 + 1.3 = 1.7 sends 1 and keeps 0.7, while -1.7
    // sends -1 and keeps -0.7. A sum of 1e9 or more becomes 1e9 so the cast cannot overflow; that
    // falls into the jump branch below.
    const std::int64_t ix = std::abs(tx) < 1e9 ? static_cast<std::int64_t>(std::trunc(tx)) : 1000000000;
    const std::int64_t iy = std::abs(ty) < 1e9 ? static_cast<std::int64_t>(std::trunc(ty)) : 1000000000;
    if (ix == 0 && iy == 0) {
      frac_x = tx;
      frac_y = ty;
      return out;
    }
    if (std::llabs(ix) < 100 && std::llabs(iy) < 100) {
      out.forward.emplace_back(toc::MouseMove{ix, iy});
      frac_x = tx - static_cast<double>(ix);
      frac_y = ty - static_cast<double>(iy);
    } else {
      frac_x = frac_y = 0;  // a jump (an absolute device) is not forwarded
    }
    // Set after a forwarded move and after a dropped jump, but not when the deltas stayed below a
    // whole point.
    out.pin = true;
    return out;
  }
  // Outside master control, motion is about this side's own cursor: leftover fractions go and any
  // strict lock is released.
  frac_x = frac_y = 0;
  out.release_strict_lock = true;
  const std::optional<PointF> edge = crossing_point(ctx.dir, ctx.cursor, ctx.layout);
  if (ctx.state == RemoteState::SlaveControlled) {
    out.give_back_test = edge.has_value();  // the give-back gate decides
    return out;
  }
  // A motion with no delta, or one the ledger matched to this side's own injection, must not start
  // a crossing even when the cursor sits at the edge.
  if ((ev.dx == 0 && ev.dy == 0) || ctx.own_injection) return out;
  out.cross_at = edge;
  return out;
}

CaptureOutcome CaptureDecider::key(const platform::CaptureEvent& ev, const CaptureContext& ctx, PeriodState& period) {
  ForwardedInput& fwd = period.forwarded;
  CaptureOutcome out;
  KeyState& keys = fwd.keys();
  // Keys with no mapped code are ignored entirely, including in the held-modifier set.
  const auto code = mac_from_x11_keycode(ev.keycode);
  if (!code) return out;
  const bool is_modifier = modifier_bit(*code) != 0;
  // Held modifiers are tracked in every state, so shift_down stays right when control begins while
  // Shift is already down.
  if (is_modifier) {
    if (ev.press) {
      held_modifiers_.insert(*code);
    } else {
      held_modifiers_.erase(*code);
    }
  }
  if (ctx.state != RemoteState::MasterControl || !ctx.has_peer) {
    // The Shift+Escape count starts over whenever this side is not driving a peer.
    period.escape.reset();
    return out;
  }
  using toc::Keyboard;
  const auto mac = types::GlobalPlat::MacOS;
  if (is_modifier) {
    // Each modifier key goes up on its own release, so a peer never keeps one held.
    if (ev.press) {
      // Auto-repeat of a held modifier sends nothing more.
      if (!keys.contains(*code)) {
        keys.record(*code, ctx.now);
        out.forward.emplace_back(Keyboard{InputState::Press, *code, mac});
      }
    } else if (keys.remove(*code)) {
      out.forward.emplace_back(Keyboard{InputState::Release, *code, mac});
    }
    return out;
  }
  // Caps Lock is never forwarded, in either direction.
  if (*code == kMacCapsLock) return out;
  if (!ev.press) {
    if (keys.remove(*code)) out.forward.emplace_back(Keyboard{InputState::Release, *code, mac});
    return out;
  }
  // A chord's keys already went to the peer (Shift, Escape, a modifier held with them): they go up
  // there before the chord acts, and the key that completes it is swallowed.
  out.chord = tap_chord(*code, shift_down(), keys, ctx.now, ctx.chord_keys, ctx.has_peer);
  if (out.chord != ChordAction::None) {
    out.forward = fwd.release_all();
    return out;
  }
  if (*code == kMacEscape && shift_down() && !keys.contains(kMacEscape) && period.escape.on_shift_escape(ctx.now)) {
    out.forward = fwd.release_all();
    out.escape = true;
    return out;
  }
  // A press the key record still counts as fresh is dropped. Any other press is recorded and sent.
  if (keys.is_fresh(*code, ctx.now)) return out;
  keys.record(*code, ctx.now);
  out.forward.emplace_back(Keyboard{InputState::Press, *code, mac});
  return out;
}

void run_capture_loop(platform::CaptureSource& src, const std::atomic<bool>& stop) {
  CaptureDecider decider;
  ControlPeriod period(src);
  while (!stop.load()) {
    auto ev = src.next(kCaptureWait);
    if (ev) lib::trace::stamp(lib::trace::Stage::CaptureRead);
    const RdpConf conf = RDP_CONF().snapshot();
    // The state is derived from the snapshot's active flag and role; each event sees one
    // consistent snapshot.
    const RemoteState state = static_cast<RemoteState>(static_cast<int>(conf.active) + 2 * static_cast<int>(conf.role));
    const bool has_peer = !conf.peer.addr.empty();
    // Control ended since the last look with the period still open (a Release landed while this
    // event was read): the period ends first, with its releases, and this event crosses nothing,
    // as the cursor may still sit at the edge point it was pinned to.
    const bool control_just_ended = period.active() && !(state == RemoteState::MasterControl && has_peer);
    if (control_just_ended) period.end();
    if (ev) {
      CaptureContext ctx;
      ctx.state = state;
      ctx.has_peer = has_peer;
      ctx.dir = conf.dir;
      ctx.layout = DISPLAY_LAYOUT();
      ctx.now = mono_now();
      if (ev->kind == platform::CaptureEvent::Kind::Key) {
        ctx.chord_keys = {disconnect_shortcut_key(), system_lock_shortcut_key()};
      }
      // The cursor position and ledger check are only needed for motion outside master control;
      // that is the only path that tests an edge or a give-back.
      if (ev->kind == platform::CaptureEvent::Kind::Motion && state != RemoteState::MasterControl && has_peer) {
        ctx.cursor = current_cursor_position();
        if (ev->synthetic) {
          const auto a = round_value(ev->dx), b = round_value(ev->dy);
          // A synthetic event whose rounded deltas match a relative or absolute move this side
          // injected consumes that ledger entry, so each injected move is recognized once.
          ctx.own_injection = motion_ledger().consume(kLedgerRelativeMotion, a, b, ctx.now) ||
                              motion_ledger().consume(kLedgerAbsoluteMotion, a, b, ctx.now);
        }
      }
      const CaptureOutcome out = decider.decide(*ev, ctx, period.state());
      // exchange(false) re-associates the cursor only for the event that actually clears the lock.
      if (out.release_strict_lock && STRICT_LOCK_ENGAGED().exchange(false)) {
        if (auto c = platform::cursor()) c->associate(true);
      }
      if (out.cross_at && !control_just_ended) {
        // Grab first, then hand over; a held button (a drag, another client's grab) waits.
        if (!src.buttons_down() && period.begin()) {
          set_lock_anchor(*out.cross_at);
          period.set_init_mark(master_init_slave());
          pin_cursor_while_controlling();
        }
      }
      // Forwarding happens before pinning and before any chord or escape action, so releases reach
      // the peer before the session ends.
      for (const auto& m : out.forward) send_input(m);
      if (out.pin) pin_cursor_while_controlling();
      if (out.give_back_test && should_give_back_control(*out.give_back_test)) slave_give_control_back();
      switch (out.chord) {
        case ChordAction::Disconnect:
          start_end_session_here(LocalEnd::UserDisconnect, "disconnect chord");
          break;
        case ChordAction::Lock:
          trigger_lock_shortcut();
          break;
        case ChordAction::None:
          break;
      }
      if (out.escape) {
        utils::print_log(LogLevel::INFO, LogCategory::Common, "[跨屏] Shift+Escape 连按三次，结束跨屏会话");
        start_end_session_here(LocalEnd::UserDisconnect, "escape disconnect");
      }
    }
    // The control period, with its grab and its record, lives exactly as long as this side drives
    // the peer: whatever ended control, it ends here.
    const RdpConf now_conf = RDP_CONF().snapshot();
    const bool driving = now_conf.active && now_conf.role == RemoteRole::Master && !now_conf.peer.addr.empty();
    if (!driving) period.end();
  }
  // The loop only exits when stop is set; the open period ends here with its releases.
  period.end();
}

void watch_km_evt() {
  static std::once_flag once;
  // call_once gives one capture thread per process, however often this is called.
  std::call_once(once, [] {
    std::thread([] {
      pthread_setname_np(pthread_self(), "rdp-capture");
      auto src = platform::capture_source();
      if (!src || !src->start()) {
        utils::print_log(LogLevel::ERROR, LogCategory::Common, "Failed to install CGEventTap");
        return;
      }
      // Lets other code cut short a src->next wait so the loop rechecks state at once.
      set_capture_wake([src] { src->wake(); });
      // The flag never becomes true, so the loop runs for the life of the process.
      static const std::atomic<bool> never{false};
      run_capture_loop(*src, never);
    }).detach();
  });
}

}  // namespace service::remote_desk
