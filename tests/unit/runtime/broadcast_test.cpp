#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/broadcast.h"
#include "lib/runtime.h"
#include "types/inside_event.h"

namespace {

namespace asio = boost::asio;
using lib::BroadcastSender;
using lib::RecvStatus;

TEST(Broadcast, CapacityIsRoundedUpToAPowerOfTwo) {
  EXPECT_EQ(BroadcastSender<int>(100).capacity(), 128u);
  EXPECT_EQ(BroadcastSender<int>(32).capacity(), 32u);
  EXPECT_EQ(BroadcastSender<int>(8192).capacity(), 8192u);
}

TEST(Broadcast, WeightBudgetDropsTheOldestAndFreesThem) {
  BroadcastSender<std::shared_ptr<int>> tx(8, 100);
  auto rx = tx.subscribe();
  std::vector<std::weak_ptr<int>> sent;
  auto send = [&](int v, std::size_t weight) {
    auto p = std::make_shared<int>(v);
    sent.push_back(p);
    tx.send(std::move(p), weight);
  };
  // Four of 40 fit twice over; the third brings the kept weight to 120: the first goes.
  send(0, 40);
  send(1, 40);
  EXPECT_EQ(tx.kept_weight(), 80u);
  send(2, 40);
  EXPECT_EQ(tx.kept_weight(), 80u);
  EXPECT_EQ(tx.oldest_kept(), 1u);
  EXPECT_TRUE(sent[0].expired());  // dropped means freed, not merely skipped
  // One heavier than the whole budget is kept alone.
  send(3, 500);
  EXPECT_EQ(tx.kept_weight(), 500u);
  EXPECT_EQ(tx.oldest_kept(), 3u);
  EXPECT_TRUE(sent[1].expired() && sent[2].expired());
  auto r = rx.try_recv();
  EXPECT_EQ(r.status, RecvStatus::Lagged);
  EXPECT_EQ(r.missed, 3u);
  r = rx.try_recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r.value, 3);
  // Light values fill the ring as before; the ring's own overwrites keep the weight right.
  for (int i = 4; i < 30; ++i) send(i, 1);
  EXPECT_EQ(tx.kept_weight(), 8u);
  EXPECT_EQ(tx.oldest_kept(), 22u);
  EXPECT_EQ(rx.try_recv().missed, 18u);
  for (int i = 22; i < 30; ++i) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(**v.value, i);
  }
}

// Several values sent at once count their weights as one at a time would: the oldest go first,
// those of the same batch included, and the newest is kept whatever it weighs.
TEST(Broadcast, WeightsOfValuesSentAtOnceCountAgainstTheBudget) {
  BroadcastSender<int> tx(8, 100);
  auto rx = tx.subscribe();
  std::vector<int> values = {0, 1, 2};
  std::vector<std::size_t> weights = {40, 40, 40};
  EXPECT_EQ(tx.send_all(values, &weights), 1u);
  EXPECT_EQ(tx.kept_weight(), 80u);
  EXPECT_EQ(tx.oldest_kept(), 1u);
  values = {3, 4};
  weights = {10, 300};
  tx.send_all(values, &weights);
  EXPECT_EQ(tx.kept_weight(), 300u);
  EXPECT_EQ(tx.oldest_kept(), 4u);
  EXPECT_EQ(rx.try_recv().missed, 4u);
  EXPECT_EQ(rx.try_recv().value, 4);
  values = {5, 6};  // no weights given: each weighs nothing, and the heavy one, no longer the newest, goes
  tx.send_all(values);
  EXPECT_EQ(tx.kept_weight(), 0u);
  EXPECT_EQ(tx.oldest_kept(), 5u);
}

