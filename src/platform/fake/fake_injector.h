#pragma once
// An input injector that records what it was asked to post, one text per call:
// "rel 10 0", "abs 40 540", "warp 40 300", "button L down", "wheel 3 0", "key 38 down".
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/input_injector.h"

namespace platform::fake {

class RecordingInjector : public InputInjector {
 public:
  bool open() override { return openable; }
  void move_relative(int dx, int dy) override { add("rel " + std::to_string(dx) + " " + std::to_string(dy)); }
  void move_to(int x, int y) override { add("abs " + std::to_string(x) + " " + std::to_string(y)); }
  void warp(int x, int y) override { add("warp " + std::to_string(x) + " " + std::to_string(y)); }
  void button(PointerButton b, bool down) override {
    add(std::string("button ") + (b == PointerButton::Left ? "L" : "R") + (down ? " down" : " up"));
  }
  void wheel(int v, int h) override { add("wheel " + std::to_string(v) + " " + std::to_string(h)); }
  void key(std::uint32_t keycode, bool down) override {
    add("key " + std::to_string(keycode) + (down ? " down" : " up"));
  }
  void flush() override {
    std::lock_guard lk(m_);
    ++flushes_;
    cv_.notify_all();
  }

  std::vector<std::string> calls() {
    std::lock_guard lk(m_);
    return calls_;
  }
  void clear() {
    std::lock_guard lk(m_);
    calls_.clear();
  }
  // Waits until `n` calls were recorded.
  bool wait_calls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return calls_.size() >= n; });
  }
  // Waits until the injector was flushed `n` times in all.
  bool wait_flushes(long n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return flushes_ >= n; });
  }

  bool openable = true;

 private:
  void add(std::string s) {
    std::lock_guard lk(m_);
    calls_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  long flushes_ = 0;
};

}  // namespace platform::fake
