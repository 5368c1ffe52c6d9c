#pragma once
// A bounded multi-producer queue for a consumer thread: producers either try (never wait) or wait
// for room; the consumer waits for the next value or takes what is already there. Closing wakes
// everybody: pushes fail from then on, pops drain what is left and then report the end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace lib {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  bool try_push(T v) {
    std::lock_guard lk(m_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // Waits for room; false when the queue is (or becomes) closed.
  bool push(T v) {
    std::unique_lock lk(m_);
    not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // Waits for a value; nullopt once closed and drained.
  std::optional<T> pop() {
    std::unique_lock lk(m_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return take_locked();
  }
  // Waits at most `timeout`; nullopt on time-out or once closed and drained.
  std::optional<T> pop_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    not_empty_.wait_for(lk, timeout, [&] { return closed_ || !items_.empty(); });
    return take_locked();
  }
  std::optional<T> try_pop() {
    std::lock_guard lk(m_);
    return take_locked();
  }
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(m_);
    return items_.size();
  }

 private:
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }
  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace lib