TEST(Broadcast, NoSubscriberDiscardsAndLateSubscriberSeesNothingOld) {
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(tx.send(2), 1u);
  auto r = rx.try_recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r.value, 2);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedAndContinuesFromOldest) {
  BroadcastSender<int> tx(32);
  auto rx = tx.subscribe();
  for (int i = 0; i < 33; ++i) tx.send(i);
  auto r = rx.try_recv();
  EXPECT_EQ(r.status, RecvStatus::Lagged);
  EXPECT_EQ(r.missed, 1u);
  for (int i = 1; i < 33; ++i) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v.value, i);
  }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(Broadcast, CloseDeliversWhatIsKeptThenClosed) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  tx.send(7);
  tx.close();
  EXPECT_EQ(*rx.try_recv().value, 7);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  EXPECT_EQ(tx.send(8), 0u);
}

TEST(Broadcast, CoroutineReceiversWakeAndCanBeCancelled) {
  asio::io_context io;
  BroadcastSender<int> tx(8);
  auto rx1 = tx.subscribe();
  auto rx2 = tx.subscribe();
  std::vector<int> got1, got2;
  bool cancelled = false;

  auto reader = [](lib::BroadcastReceiver<int>& rx, std::vector<int>& out) -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await rx.async_recv();
      if (r.closed()) co_return;
      if (r.has_value()) out.push_back(*r.value);
    }
  };
  asio::co_spawn(io, reader(rx1, got1), asio::detached);
  asio::co_spawn(io, reader(rx2, got2), asio::detached);

  // A third receiver that waits with a time limit: the timer wins and the wait is cancelled.
  auto rx3 = tx.subscribe();
  bool third_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        auto res = co_await (rx3.async_recv() || t.async_wait(asio::use_awaitable));
        cancelled = res.index() == 1;
        third_done = true;
      },
      asio::detached);

  // Nothing is sent before the third wait has ended, however late a busy machine runs its timer;
  // the bound only keeps a broken cancellation from hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!third_done && std::chrono::steady_clock::now() < give_up) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(third_done) << "the timed wait never ended";
  tx.send(1);
  tx.send(2);
  tx.close();
  io.run();
  EXPECT_EQ(got1, (std::vector<int>{1, 2}));
  EXPECT_EQ(got2, (std::vector<int>{1, 2}));
  EXPECT_TRUE(cancelled);
}

// Many producers and consumers at once: each consumer sees every producer's values in that
// producer's order, or a lag notice that accounts for the ones it missed.
TEST(Broadcast, ConcurrentProducersAndConsumersUnderLoad) {
  lib::Runtime rt(4, 2);
  BroadcastSender<std::pair<int, int>> tx(64);
  constexpr int kProducers = 4, kPerProducer = 5000, kConsumers = 3;
  std::vector<std::promise<bool>> done(kConsumers);
  std::vector<lib::BroadcastReceiver<std::pair<int, int>>> receivers;
  for (int c = 0; c < kConsumers; ++c) receivers.push_back(tx.subscribe());

  for (int c = 0; c < kConsumers; ++c) {
    rt.spawn([](lib::BroadcastReceiver<std::pair<int, int>>& rx, std::promise<bool>& p) -> asio::awaitable<void> {
      std::vector<int> last(kProducers, -1);
      std::uint64_t seen = 0, missed = 0;
      bool ordered = true;
      for (;;) {
        auto r = co_await rx.async_recv();
        if (r.closed()) break;
        if (r.lagged()) {
          missed += r.missed;
          continue;
        }
        auto [producer, seq] = *r.value;
        if (seq <= last[producer]) ordered = false;
        last[producer] = seq;
        ++seen;
      }
      p.set_value(ordered && seen + missed == kProducers * kPerProducer);
    }(receivers[c], done[c]));
  }

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) tx.send({p, i});
    });
  for (auto& t : producers) t.join();
  tx.close();
  for (auto& d : done) EXPECT_TRUE(d.get_future().get());
}

