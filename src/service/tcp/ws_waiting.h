#pragma once
// The waiting marks of the local WebSocket endpoint: requests of a served family (serve_family)
// published and not yet taken by their handler, and answers in progress (answering). Either keeps
// its connection from being closed to make room (ws_places.h) and ends as contact from it.
//
// Invariants:
// - Each waiting request counts once in its connection's `waiting`, and each live answer mark
//   once in its `answering`; both under WsPlaces::m, both given back exactly once.
// - The waiting lists are bounded by the channel: a request waits at most until the channel no
//   longer keeps it (it took `capacity` envelopes after it, or dropped it for its byte budget:
//   then no receiver can take it any more), until its handler takes it or one after it, or until
//   the last handler of its family ends. So each list holds at most `capacity` + 1 entries.
// - publish_m serialises publishing, so serials, the waiting lists and the channel's order agree;
//   it is taken before WsPlaces::m, never after, and neither is held across network I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "service/tcp/ws_places.h"
#include "types/ws_event.h"

namespace service::tcp {

class WsWaiting {
 public:
  WsWaiting(WsPlaces& places, std::function<SteadyTime()> now) : places_(places), now_(std::move(now)) {}

  // A mark held while `request` is answered; empty when its connection is gone. The mark keeps
  // only a weak hold on `self`, so it may outlive the endpoint.
  static std::shared_ptr<void> answering(const std::shared_ptr<WsWaiting>& self, const types::GlobalWsEvent& request);
  // A mark held by the handler serving `family`; when the last one of a family ends, every
  // request of it waits no more.
  static std::shared_ptr<void> serve_family(const std::shared_ptr<WsWaiting>& self, types::GlobalWsEventType family);

  // Stamps `evt` with `connection` and the next serial and hands it to `send` (which answers
  // whether any receiver took it); a request of a served family waits from then on.
  // `oldest_kept` answers the channel's position of the oldest envelope it still keeps.
  void publish(types::GlobalWsEvent evt, const std::shared_ptr<Conn>& connection,
               const std::function<bool(types::GlobalWsEvent)>& send,
               const std::function<std::uint64_t()>& oldest_kept);

 private:
  struct Waiting {
    std::uint64_t serial;
    std::uint64_t slot;  // its place in the channel's sequence (`placed` when it was published)
    std::shared_ptr<Conn> conn;
  };
  static constexpr std::size_t kFamilies = static_cast<std::size_t>(types::GlobalWsEventType::SysCmd) + 1;
  static std::size_t family_index(types::GlobalWsEventType t) { return static_cast<std::size_t>(t) % kFamilies; }

  // Under places_.m: ends the wait at the front of `list`; its time waiting counted as contact.
  static Waiting end_first_wait(std::deque<Waiting>& list, SteadyTime at);
  // Under places_.m: ends the wait of every request of `family` published up to `serial` (all of
  // them when 0) and returns the connection of the one with that very serial, if it was waiting.
  std::shared_ptr<Conn> end_waits(types::GlobalWsEventType family, std::uint64_t serial);

  WsPlaces& places_;
  std::function<SteadyTime()> now_;
  // Under places_.m.
  std::array<std::deque<Waiting>, kFamilies> waiting_;
  std::array<int, kFamilies> family_handlers_{};
  // Serialises publishing.
  std::mutex publish_m_;
  std::uint64_t next_serial_ = 1;  // under publish_m_
  std::uint64_t placed_ = 0;       // envelopes the channel took (under publish_m_)
};

}  // namespace service::tcp
