/*
 * Keeps the bounded list of open WebSocket connections and decides, under the mutex m, who enters
 * it and who is closed to make room. admit_connection runs at the accept. At the bound it may hold
 * a newcomer over the bound, with no place, until request_read learns its Origin. Every placement
 * goes through place(), which takes out room_for's pick when the list is full, or refuses. forget
 * takes a connection out exactly once.
 */
#include "service/tcp/ws_places.h"

#include <algorithm>

namespace service::tcp {

std::shared_ptr<Conn> WsPlaces::make_conn(Strand strand, SteadyTime at) {
  std::lock_guard lk(m);
  // Ids start at 1 and grow under m, so each connection gets a distinct, nonzero one.
  return std::make_shared<Conn>(next_conn_id_++, std::move(strand), at);
}

std::vector<std::shared_ptr<Conn>>::iterator WsPlaces::room_for(bool admitted_origin, SteadyTime at) {
  auto silent_longest = [&](auto pred) {
    auto best = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      // Connections that are being answered, have requests waiting, are paused, or fail the
      // predicate are skipped. Among the rest, the one heard earliest wins.
      if ((*it)->answering > 0 || (*it)->waiting > 0 || (*it)->paused || !pred(**it)) continue;
      if (best == open_.end() || (*it)->heard() < (*best)->heard()) best = it;
    }
    return best;
  };
  if (admitted_origin) {
    auto it = silent_longest([](const Conn& c) { return !c.admitted_origin; });
    if (it != open_.end()) return it;
  }
  // Example: with evict_silent_after at 30 s, a connection last heard 40 s before `at` qualifies
  // and one heard 10 s before does not. When none qualifies, end() comes back and the newcomer is
  // refused.
  return silent_longest([&](const Conn& c) { return at - c.heard() >= evict_silent_after_; });
}

Admission WsPlaces::place(const std::shared_ptr<Conn>& conn, bool admitted_origin, SteadyTime at,
                          std::shared_ptr<Conn>& evicted) {
  if (open_.size() >= max_connections_) {
    auto victim = room_for(admitted_origin, at);
    if (victim == open_.end()) return Admission::Refused;
    evicted = *victim;
    open_.erase(victim);
  }
  open_.push_back(conn);
  return evicted ? Admission::MadeRoom : Admission::Admitted;
}

Admission WsPlaces::admit_connection(const std::shared_ptr<Conn>& conn, SteadyTime at, std::shared_ptr<Conn>& evicted) {
  std::lock_guard lk(m);
  // While the list is full and fewer than max_over_bound newcomers are held, this one waits for
  // its request without a place. Otherwise place() judges it now, as one with no admitted origin.
  if (open_.size() >= max_connections_ && over_bound_ < max_over_bound_) {
    conn->over_bound = true;
    ++over_bound_;
    return Admission::OverBound;
  }
  return place(conn, false, at, evicted);
}

Admission WsPlaces::request_read(const std::shared_ptr<Conn>& conn, bool admitted_origin, SteadyTime at,
                                 std::shared_ptr<Conn>& evicted) {
  std::lock_guard lk(m);
  conn->admitted_origin = admitted_origin;
  // A connection that was placed at its accept only records its origin here.
  if (!conn->over_bound) return Admission::Admitted;
  conn->over_bound = false;
  --over_bound_;
  return place(conn, admitted_origin, at, evicted);
}

bool WsPlaces::forget(Conn* conn) {
  std::lock_guard lk(m);
  // The `ended` flag makes a repeated call do nothing and return false, so the caller decrements
  // its connection count only once.
  if (conn->ended) return false;
  conn->ended = true;
  // A held newcomer that ends before its request is read gives back its over-bound slot here.
  if (conn->over_bound) {
    conn->over_bound = false;
    --over_bound_;
  }
  open_.erase(std::remove_if(open_.begin(), open_.end(), [conn](const auto& e) { return e.get() == conn; }),
              open_.end());
  return true;
}

}  // namespace service::tcp