TEST(Broadcast, ABatchIsPublishedInOrderWithOneWakeUp) {
  asio::io_context io;
  BroadcastSender<std::shared_ptr<const int>> tx(8);
  auto rx = tx.subscribe();
  int wakes = 0;
  rx.async_wait_ready(asio::bind_executor(io, [&](boost::system::error_code) { ++wakes; }));
  std::vector<std::shared_ptr<const int>> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(std::make_shared<const int>(i));
  const int* first = batch.front().get();
  EXPECT_EQ(tx.send_all(batch), 1u);
  EXPECT_TRUE(batch.empty());
  io.run();
  EXPECT_EQ(wakes, 1);
  for (int i = 0; i < 5; ++i) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(**r.value, i);
    if (i == 0) {
      EXPECT_EQ(r.value->get(), first) << "shared, not copied";
    }
  }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);

  // A batch larger than the ring: the receiver hears how many it missed, then the newest eight.
  for (int i = 0; i < 12; ++i) batch.push_back(std::make_shared<const int>(100 + i));
  tx.send_all(batch);
  auto lag = rx.try_recv();
  ASSERT_TRUE(lag.lagged());
  EXPECT_EQ(lag.missed, 4u);
  EXPECT_EQ(**rx.try_recv().value, 104);
}

// position() is where the receiver's next value stands, counted from the channel's creation: the
// session loop hands it to the endpoint's inline reader, which must never read a datagram ahead of
// one the loop has not taken yet.
TEST(Broadcast, PositionIsThatOfTheNextValueToTake) {
  BroadcastSender<int> tx(8);
  EXPECT_EQ(tx.send(0), 0u);  // before any subscriber: discarded, counts nothing
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.position(), 0u);
  for (int i = 1; i <= 3; ++i) tx.send(i);
  EXPECT_EQ(rx.position(), 0u) << "sent, not taken";
  ASSERT_EQ(*rx.try_recv().value, 1);
  EXPECT_EQ(rx.position(), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(late.position(), 3u) << "a later subscriber starts after what was sent";
  std::vector<int> two = {4, 5};
  tx.send_all(two);
  while (rx.try_recv().has_value()) {
  }
  EXPECT_EQ(rx.position(), 5u);
}

TEST(Broadcast, ThreadReceiverWaitsWithATimeLimit) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)).status, RecvStatus::Empty);
  std::thread t([&] { tx.send(5); });
  auto r = rx.recv_for(std::chrono::seconds(10));
  t.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r.value, 5);
}

// A thread that receives until it is stopped sleeps without a short timer: setting its flag and
// waking the channel's waiting threads ends its wait at once (a wake before it waits is not lost),
// and a value still wins over the flag.
TEST(Broadcast, ThreadReceiverStopsWhenWokenNotOnATimer) {
  constexpr auto kForever = std::chrono::hours(1);
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  std::atomic<bool> stop{false};
  auto waiting = std::async(std::launch::async, [&] { return rx.recv_for(kForever, stop).status; });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  stop.store(true);
  rx.wake_waiting_threads();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), RecvStatus::Empty);

  EXPECT_EQ(rx.recv_for(kForever, stop).status, RecvStatus::Empty);  // already stopped: no wait
  tx.send(7);
  auto r = rx.recv_for(kForever, stop);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r.value, 7);
}

