/*
 * Queues requests per family, with one deque per connection and the connections taking turns, and
 * counts each waiting request and each live answer mark on its connection. offer() adds a request
 * under places_.m, or records the connection's room call when a bound is passed. take() pops the
 * oldest request of the connection at the front and returns it with a mark. The last serve_family
 * mark or close() gives up what remains. Callbacks (takers, rooms) are gathered under the lock and
 * called only after it is released.
 */
#include "service/tcp/ws_waiting.h"

#include <utility>

namespace service::tcp {

namespace {

// Run by callers only after places_.m is released; empty functions are skipped.
void call_all(std::vector<std::function<void()>>& calls) {
  for (auto& f : calls)
    if (f) f();
}

}  // namespace

// Undoes exactly what offer added: the count, the connection's bytes and the total bytes; hear(at)
// records the contact time.
void WsWaiting::end_wait(const std::shared_ptr<Conn>& conn, const Waiting& w, SteadyTime at) {
  --conn->waiting;
  conn->waiting_bytes -= w.weight;
  all_bytes_ -= w.weight;
  conn->hear(at);
}

std::vector<std::function<void()>> WsWaiting::give_up(Family& f) {
  const auto at = now_();
  // A connection is in turns exactly while its queue is non-empty, so this releases each waiting
  // request once.
  for (const auto& conn : f.turns)
    for (const auto& w : f.queues[conn.get()]) end_wait(conn, w, at);
  f.turns.clear();
  f.queues.clear();
  // The room calls go back to the caller, who must run them after unlocking, or paused connections
  // would never resume.
  return take_rooms();
}

std::shared_ptr<void> WsWaiting::mark(const std::shared_ptr<WsWaiting>& self, const std::shared_ptr<Conn>& conn) {
  // An ended or missing connection gets an empty mark that counts nothing, so its deleter never
  // decrements.
  if (!conn || conn->ended) return nullptr;
  ++conn->answering;
  // Points at the connection only to be non-empty; the deleter gives the mark back.
  return std::shared_ptr<void>(static_cast<void*>(conn.get()), [weak = std::weak_ptr<WsWaiting>(self), conn](void*) {
    auto s = weak.lock();
    // Once the endpoint is gone there is no count left to give back.
    if (!s) return;
    std::lock_guard lk(s->places_.m);
    --conn->answering;
    conn->hear(s->now_());
  });
}

std::shared_ptr<void> WsWaiting::answering(const std::shared_ptr<WsWaiting>& self,
                                           const types::GlobalWsEvent& request) {
  std::lock_guard lk(self->places_.m);
  std::shared_ptr<Conn> conn;
  // With no open connection of that id, conn stays null and the mark is empty.
  for (const auto& c : self->places_.open())
    if (c->id == request.connection) conn = c;
  return mark(self, conn);
}

std::shared_ptr<void> WsWaiting::serve_family(const std::shared_ptr<WsWaiting>& self, types::GlobalWsEventType family) {
  {
    std::lock_guard lk(self->places_.m);
    ++self->families_[family_index(family)].handlers;
  }
  return std::shared_ptr<void>(static_cast<void*>(self.get()), [weak = std::weak_ptr<WsWaiting>(self), family](void*) {
    auto s = weak.lock();
    if (!s) return;
    std::vector<std::function<void()>> rooms;
    {
      std::lock_guard lk(s->places_.m);
      auto& f = s->families_[family_index(family)];
      // Only the drop to zero gives the family up, and its room calls run after the lock is
      // released.
      if (--f.handlers == 0) rooms = s->give_up(f);
    }
    call_all(rooms);
  });
}

WsWaiting::Offer WsWaiting::offer(types::GlobalWsEvent& evt, const std::shared_ptr<Conn>& connection,
                                  std::size_t weight, std::function<void()> room) {
  evt.connection = connection->id;
  std::vector<std::function<void()>> takers;
  {
    std::lock_guard lk(places_.m);
    auto& f = families_[family_index(evt.evt_type)];
    // Unlike Full, NotServed clears paused because the connection is not waiting for room.
    if (f.handlers == 0 || closed_) {
      connection->paused = false;
      return Offer::NotServed;
    }
    // A connection with nothing waiting may pass its own bounds by one request, however heavy. The
    // bound of all counts every waiting request, those of connections that closed included; when
    // nothing waits at all one request is taken whatever it weighs, so none is too heavy ever to go.
    const bool own_room =
        connection->waiting == 0 || (static_cast<std::size_t>(connection->waiting) < bounds_.requests &&
                                     connection->waiting_bytes + weight <= bounds_.bytes);
    // Example: with all_bytes of 16 MiB and 16 MiB minus 10 bytes waiting, a 20-byte request is
    // refused; with nothing waiting, even a 20 MiB request is taken.
    const bool all_room = all_bytes_ == 0 || all_bytes_ + weight <= bounds_.all_bytes;
    if (!own_room || !all_room) {
      connection->paused = true;
      rooms_.push_back(std::move(room));
      return Offer::Full;
    }
    connection->paused = false;
    auto& queue = f.queues[connection.get()];
    // An empty queue means the connection is not in turns, so it joins the back of the rotation
    // once.
    if (queue.empty()) f.turns.push_back(connection);
    queue.push_back({std::move(evt), weight});
    ++connection->waiting;
    connection->waiting_bytes += weight;
    all_bytes_ += weight;
    // Every handler waiting for this family is woken once; each then calls take again.
    takers = std::exchange(f.takers, {});
  }
  call_all(takers);
  return Offer::Queued;
}

std::optional<WsWaiting::Taken> WsWaiting::take(const std::shared_ptr<WsWaiting>& self, types::GlobalWsEventType family,
                                                std::function<void()> wake, bool& closed) {
  std::optional<Taken> taken;
  std::vector<std::function<void()>> rooms;
  {
    std::lock_guard lk(self->places_.m);
    closed = self->closed_;
    if (closed) return std::nullopt;
    auto& f = self->families_[family_index(family)];
    // No connection has a request waiting; wake stays stored until offer or close calls it.
    if (f.turns.empty()) {
      f.takers.push_back(std::move(wake));
      return std::nullopt;
    }
    // The connection whose turn it is gives its oldest request, then waits for its next turn.
    auto conn = std::move(f.turns.front());
    f.turns.pop_front();
    auto q = f.queues.find(conn.get());
    Waiting w = std::move(q->second.front());
    q->second.pop_front();
    // A connection with more requests rejoins the back. Example: A holds a1 and a2 and B holds b1,
    // with turns A then B; takes then give a1, then b1, then a2.
    if (q->second.empty())
      f.queues.erase(q);
    else
      f.turns.push_back(conn);
    self->end_wait(conn, w, self->now_());
    taken.emplace(Taken{std::move(w.evt), mark(self, conn)});
    // Taking a request frees room, so every pending room call is now due.
    rooms = self->take_rooms();
  }
  call_all(rooms);
  return taken;
}

void WsWaiting::close() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lk(places_.m);
    // Later offers then answer NotServed, and take reports closed.
    closed_ = true;
    for (auto& f : families_) {
      for (auto& r : give_up(f)) calls.push_back(std::move(r));
      for (auto& t : std::exchange(f.takers, {})) calls.push_back(std::move(t));
    }
  }
  call_all(calls);
}

}  // namespace service::tcp
