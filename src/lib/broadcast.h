#pragma once
// A multi-producer, multi-consumer broadcast channel with a bounded ring of recent values.
//
// Every receiver sees every value sent after it subscribed, in send order. The ring keeps the most
// recent `capacity` values (capacity rounded up to a power of two); a receiver that falls further
// behind is told how many values it missed and continues from the oldest value still kept. A
// channel may also be given a weight budget: values are sent with a weight (e.g. the bytes they
// hold), and while the values kept weigh more than the budget the oldest are dropped (the newest
// is always kept), so a few heavy values cannot hold a ring's worth of memory. Sending never waits. Receivers wait
// either in a coroutine (`async_recv`) or on a thread (`recv_for`).
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lib {

enum class RecvStatus {
  Value,   // `value` holds the next value
  Lagged,  // the receiver fell behind; `missed` values were dropped for it
  Closed,  // the channel is closed and every value was received
  Empty,   // nothing to receive yet (try_recv and time-outs only)
};

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;
  std::uint64_t missed = 0;

  bool has_value() const { return status == RecvStatus::Value; }
  bool lagged() const { return status == RecvStatus::Lagged; }
  bool closed() const { return status == RecvStatus::Closed; }
};

namespace detail {

inline std::size_t round_up_pow2(std::size_t n) {
  std::size_t c = 1;
  while (c < n) c <<= 1;
  return c;
}

template <class T>
struct BroadcastShared : std::enable_shared_from_this<BroadcastShared<T>> {
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    boost::asio::any_io_executor executor;  // where the handler resumes
  };

  BroadcastShared(std::size_t cap, std::size_t budget)
      : capacity(round_up_pow2(cap == 0 ? 1 : cap)), max_weight(budget), slots(capacity), weights(capacity, 0) {}

  const std::size_t capacity;
  const std::size_t max_weight;  // 0: no budget
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::optional<T>> slots;
  std::vector<std::size_t> weights;  // of the value in each slot
  std::size_t kept_weight = 0;       // of the values kept
  std::uint64_t tail = 0;            // position of the next value to be written
  std::uint64_t head = 0;            // values before it were dropped for the budget

  // Called with `m` held: the position of the oldest value kept.
  std::uint64_t oldest() const { return std::max(head, tail > capacity ? tail - capacity : 0); }

  // Called with `m` held: writes `value` at the tail, then drops the oldest while over the budget.
  void place(T&& value, std::size_t weight) {
    const std::size_t i = tail & (capacity - 1);
    kept_weight -= weights[i];  // the ring overwrites it (a dropped or empty slot weighs nothing)
    slots[i] = std::move(value);
    weights[i] = weight;
    kept_weight += weight;
    ++tail;
    if (max_weight == 0) return;
    while (kept_weight > max_weight && oldest() + 1 < tail) {
      const std::size_t j = oldest() & (capacity - 1);
      slots[j].reset();
      kept_weight -= weights[j];
      weights[j] = 0;
      head = oldest() + 1;
    }
  }
  std::size_t receivers = 0;
  bool closed = false;
  std::uint64_t next_waiter_id = 1;
  std::list<Waiter> waiters;

  // Called with `m` held: takes every waiting coroutine so the caller can wake them unlocked.
  std::list<Waiter> take_waiters() { return std::exchange(waiters, {}); }

