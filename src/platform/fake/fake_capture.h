#pragma once
// A scripted capture source: the test pushes events; grabs succeed unless told otherwise and are
// recorded.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/input_capture.h"

namespace platform::fake {

class FakeCaptureSource : public CaptureSource {
 public:
  bool start() override { return startable; }
  std::optional<CaptureEvent> next(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(m_);
    entered_after_wake_ = taken_wake_;
    cv_.notify_all();
    cv_.wait_for(lk, timeout, [&] { return !events_.empty() || woken_; });
    woken_ = false;
    taken_wake_ = wake_seq_;  // whatever was asked before this return is looked at after it
    ++polls_;
    cv_.notify_all();
    if (events_.empty()) return std::nullopt;
    CaptureEvent e = events_.front();
    events_.pop_front();
    return e;
  }
  void wake() override {
    std::lock_guard lk(m_);
    woken_ = true;
    cv_.notify_all();
  }
  bool grab() override {
    std::lock_guard lk(m_);
    grab_calls_.push_back(true);
    if (!grab_succeeds) return false;
    grabbed_ = true;
    return true;
  }
  void ungrab() override {
    std::lock_guard lk(m_);
    grab_calls_.push_back(false);
    grabbed_ = false;
  }
  bool buttons_down() override { return buttons_held; }

  void push(CaptureEvent e) {
    std::lock_guard lk(m_);
    events_.push_back(e);
    cv_.notify_all();
  }
  bool grabbed() {
    std::lock_guard lk(m_);
    return grabbed_;
  }
  // Waits until the capture thread has asked for events `n` more times.
  bool wait_polls(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(m_);
    const long target = polls_ + n;
    return cv_.wait_for(lk, limit, [&] { return polls_ >= target; });
  }

  // Waits until the capture thread has taken every pushed event, been woken, and come back for the
  // next event after that wake: everything pushed has been handled, and the loop has looked at the
  // control after whatever the caller changed before calling.
  bool wait_handled(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, limit, [&] { return events_.empty(); })) return false;
    const long wake = ++wake_seq_;
    woken_ = true;
    cv_.notify_all();
    return cv_.wait_for(lk, limit, [&] { return entered_after_wake_ >= wake; });
  }

  bool startable = true;
  bool grab_succeeds = true;
  bool buttons_held = false;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<CaptureEvent> events_;
  bool woken_ = false;
  bool grabbed_ = false;
  long polls_ = 0;
  // wait_handled's wakes: asked, taken by a return of next(), and the last one taken when the loop
  // came back into next() (so the loop's whole turn after it is over).
  long wake_seq_ = 0;
  long taken_wake_ = 0;
  long entered_after_wake_ = 0;
  std::vector<bool> grab_calls_;
};

}  // namespace platform::fake
