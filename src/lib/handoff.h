#pragma once
// A bounded hand-over from producer threads to one consumer task that never loses a value: a
// producer waits for room (at most a given time per call), the consumer takes without waiting and
// awaits a doorbell when nothing is there. It holds at most `capacity` values and, together, at most
// `max_weight` of their weights, or one value whatever it weighs. Closing ends it: pushes fail from
// then on, the consumer takes what is left.
//
// The doorbell carries notices only (a later one replaces an earlier): the consumer takes the
// notices waiting, then tries to take a value, and awaits the doorbell only when there was none.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/broadcast.h"

namespace lib {

template <class T>
class Handoff {
 public:
  Handoff(std::size_t capacity, std::size_t max_weight) : capacity_(capacity), max_weight_(max_weight) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Hands `value` over once there is room for it, waiting at most `within`; false (the value left
  // with the caller) when there was none by then or the hand-over is closed.
  bool push_within(T& value, std::size_t weight, std::chrono::milliseconds within) {
    {
      std::unique_lock lk(m_);
      const bool room = not_full_.wait_for(lk, within, [&] {
        return closed_ || items_.empty() || (items_.size() < capacity_ && weight_ + weight <= max_weight_);
      });
      if (!room || closed_) return false;
      items_.emplace_back(std::move(value), weight);
      weight_ += weight;
    }
    bell_.send(1);
    return true;
  }

  // The oldest value handed over and not taken yet.
  std::optional<T> try_take() {
    std::optional<T> out;
    {
      std::lock_guard lk(m_);
      if (items_.empty()) return out;
      out = std::move(items_.front().first);
      weight_ -= items_.front().second;
      items_.pop_front();
    }
    not_full_.notify_all();
    return out;
  }

  // The consumer's doorbell: a notice after every hand-over made while it is subscribed.
  BroadcastReceiver<char> doorbell() const { return bell_.subscribe(); }

  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    not_full_.notify_all();
    bell_.send(1);
  }
  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  // Closed, and nothing is left to take.
  bool finished() const {
    std::lock_guard lk(m_);
    return closed_ && items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lk(m_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  const std::size_t max_weight_;
  mutable std::mutex m_;
  std::condition_variable not_full_;
  std::deque<std::pair<T, std::size_t>> items_;
  std::size_t weight_ = 0;
  bool closed_ = false;
  BroadcastSender<char> bell_{1};
};

}  // namespace lib