  static void wake(std::list<Waiter> ws, boost::system::error_code ec = {}) {
    for (auto& w : ws) {
      boost::asio::post(w.executor, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
    }
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity, std::size_t weight_budget = 0)
      : shared_(std::make_shared<detail::BroadcastShared<T>>(capacity, weight_budget)) {}

  // Publishes a value; returns how many receivers were subscribed (0: the value was discarded).
  // `weight` counts against the channel's weight budget, if it has one.
  std::size_t send(T value, std::size_t weight = 0) const {
    auto& s = *shared_;
    std::list<typename detail::BroadcastShared<T>::Waiter> ws;
    std::size_t n;
    {
      std::lock_guard lk(s.m);
      if (s.closed) return 0;
      n = s.receivers;
      if (n == 0) return 0;
      s.place(std::move(value), weight);
      ws = s.take_waiters();
    }
    s.cv.notify_all();
    detail::BroadcastShared<T>::wake(std::move(ws));
    return n;
  }

  // Publishes several values in order under one lock, waking each waiting receiver once for all
  // of them; `values` is left empty. `weights`, when given, holds each value's weight, in the same
  // order (none given: each weighs nothing). Returns the receiver count, like send.
  std::size_t send_all(std::vector<T>& values, const std::vector<std::size_t>* weights = nullptr) const {
    auto& s = *shared_;
    std::list<typename detail::BroadcastShared<T>::Waiter> ws;
    std::size_t n;
    {
      std::lock_guard lk(s.m);
      if (s.closed || s.receivers == 0 || values.empty()) {
        n = s.closed ? 0 : s.receivers;
        values.clear();
        return n;
      }
      n = s.receivers;
      for (std::size_t i = 0; i < values.size(); ++i)
        s.place(std::move(values[i]), weights && i < weights->size() ? (*weights)[i] : 0);
      ws = s.take_waiters();
    }
    values.clear();
    s.cv.notify_all();
    detail::BroadcastShared<T>::wake(std::move(ws));
    return n;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(shared_); }

  // Closes the channel: receivers get what is still kept, then Closed.
  void close() const {
    auto& s = *shared_;
    std::list<typename detail::BroadcastShared<T>::Waiter> ws;
    {
      std::lock_guard lk(s.m);
      s.closed = true;
      ws = s.take_waiters();
    }
    s.cv.notify_all();
    detail::BroadcastShared<T>::wake(std::move(ws));
  }

  std::size_t receiver_count() const {
    std::lock_guard lk(shared_->m);
    return shared_->receivers;
  }
  std::size_t capacity() const { return shared_->capacity; }
  // The position of the oldest value still kept (values published so far, counted from the
  // channel's creation, minus those kept): a value before it can no longer be received.
  std::uint64_t oldest_kept() const {
    std::lock_guard lk(shared_->m);
    return shared_->oldest();
  }
  // What the values kept weigh together.
  std::size_t kept_weight() const {
    std::lock_guard lk(shared_->m);
    return shared_->kept_weight;
  }

 private:
  std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : shared_(std::move(o.shared_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      shared_ = std::move(o.shared_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  bool valid() const { return shared_ != nullptr; }
  // The channel position of the next value this receiver takes (values published so far, counted
  // from the channel's creation, minus those it has not taken yet).
  std::uint64_t position() const { return next_; }

  // Next value, lag notice or Closed without waiting; Empty when nothing is there yet.
  RecvResult<T> try_recv() {
    std::lock_guard lk(shared_->m);
    return take_locked();
  }

  // Waits on the calling thread up to `timeout`; Empty when it passed with nothing to receive.
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    static const std::atomic<bool> never{false};
    return recv_for(timeout, never);
  }

  // As recv_for, and also returns (Empty when nothing is there) once `stop` is set and
  // `wake_waiting_threads` called: a thread that receives until it is stopped need not wake on a
  // short timer to look at its flag.
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout, const std::atomic<bool>& stop) {
    std::unique_lock lk(shared_->m);
    shared_->cv.wait_for(lk, timeout, [&] { return ready_locked() || stop.load(); });
    return take_locked();
  }

  // Wakes every thread waiting in recv_for on this channel so each looks at its stop flag again.
  // Call it after setting the flag; any thread.
  void wake_waiting_threads() const {
    { std::lock_guard lk(shared_->m); }  // a waiter that has not gone to sleep yet sees the flag
    shared_->cv.notify_all();
  }

  // Waits in a coroutine. Cancellable through the awaiting operation's cancellation slot (then
  // it throws operation_aborted like any Asio operation).
  boost::asio::awaitable<RecvResult<T>> async_recv() {
    for (;;) {
      {
        std::lock_guard lk(shared_->m);
        if (ready_locked()) co_return take_locked();
      }
      co_await async_wait_ready(boost::asio::use_awaitable);
    }
  }

  // Completes (with no error) once a value, a lag notice or the close is ready for this receiver.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto shared = shared_;
          std::unique_lock lk(shared->m);
          if (ready_locked()) {
            lk.unlock();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
          }
          // The handler is erased first: the erased handler puts its own cancellation state into
          // the handler's slot (replacing whatever was there), so the cancellation is armed on the
          // erased handler's slot. It is armed before the waiter is visible to senders, under the
          // lock, so a completion can never race with arming it.
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          typename detail::BroadcastShared<T>::Handler erased(std::move(handler));
          auto slot = boost::asio::get_associated_cancellation_slot(erased);
          const std::uint64_t id = shared->next_waiter_id++;
          if (slot.is_connected()) {
            std::weak_ptr<detail::BroadcastShared<T>> weak = shared;
            slot.assign([weak, id](boost::asio::cancellation_type) {
              auto s = weak.lock();
              if (!s) return;
              std::list<typename detail::BroadcastShared<T>::Waiter> mine;
              {
                std::lock_guard lk2(s->m);
                for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
                  if (it->id == id) {
                    mine.splice(mine.begin(), s->waiters, it);
                    break;
                  }
                }
              }
              detail::BroadcastShared<T>::wake(std::move(mine), boost::asio::error::operation_aborted);
            });
          }
          shared->waiters.push_back({id, std::move(erased), ex});
        },
        token);
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> s) : shared_(std::move(s)) {
    std::lock_guard lk(shared_->m);
    ++shared_->receivers;
    next_ = shared_->tail;
  }

  void release() {
    if (!shared_) return;
    // The reference is dropped only after the unlock: it may be the last one, and the mutex lives
    // inside the shared state.
    auto s = std::move(shared_);
    std::lock_guard lk(s->m);
    --s->receivers;
  }

  bool ready_locked() const { return next_ < shared_->tail || shared_->closed; }

  RecvResult<T> take_locked() {
    auto& s = *shared_;
    RecvResult<T> r;
    const std::uint64_t oldest = s.oldest();
    if (next_ < oldest) {
      r.status = RecvStatus::Lagged;
      r.missed = oldest - next_;
      next_ = oldest;
      return r;
    }
    if (next_ < s.tail) {
      r.status = RecvStatus::Value;
      r.value = *s.slots[next_ & (s.capacity - 1)];
      ++next_;
      return r;
    }
    r.status = s.closed ? RecvStatus::Closed : RecvStatus::Empty;
    return r;
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
  std::uint64_t next_ = 0;
};

}  // namespace lib
