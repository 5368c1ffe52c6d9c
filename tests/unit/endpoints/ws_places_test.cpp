// The places of the WebSocket endpoint on their own, on time points the test gives: which open
// connection makes room for a newcomer, and how many newcomers beyond the bound may wait for
// their request to be read.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "service/tcp/ws_places.h"
#include "service/tcp/ws_waiting.h"

namespace {

namespace asio = boost::asio;
using service::tcp::Admission;
using service::tcp::Conn;
using service::tcp::SteadyTime;
using service::tcp::WsPlaces;
using namespace std::chrono_literals;

const SteadyTime t0{std::chrono::hours(1)};

class WsPlacesTest : public ::testing::Test {
 protected:
  std::shared_ptr<Conn> conn(WsPlaces& places, SteadyTime at) {
    return places.make_conn(asio::make_strand(asio::any_io_executor(ioc_.get_executor())), at);
  }
  asio::io_context ioc_;
};

// Three open connections, none answered and none with an admitted Origin, silent for different
// times (the one silent longest placed between the others): whichever rule picks, it closes the
// one silent longest, never the one heard last.
TEST_F(WsPlacesTest, TheConnectionSilentLongestMakesRoom) {
  struct Case {
    const char* what;
    std::size_t max_over_bound;  // 0: the newcomer is judged at its accept, as one without Origin
    bool newcomer_origin;
    std::chrono::seconds newcomer_at;
  };
  const Case cases[] = {
      {"judged at its accept, all three silent past 10 s", 0, false, 20s},
      {"its request read, no Origin, all three silent past 10 s", 1, false, 20s},
      {"its request read, an admitted Origin, all three heard lately", 1, true, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WsPlaces places(3, c.max_over_bound, 10s);
    std::shared_ptr<Conn> evicted;
    std::vector<std::shared_ptr<Conn>> open;
    for (int i = 0; i < 3; ++i) {
      open.push_back(conn(places, t0));
      ASSERT_EQ(places.admit_connection(open.back(), t0, evicted), Admission::Admitted);
      ASSERT_EQ(places.request_read(open.back(), false, t0, evicted), Admission::Admitted);
    }
    open[0]->hear(t0 + 1s);  // silent for 1 s less than open[1]
    open[2]->hear(t0 + 2s);  // heard last
    const SteadyTime at = t0 + c.newcomer_at;
    auto newcomer = conn(places, at);
    if (c.max_over_bound == 0) {
      EXPECT_EQ(places.admit_connection(newcomer, at, evicted), Admission::MadeRoom);
    } else {
      ASSERT_EQ(places.admit_connection(newcomer, at, evicted), Admission::OverBound);
      EXPECT_EQ(places.request_read(newcomer, c.newcomer_origin, at, evicted), Admission::MadeRoom);
    }
    EXPECT_EQ(evicted, open[1])
        << "closed the connection heard at "
        << (evicted ? std::chrono::duration_cast<std::chrono::seconds>(evicted->heard() - t0).count() : -1) << " s";
    std::lock_guard lk(places.m);
    EXPECT_EQ(places.open().size(), 3u);
  }
}

// At the bound, up to max_over_bound newcomers wait for their request to be read; one more is
// judged at its accept (refused here: every open connection was heard just now). A newcomer that
// is placed or ends gives its turn back.
TEST_F(WsPlacesTest, AtMostMaxOverBoundNewcomersWaitBeyondTheBound) {
  for (const std::size_t bound : {std::size_t{0}, std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE(bound);
    WsPlaces places(2, bound, 10s);
    std::shared_ptr<Conn> evicted;
    std::vector<std::shared_ptr<Conn>> open, waiting;
    for (int i = 0; i < 2; ++i) {
      open.push_back(conn(places, t0));
      ASSERT_EQ(places.admit_connection(open.back(), t0, evicted), Admission::Admitted);
    }
    for (std::size_t i = 0; i < bound; ++i) {
      waiting.push_back(conn(places, t0));
      EXPECT_EQ(places.admit_connection(waiting.back(), t0, evicted), Admission::OverBound) << "newcomer " << i + 1;
    }
    auto one_past = conn(places, t0);
    EXPECT_EQ(places.admit_connection(one_past, t0, evicted), Admission::Refused) << "newcomer " << bound + 1;
    places.forget(one_past.get());
    EXPECT_EQ(evicted, nullptr);
    if (bound == 0) continue;
    // One waiting newcomer refused once its request is read, one that ends meanwhile: two turns back.
    EXPECT_EQ(places.request_read(waiting[0], false, t0, evicted), Admission::Refused);
    places.forget(waiting[0].get());
    places.forget(waiting.back().get());
    places.forget(waiting.back().get());  // a second end gives back nothing
    const std::size_t back = bound == 1 ? 1 : 2;
    for (std::size_t i = 0; i < back; ++i) {
      auto again = conn(places, t0);
      EXPECT_EQ(places.admit_connection(again, t0, evicted), Admission::OverBound) << "turn given back " << i + 1;
      waiting.push_back(again);
    }
    auto past_again = conn(places, t0);
    EXPECT_EQ(places.admit_connection(past_again, t0, evicted), Admission::Refused);
  }
}

}  // namespace

// The requests of a served family on their own: each connection's are taken in the order it sent
// them, the connections taking turns; a connection beyond its bounds is told Full and called once
// room is made; the last handler's end gives up what still waits and frees the room.
class WsWaitingTest : public WsPlacesTest {
 protected:
  using Offer = service::tcp::WsWaiting::Offer;
  std::shared_ptr<service::tcp::WsWaiting> waiting(WsPlaces& places, service::tcp::WsWaiting::Bounds bounds) {
    return std::make_shared<service::tcp::WsWaiting>(
        places, [] { return t0; }, bounds);
  }
  static types::GlobalWsEvent request(int n) {
    types::GlobalWsEvent e;
    e.evt_type = types::GlobalWsEventType::QuickStart;
    e.evt_data = n;
    return e;
  }
  // The data of the next request taken, or -1 when none waits.
  static int take(const std::shared_ptr<service::tcp::WsWaiting>& w) {
    bool closed = false;
    auto t = service::tcp::WsWaiting::take(w, types::GlobalWsEventType::QuickStart, nullptr, closed);
    return t ? t->request.evt_data.get<int>() : -1;
  }
};

TEST_F(WsWaitingTest, ConnectionsTakeTurnsAndEachKeepsItsOrder) {
  WsPlaces places(8, 0, 10s);
  auto w = waiting(places, {});
  const auto serving = service::tcp::WsWaiting::serve_family(w, types::GlobalWsEventType::QuickStart);
  auto flood = conn(places, t0), quiet = conn(places, t0);
  for (int i = 1; i <= 3; ++i) {
    auto e = request(i);
    ASSERT_EQ(w->offer(e, flood, 10, nullptr), Offer::Queued);
  }
  auto e = request(100);
  ASSERT_EQ(w->offer(e, quiet, 10, nullptr), Offer::Queued);
  std::vector<int> order;
  for (int t = take(w); t != -1; t = take(w)) order.push_back(t);
  EXPECT_EQ(order, (std::vector<int>{1, 100, 2, 3}));
  EXPECT_EQ(flood->waiting, 0);
  EXPECT_EQ(flood->waiting_bytes, 0u);
  auto other = request(7);
  other.evt_type = types::GlobalWsEventType::Common;
  EXPECT_EQ(w->offer(other, flood, 10, nullptr), Offer::NotServed) << "a family nobody serves goes to the channel";
}

TEST_F(WsWaitingTest, AConnectionBeyondItsBoundsWaitsForRoomAndNothingIsDropped) {
  struct Case {
    const char* what;
    service::tcp::WsWaiting::Bounds bounds;
    std::size_t weight;
    int queued;        // before Full
    bool quiet_waits;  // the bound of all is full too: another connection's first waits for room
  };
  const Case cases[] = {
      {"count", {3, 1000, 1000}, 10, 3, false},
      {"its bytes", {100, 35, 1000}, 10, 3, false},
      {"its bytes, to the byte", {100, 30, 1000}, 10, 3, false},
      {"all bytes", {100, 1000, 25}, 10, 2, true},
      {"all bytes, to the byte", {100, 1000, 30}, 10, 3, true},
      {"one always, however heavy", {100, 5, 5}, 10, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WsPlaces places(8, 0, 10s);
    auto w = waiting(places, c.bounds);
    auto serving = service::tcp::WsWaiting::serve_family(w, types::GlobalWsEventType::QuickStart);
    auto flood = conn(places, t0);
    int rooms = 0;
    int sent = 0;
    for (;; ++sent) {
      auto e = request(sent);
      const auto offer = w->offer(e, flood, c.weight, [&] { ++rooms; });
      if (offer == Offer::Full) {
        EXPECT_EQ(e.evt_data.get<int>(), sent) << "a refused request stays with the connection";
        break;
      }
      ASSERT_EQ(offer, Offer::Queued);
    }
    EXPECT_EQ(sent, c.queued);
    EXPECT_EQ(rooms, 0);
    EXPECT_TRUE(flood->paused);
    // Another connection with nothing waiting gets one in, unless the bound of all is full: then
    // it waits for room like any other.
    auto quiet = conn(places, t0);
    auto q = request(100);
    int quiet_rooms = 0;
    EXPECT_EQ(w->offer(q, quiet, c.weight, [&] { ++quiet_rooms; }), c.quiet_waits ? Offer::Full : Offer::Queued);
    EXPECT_EQ(take(w), 0);
    EXPECT_EQ(rooms, 1) << "a request taken makes room";
    EXPECT_EQ(quiet_rooms, c.quiet_waits ? 1 : 0);
    if (c.quiet_waits) {
      EXPECT_EQ(w->offer(q, quiet, c.weight, nullptr), Offer::Queued) << "the room made fits it";
      EXPECT_FALSE(quiet->paused);
    }
    auto again = request(sent);
    w->offer(again, flood, c.weight, [&] { ++rooms; });
    // The handler ends: what waits is given up, its room handed back, and the request the
    // connection held goes to the channel; it waits no more.
    serving.reset();
    EXPECT_EQ(flood->waiting, 0);
    EXPECT_EQ(flood->waiting_bytes, 0u);
    EXPECT_EQ(quiet->waiting, 0);
    EXPECT_EQ(w->offer(again, flood, c.weight, nullptr), Offer::NotServed);
    EXPECT_FALSE(flood->paused);
  }
}

// Every connection's requests count in the bound of all, its first included, whether it is still
// open or not: many connections of one request each fill it as one connection of many would.
TEST_F(WsWaitingTest, EveryConnectionsFirstRequestCountsInTheBoundOfAll) {
  WsPlaces places(8, 0, 10s);
  auto w = waiting(places, {100, 1000, 35});
  auto serving = service::tcp::WsWaiting::serve_family(w, types::GlobalWsEventType::QuickStart);
  std::vector<Offer> offers;
  std::vector<std::shared_ptr<Conn>> conns;
  for (int i = 0; i < 5; ++i) {
    conns.push_back(conn(places, t0));
    auto e = request(i);
    offers.push_back(w->offer(e, conns.back(), 10, nullptr));
    places.forget(conns.back().get());  // it leaves at once: what it queued still counts
  }
  EXPECT_EQ(offers, (std::vector<Offer>{Offer::Queued, Offer::Queued, Offer::Queued, Offer::Full, Offer::Full}));
  // One heavier than the whole bound still goes, once nothing waits at all.
  auto heavy = conn(places, t0);
  auto h = request(50);
  EXPECT_EQ(w->offer(h, heavy, 100, nullptr), Offer::Full);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(take(w), i);
  EXPECT_EQ(w->offer(h, heavy, 100, nullptr), Offer::Queued);
  EXPECT_EQ(take(w), 50);
}

// A connection paused for room holds a request it could not yet hand on: like one whose requests
// wait, it is never closed to make room, however silent.
TEST_F(WsWaitingTest, AConnectionPausedForRoomIsNeverClosedToMakeRoom) {
  WsPlaces places(1, 0, 10s);
  auto w = waiting(places, {100, 1000, 15});
  auto serving = service::tcp::WsWaiting::serve_family(w, types::GlobalWsEventType::QuickStart);
  auto gone = conn(places, t0);  // a connection that left a request waiting
  auto e = request(1);
  ASSERT_EQ(w->offer(e, gone, 10, nullptr), Offer::Queued);
  auto paused = conn(places, t0);
  std::shared_ptr<Conn> evicted;
  ASSERT_EQ(places.admit_connection(paused, t0, evicted), Admission::Admitted);
  auto p = request(2);
  ASSERT_EQ(w->offer(p, paused, 10, nullptr), Offer::Full);
  ASSERT_EQ(paused->waiting, 0);
  auto newcomer = conn(places, t0 + 60s);
  EXPECT_EQ(places.admit_connection(newcomer, t0 + 60s, evicted), Admission::Refused);
  EXPECT_EQ(evicted, nullptr);
  // Once it handed its request on and the handler took it, it is an ordinary silent connection.
  EXPECT_EQ(take(w), 1);
  ASSERT_EQ(w->offer(p, paused, 10, nullptr), Offer::Queued);
  EXPECT_EQ(take(w), 2);
  auto another = conn(places, t0 + 60s);
  EXPECT_EQ(places.admit_connection(another, t0 + 60s, evicted), Admission::MadeRoom);
  EXPECT_EQ(evicted, paused);
}

// Many requests through, then a handler that ends and one that serves again: each request taken
// or given up gives its weight back to the bound of all, and the new handler finds nothing of the
// old one's waiting, only what is offered to it.
TEST_F(WsWaitingTest, WhatIsTakenOrGivenUpLeavesTheBoundsAndTheTurns) {
  WsPlaces places(8, 0, 10s);
  auto w = waiting(places, {100, 1000, 25});
  auto serving = service::tcp::WsWaiting::serve_family(w, types::GlobalWsEventType::QuickStart);
  auto c = conn(places, t0);
  for (int i = 0; i < 20; i += 2) {
    auto a = request(i), b = request(i + 1);
    ASSERT_EQ(w->offer(a, c, 10, nullptr), Offer::Queued) << i;
    ASSERT_EQ(w->offer(b, c, 10, nullptr), Offer::Queued) << "the second of two fits the bound of all, round " << i;
    EXPECT_EQ(take(w), i);
    EXPECT_EQ(take(w), i + 1);
  }
  auto a = request(50), b = request(51);
  ASSERT_EQ(w->offer(a, c, 10, nullptr), Offer::Queued);
  ASSERT_EQ(w->offer(b, c, 10, nullptr), Offer::Queued);
  serving.reset();
  serving = service::tcp::WsWaiting::serve_family(w, types::GlobalWsEventType::QuickStart);
  EXPECT_EQ(take(w), -1) << "what the ended handler left is given up";
  auto x = request(60), y = request(61);
  ASSERT_EQ(w->offer(x, c, 10, nullptr), Offer::Queued);
  ASSERT_EQ(w->offer(y, c, 10, nullptr), Offer::Queued);
  EXPECT_EQ(take(w), 60);
  EXPECT_EQ(take(w), 61);
  EXPECT_EQ(take(w), -1);
}

TEST_F(WsWaitingTest, AHandlerWaitingIsWokenByARequestAndByTheEnd) {
  WsPlaces places(8, 0, 10s);
  auto w = waiting(places, {});
  const auto serving = service::tcp::WsWaiting::serve_family(w, types::GlobalWsEventType::QuickStart);
  int woken = 0;
  bool closed = false;
  EXPECT_FALSE(service::tcp::WsWaiting::take(
      w, types::GlobalWsEventType::QuickStart, [&] { ++woken; }, closed));
  auto c = conn(places, t0);
  auto e = request(1);
  ASSERT_EQ(w->offer(e, c, 1, nullptr), Offer::Queued);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(take(w), 1);
  EXPECT_FALSE(service::tcp::WsWaiting::take(
      w, types::GlobalWsEventType::QuickStart, [&] { ++woken; }, closed));
  w->close();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(service::tcp::WsWaiting::take(w, types::GlobalWsEventType::QuickStart, nullptr, closed));
  EXPECT_TRUE(closed);
}
