/*
 * Every member takes the one mutex, so a test thread can read the recorded warps and associations
 * while the code under test calls the Cursor interface from another thread.
 */
#pragma once
// A cursor that records warps and association changes; its position is set by the test and
// follows warps.
#include <mutex>
#include <utility>
#include <vector>

#include "platform/cursor.h"

namespace platform::fake {

class FakeCursor : public Cursor {
 public:
  std::optional<std::pair<double, double>> position() override {
    std::lock_guard lk(m_);
    return pos_;
  }
  void warp(double x, double y) override {
    std::lock_guard lk(m_);
    warps_.emplace_back(x, y);
    pos_ = std::pair{x, y};
  }
  // Only recorded: association has no effect on position().
  void associate(bool associated) override {
    std::lock_guard lk(m_);
    associations_.push_back(associated);
  }

  void set_position(std::optional<std::pair<double, double>> p) {
    std::lock_guard lk(m_);
    pos_ = p;
  }
  std::vector<std::pair<double, double>> warps() {
    std::lock_guard lk(m_);
    return warps_;
  }
  std::vector<bool> associations() {
    std::lock_guard lk(m_);
    return associations_;
  }
  // Forgets the recorded calls but keeps the position, so position() still answers the last warp
  // or set value.
  void clear() {
    std::lock_guard lk(m_);
    warps_.clear();
    associations_.clear();
  }

 private:
  std::mutex m_;
  std::optional<std::pair<double, double>> pos_;
  std::vector<std::pair<double, double>> warps_;
  std::vector<bool> associations_;
};

}  // namespace platform::fake
