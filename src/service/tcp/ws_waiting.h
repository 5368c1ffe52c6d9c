#pragma once
// The requests of the local WebSocket endpoint's served families (serve_family: QuickStart and
// SysCmd), waiting in order for their handler, and the answers in progress (answering). A request
// waiting or being answered keeps its connection from being closed to make room (ws_places.h); its
// end counts as contact from it.
//
// Invariants (all under WsPlaces::m, which is never held across network I/O or a callback):
// - A request of a family some handler serves leaves its queue only when a handler takes it, or
//   when the last handler of its family ends (then nobody could carry it out). Each family's
//   requests are taken in the order each connection sent them, the connections taking turns, so a
//   connection with many waiting delays another's by at most one request per turn.
// - A connection has at most `requests` requests waiting and `bytes` of their weight (one always
//   when it has none waiting, whatever it weighs), and the requests waiting of all connections
//   together, open or closed, weigh at most `all_bytes` (one always when none waits at all): beyond
//   them offer() answers Full, marks the connection `paused` (it is not closed to make room), and it
//   waits for room, called once as soon as a request is taken or given up, its reads paused
//   meanwhile. Nothing is dropped for it.
// - Each waiting request counts once in its connection's `waiting` and `waiting_bytes`, each live
//   answer mark once in its `answering`; each is given back exactly once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "service/tcp/ws_places.h"
#include "types/ws_event.h"

namespace service::tcp {

class WsWaiting {
 public:
  struct Bounds {
    std::size_t requests = 64;                 // waiting per connection
    std::size_t bytes = 1024 * 1024;           // their weight per connection
    std::size_t all_bytes = 16 * 1024 * 1024;  // the weight of all waiting requests together, every one counted
  };
  WsWaiting(WsPlaces& places, std::function<SteadyTime()> now, Bounds bounds)
      : places_(places), now_(std::move(now)), bounds_(bounds) {}

  // A mark held while `request` is answered; empty when its connection is gone. The mark keeps
  // only a weak hold on `self`, so it may outlive the endpoint.
  static std::shared_ptr<void> answering(const std::shared_ptr<WsWaiting>& self, const types::GlobalWsEvent& request);
  // A mark held by a handler serving `family`: while one lives, the family's requests wait in its
  // queue; when the last one of a family ends, the requests still waiting are given up.
  static std::shared_ptr<void> serve_family(const std::shared_ptr<WsWaiting>& self, types::GlobalWsEventType family);

  enum class Offer { Queued, Full, NotServed };
  // `evt` of `connection`, weighing `weight`: queued for its family's handler (moved from), Full
  // (kept: `room` is called once, from any thread, when the connection may offer again), or
  // NotServed when no handler serves its family (kept: the caller publishes it on the channel).
  Offer offer(types::GlobalWsEvent& evt, const std::shared_ptr<Conn>& connection, std::size_t weight,
              std::function<void()> room);

  struct Taken {
    types::GlobalWsEvent request;
    std::shared_ptr<void> answering;  // as answering(request): empty when its connection is gone
  };
  // The next request of `family` in turn, or nothing: then `wake` is called once, from any thread,
  // when one may be there (or the queues close). `closed` is set once the endpoint ended.
  static std::optional<Taken> take(const std::shared_ptr<WsWaiting>& self, types::GlobalWsEventType family,
                                   std::function<void()> wake, bool& closed);
  // The endpoint ends: every request waiting is given up and every waiting handler woken.
  void close();

 private:
  struct Waiting {
    types::GlobalWsEvent evt;
    std::size_t weight;
  };
  struct Family {
    int handlers = 0;
    std::deque<std::shared_ptr<Conn>> turns;            // connections with requests waiting
    std::map<const Conn*, std::deque<Waiting>> queues;  // each connection's, in its order
    std::vector<std::function<void()>> takers;          // handlers waiting for a request
  };
  static constexpr std::size_t kFamilies = static_cast<std::size_t>(types::GlobalWsEventType::SysCmd) + 1;
  static std::size_t family_index(types::GlobalWsEventType t) { return static_cast<std::size_t>(t) % kFamilies; }

  // Under places_.m: the request `w` of `conn` waits no more; its time waiting counted as contact.
  void end_wait(const std::shared_ptr<Conn>& conn, const Waiting& w, SteadyTime at);
  // Under places_.m: gives up every request of `f`; returns the room calls now due.
  std::vector<std::function<void()>> give_up(Family& f);
  // Under places_.m: the room calls of every connection waiting for room, handed to the caller.
  std::vector<std::function<void()>> take_rooms() { return std::exchange(rooms_, {}); }
  // Under places_.m: a mark for `conn` (none when it ended).
  static std::shared_ptr<void> mark(const std::shared_ptr<WsWaiting>& self, const std::shared_ptr<Conn>& conn);

  WsPlaces& places_;
  std::function<SteadyTime()> now_;
  const Bounds bounds_;
  // Under places_.m.
  std::array<Family, kFamilies> families_;
  std::size_t all_bytes_ = 0;
  std::vector<std::function<void()>> rooms_;  // connections waiting for room
  bool closed_ = false;
};

}  // namespace service::tcp
