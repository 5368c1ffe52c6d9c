#pragma once
// The system side of the mouse-button default blocker: a synchronous passive grab of chosen
// buttons on the root window, so each press of one of them waits (the pointer frozen) until the
// blocker decides to drop it or to replay it to where it was going. A dropped press keeps the grab
// until every button is up, so its release is dropped too; a replayed press releases the grab, so
// its release goes where the press went. The X11 form lives in src/platform/linux/system; it answers
// presses on a thread of its own with its own display connection, and asks `buttons` and
// `stand_aside` on a second thread, so a hook that waits (a lock, a disk) never holds a click.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/service_slot.h"

namespace platform {

struct ButtonBlockHooks {
  // The X buttons to grab now (asked again every `refresh`); empty: grab nothing. May wait: it is
  // asked on the refresh thread, and the grabs follow its answer once it comes.
  std::function<std::vector<unsigned>()> buttons;
  // True while the blocker must hold no grab at all (another grab owns the pointer). Asked with
  // `buttons`, on the refresh thread.
  std::function<bool()> stand_aside;
  // A grabbed press: true drops it (and later its release). Asked on the thread that answers
  // presses: must answer within a short bound and never wait on a lock a slow holder keeps or on a
  // disk, as the pointer is frozen until it does.
  std::function<bool(unsigned button)> press;
  std::chrono::milliseconds refresh{500};
};

class ButtonBlocker {
 public:
  virtual ~ButtonBlocker() = default;
  // Starts the blocker thread; false when it cannot (no display). A grab the server refuses
  // (another client holds it) is logged once and that button stays unblocked.
  virtual bool start(ButtonBlockHooks hooks) = 0;
  // Stops the threads, releasing the grabs (answering a pending press first), then waits for a
  // refresh in progress to end.
  virtual void stop() = 0;
};

inline std::shared_ptr<ButtonBlocker> button_blocker() { return ServiceSlot<ButtonBlocker>::get(); }
inline void set_button_blocker(std::shared_ptr<ButtonBlocker> b) { ServiceSlot<ButtonBlocker>::set(std::move(b)); }

// The X11 form (linked from the system platform library only).
std::shared_ptr<ButtonBlocker> make_x11_button_blocker();

// What the blocker did with each held button, so a release always gets what its press got: no
// button is left pressed for the program that saw only its press, none released that never saw it.
class ButtonBlockTracker {
 public:
  void on_press(unsigned button, bool dropped) { held_[button] = dropped; }
  // True when the release is to be dropped: exactly when its press was. A release without a
  // recorded press passes. Forgets the press.
  bool on_release(unsigned button) {
    auto it = held_.find(button);
    if (it == held_.end()) return false;
    const bool dropped = it->second;
    held_.erase(it);
    return dropped;
  }
  // True while a dropped press is held: the blocker's grab is active and takes every button event.
  bool any_dropped_held() const {
    for (const auto& [b, dropped] : held_)
      if (dropped) return true;
    return false;
  }
  void clear() { held_.clear(); }

 private:
  std::map<unsigned, bool> held_;
};

}  // namespace platform
