#pragma once
// The places of the local WebSocket endpoint: which accepted connections count against
// max_connections, and who makes room for a newcomer at the bound.
//
// Invariants (all under WsPlaces::m, which is never held across network I/O):
// - open() holds at most `max_connections` connections: a connection enters it only through
//   place(), which first takes one out (the one room_for() picks) when it is full, or refuses.
// - Newcomers beyond the bound whose request is read before they are placed number at most
//   `max_over_bound` (over_bound_count); each is counted once and given back once, when it is
//   placed or refused or ends, whichever comes first.
// - A connection with `answering` or `waiting` above zero, or `paused` for room (ws_waiting.h), is
//   never picked to make room.
// - Each connection leaves open() once: forget() marks it `ended` and a second call does nothing.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "service/tcp/throttle.h"

namespace service::tcp {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// One accepted connection, from the accept to the end of its session, handshake included: when it
// last spoke, and how to close it from the accept loop to make room for a newer one.
struct Conn {
  Conn(std::uint64_t n, Strand st, SteadyTime now)
      : id(n), strand(std::move(st)), last_heard(now.time_since_epoch().count()) {}
  const std::uint64_t id;  // stamped on the envelopes it sends (GlobalWsEvent::connection)
  Strand strand;
  // Accept time, then the time of the latest message received or of the end of an answer to it
  // (any thread reads it).
  std::atomic<SteadyTime::rep> last_heard;
  // Under WsPlaces::m: answers to it in progress and its requests waiting for their family's
  // handler to take them (it is not closed to make room while either is above zero, nor while it is
  // paused waiting for room to offer its latest), whether its
  // request presented an admitted Origin, whether it is a newcomer beyond the bound whose request
  // is read before it gets a place, and whether its place was given back.
  int answering = 0;
  int waiting = 0;
  bool paused = false;            // its latest request was refused for room: it waits to offer it again
  std::size_t waiting_bytes = 0;  // the weight of its waiting requests
  bool admitted_origin = false;
  bool over_bound = false;
  bool ended = false;
  // On the strand: closes whatever the connection is at the moment (its stream during the
  // handshake, its client after), set by the session as it goes; `evicted` once it was chosen.
  std::function<void()> close;
  bool evicted = false;

  SteadyTime heard() const { return SteadyTime(SteadyTime::duration(last_heard.load(std::memory_order_relaxed))); }
  void hear(SteadyTime now) { last_heard.store(now.time_since_epoch().count(), std::memory_order_relaxed); }
};

enum class Admission { Admitted, MadeRoom, OverBound, Refused };

class WsPlaces {
 public:
  WsPlaces(std::size_t max_connections, std::size_t max_over_bound, std::chrono::milliseconds evict_silent_after)
      : max_connections_(max_connections), max_over_bound_(max_over_bound), evict_silent_after_(evict_silent_after) {}

  // Guards every field of every Conn marked so, the open list and the counters. The waiting marks
  // (ws_waiting.h) share it, as they decide who may be picked.
  std::mutex m;

  // A new connection with the next id, heard at `at`.
  std::shared_ptr<Conn> make_conn(Strand strand, SteadyTime at);
  // At its accept. A newcomer at the bound waits beyond it for its request to be read, while
  // fewer than max_over_bound do; else it is judged now, as one without an Origin. `evicted` is set
  // to the connection that made room, if one did.
  Admission admit_connection(const std::shared_ptr<Conn>& conn, SteadyTime at, std::shared_ptr<Conn>& evicted);
  // Once the request of a connection is read: notes its Origin, and for a newcomer beyond the
  // bound decides whether it gets a place.
  Admission request_read(const std::shared_ptr<Conn>& conn, bool admitted_origin, SteadyTime at,
                         std::shared_ptr<Conn>& evicted);
  // Gives back the place of a connection that ends. True the first time (a refusal or the end of
  // its task, whichever comes first), false after.
  bool forget(Conn* conn);

  // Under m: the open connections.
  const std::vector<std::shared_ptr<Conn>>& open() const { return open_; }

 private:
  // Under m. The open connection to close for a newcomer: when it presented an admitted origin,
  // the one silent longest among those that presented none; otherwise (or when there is none) the
  // one silent longest once it has been silent evict_silent_after. One being answered or waiting
  // is never chosen.
  std::vector<std::shared_ptr<Conn>>::iterator room_for(bool admitted_origin, SteadyTime at);
  // Under m: gives `conn` a place, closing the connection chosen by room_for when at the bound.
  Admission place(const std::shared_ptr<Conn>& conn, bool admitted_origin, SteadyTime at,
                  std::shared_ptr<Conn>& evicted);

  const std::size_t max_connections_;
  const std::size_t max_over_bound_;
  const std::chrono::milliseconds evict_silent_after_;
  std::vector<std::shared_ptr<Conn>> open_;
  std::size_t over_bound_ = 0;      // newcomers beyond the bound whose request is being read
  std::uint64_t next_conn_id_ = 1;  // 0 marks an envelope of no connection
};

}  // namespace service::tcp