// A stop that is set and woken just as the receiving thread goes to sleep is never missed: the
// wake must not fall between the receiver's look at its flag and its sleep. Each round starts the
// receiver and the waker together, one of them a little later than the other (a different offset
// each round), so the wake lands all around the receiver's entry. The receiver asks to wait an hour;
// each round allows it a few seconds after the wake before calling it missed.
TEST(Broadcast, StopWokenAsTheReceiverFallsAsleepIsNeverMissed) {
  constexpr int kRounds = 60000;
  constexpr int kSpread = 64;  // offsets from -kSpread to kSpread - 1 short spins
  constexpr auto kBudget = std::chrono::seconds(3);
  constexpr auto kAllowed = std::chrono::seconds(5);
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  std::atomic<bool> stop{false};
  std::atomic<int> started{-1};
  std::atomic<bool> quit{false};
  std::atomic<int> woken{-1};
  std::mutex m;
  std::condition_variable cv;
  int received = -1;

  auto spin = [](int n) {
    for (int i = 0; i < n; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);  // kept by the compiler
  };
  // Each thread waits for its round's start by spinning a little, then yielding (a busy machine
  // may have fewer free cores than spinning threads).
  auto await_round = [&](int round) {
    for (int i = 0; started.load() != round; ++i) {
      if (quit.load()) return false;
      if (i > 200) std::this_thread::yield();
    }
    return true;
  };
  auto offset = [&](int round) { return round % (2 * kSpread) - kSpread; };

  std::thread receiver([&] {
    for (int round = 0; await_round(round); ++round) {
      spin(std::max(0, -offset(round)) * 8);
      rx.recv_for(std::chrono::hours(1), stop);
      std::lock_guard lk(m);
      received = round;
      cv.notify_all();
    }
  });
  std::thread waker([&] {
    for (int round = 0; await_round(round); ++round) {
      spin(std::max(0, offset(round)) * 8);
      stop.store(true);
      rx.wake_waiting_threads();
      woken.store(round);
    }
  });

  const auto budget_end = std::chrono::steady_clock::now() + kBudget;
  int missed_at = -1;
  int rounds = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() < budget_end; ++rounds) {
    stop.store(false);
    started.store(rounds);
    for (int i = 0; woken.load() != rounds; ++i)
      if (i > 200) std::this_thread::yield();
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, kAllowed, [&] { return received == rounds; })) {
      missed_at = rounds;
      break;
    }
  }
  quit.store(true);
  if (missed_at >= 0) {
    tx.send(0);  // a value wakes the receiver that slept through its stop
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return received == missed_at; });
  }
  receiver.join();
  waker.join();
  EXPECT_EQ(missed_at, -1) << "the receiver slept through the stop woken in round " << missed_at;
  EXPECT_GT(rounds, 0);
}

TEST(Runtime, RunBlockingResumesWithTheResult) {
  lib::Runtime rt(2, 2);
  std::promise<int> p;
  asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<void> {
        int v = co_await rt.run_blocking([] { return 41 + 1; });
        p.set_value(v);
      },
      asio::detached);
  EXPECT_EQ(p.get_future().get(), 42);
}

// Blocking calls are counted on the workers only: on the blocking pool and on other threads they
// are where they belong.
TEST(Runtime, BlockingCallsAreCountedOnWorkersOnly) {
  lib::Runtime rt(2, 2);
  const auto before = lib::Runtime::blocking_calls_on_workers();
  lib::Runtime::note_blocking_call();  // the test's own thread
  std::promise<std::pair<bool, bool>> p;
  asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<void> {
        const bool pool = co_await rt.run_blocking([] {
          lib::Runtime::note_blocking_call();
          return lib::Runtime::on_worker_thread();
        });
        const bool worker = lib::Runtime::on_worker_thread();
        lib::Runtime::note_blocking_call();
        p.set_value({worker, pool});
      },
      asio::detached);
  const auto [worker, pool] = p.get_future().get();
  EXPECT_TRUE(worker);
  EXPECT_FALSE(pool);
  EXPECT_FALSE(lib::Runtime::on_worker_thread());
  EXPECT_EQ(lib::Runtime::blocking_calls_on_workers(), before + 1);
}

// Counts its own constructions and destructions; a destructor that runs twice on one object
// shows as a negative balance or a clobbered mark.
struct CaptureCounter {
  static inline std::atomic<int> constructed{0};
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<int> destroyed_twice{0};
  static constexpr unsigned kAlive = 0xA11CE5u;
  unsigned mark = kAlive;
  std::string payload = std::string(64, 'x');  // heap-held, like most real captures

