/*
 * Scripted key-hook source: a test pushes HookEvents from any thread, and next() hands them out in
 * push order, waiting up to its timeout.
 */
#pragma once
// A scripted key-hook source: the test pushes events.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/key_hook.h"

namespace platform::fake {

class FakeKeyHookSource : public KeyHookSource {
 public:
  bool start() override { return startable; }
  std::optional<HookEvent> next(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, timeout, [&] { return !events_.empty(); });
    // The wait can end by time-out with the queue still empty; that case gives nullopt.
    if (events_.empty()) return std::nullopt;
    HookEvent e = events_.front();
    events_.pop_front();
    return e;
  }
  void push(HookEvent e) {
    std::lock_guard lk(m_);
    events_.push_back(e);
    cv_.notify_all();
  }
  bool startable = true;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<HookEvent> events_;
};

}  // namespace platform::fake