  CaptureCounter() { ++constructed; }
  CaptureCounter(const CaptureCounter& o) : payload(o.payload) { ++constructed; }
  CaptureCounter(CaptureCounter&& o) noexcept : payload(std::move(o.payload)) { ++constructed; }
  ~CaptureCounter() {
    if (mark != kAlive) ++destroyed_twice;
    mark = 0;
    ++destroyed;
  }
  static int live() { return constructed.load() - destroyed.load(); }
};

// Whether run_blocking accepts `F` (a reference type for an lvalue argument, else an rvalue).
template <class F>
concept RunsBlocking = requires(lib::Runtime& rt, F&& f) {
  rt.run_blocking(std::forward<F>(f));
};

TEST(Runtime, RunBlockingDestroysEachCaptureOnce) {
  lib::Runtime rt(2, 2);
  const int live_before = CaptureCounter::live();
  std::promise<std::size_t> p;
  asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<void> {
        std::size_t total = 0;
        for (int i = 0; i < 50; ++i) {
          CaptureCounter c;
          auto size_of = [c] { return c.payload.size(); };
          total += co_await rt.run_blocking(size_of);
          // A void function and one that throws go through the same path.
          auto touch = [c] { (void)c.payload.size(); };
          co_await rt.run_blocking(touch);
          auto fail = [c]() -> int { throw std::runtime_error(c.payload); };
          try {
            co_await rt.run_blocking(fail);
          } catch (const std::runtime_error& e) {
            total += std::string(e.what()).size();
          }
        }
        p.set_value(total);
      },
      asio::detached);
  EXPECT_EQ(p.get_future().get(), 50u * 128u);
  rt.shutdown();
  EXPECT_EQ(CaptureCounter::destroyed_twice.load(), 0);
  EXPECT_EQ(CaptureCounter::live(), live_before);

  // An inline lambda that owns what it captures is refused at compile time (GCC 12 would destroy
  // it twice in the caller's frame); named, or owning nothing, it is accepted.
  auto owning = [c = CaptureCounter()] { return c.payload.size(); };
  auto borrowing = [&p] { return std::addressof(p); };
  static_assert(!RunsBlocking<decltype(owning)>);
  static_assert(RunsBlocking<decltype(owning)&>);
  static_assert(RunsBlocking<decltype(borrowing)>);
}

TEST(EvtChannel, PointerMovesDoNotPushKeysOut) {
  auto ch = types::EvtChannel::default_();
  auto rx = ch.subscribe();
  ch.send(types::GlobalInsideEvent::hook_key("KeyA", 0, false));
  for (int i = 0; i < 1000; ++i) ch.send(types::GlobalInsideEvent::hook_pointer_move(i, i));
  ch.send(types::GlobalInsideEvent::hook_key("KeyA", 0, true));
  auto a = rx.try_recv();
  auto b = rx.try_recv();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(std::get<types::HookKeyPayload>((*a.value)->payload).released);
  EXPECT_TRUE(std::get<types::HookKeyPayload>((*b.value)->payload).released);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(EvtChannel, PayloadTexts) {
  auto k = types::GlobalInsideEvent::hid_key(0x1234ABCD, 0xb5);
  EXPECT_EQ(std::get<std::string>(k.payload), "305441741,0x00B5");
  auto m = types::GlobalInsideEvent::hid_mouse_key(7, "MOUSE_LEFT");
  EXPECT_EQ(std::get<std::string>(m.payload), "7,MOUSE_LEFT");
  // Two consumers share one event object.
  auto ch = types::EvtChannel::default_();
  auto r1 = ch.subscribe();
  auto r2 = ch.subscribe();
  ch.send(types::GlobalInsideEvent::device_removed(9));
  EXPECT_EQ(r1.try_recv().value->get(), r2.try_recv().value->get());
}

}  // namespace
