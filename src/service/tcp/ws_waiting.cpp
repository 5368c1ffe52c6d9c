#include "service/tcp/ws_waiting.h"

namespace service::tcp {

WsWaiting::Waiting WsWaiting::end_first_wait(std::deque<Waiting>& list, SteadyTime at) {
  auto w = std::move(list.front());
  list.pop_front();
  --w.conn->waiting;
  w.conn->hear(at);
  return w;
}

std::shared_ptr<Conn> WsWaiting::end_waits(types::GlobalWsEventType family, std::uint64_t serial) {
  auto& list = waiting_[family_index(family)];
  std::shared_ptr<Conn> found;
  const auto at = now_();
  while (!list.empty() && (serial == 0 || list.front().serial <= serial)) {
    auto w = end_first_wait(list, at);
    if (w.serial == serial) found = std::move(w.conn);
  }
  return found;
}

std::shared_ptr<void> WsWaiting::answering(const std::shared_ptr<WsWaiting>& self,
                                           const types::GlobalWsEvent& request) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lk(self->places_.m);
    // A request its family's handler takes stops waiting here and is answered from now on;
    // requests that handler skipped past (it fell behind) stop waiting too.
    if (request.serial != 0) conn = self->end_waits(request.evt_type, request.serial);
    if (!conn)
      for (const auto& c : self->places_.open())
        if (c->id == request.connection) conn = c;
    if (!conn || conn->ended) return nullptr;
    ++conn->answering;
  }
  // Points at the connection only to be non-empty; the deleter gives the mark back.
  return std::shared_ptr<void>(static_cast<void*>(conn.get()), [weak = std::weak_ptr<WsWaiting>(self), conn](void*) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lk(s->places_.m);
    --conn->answering;
    conn->hear(s->now_());
  });
}

std::shared_ptr<void> WsWaiting::serve_family(const std::shared_ptr<WsWaiting>& self, types::GlobalWsEventType family) {
  {
    std::lock_guard lk(self->places_.m);
    ++self->family_handlers_[family_index(family)];
  }
  return std::shared_ptr<void>(static_cast<void*>(self.get()), [weak = std::weak_ptr<WsWaiting>(self), family](void*) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lk(s->places_.m);
    if (--s->family_handlers_[family_index(family)] == 0) s->end_waits(family, 0);
  });
}

void WsWaiting::publish(types::GlobalWsEvent evt, const std::shared_ptr<Conn>& connection,
                        const std::function<bool(types::GlobalWsEvent)>& send,
                        const std::function<std::uint64_t()>& oldest_kept) {
  evt.connection = connection->id;
  const auto family = evt.evt_type;
  std::lock_guard publishing(publish_m_);
  evt.serial = next_serial_++;
  const auto serial = evt.serial;
  bool waits = false;
  {
    std::lock_guard lk(places_.m);
    if (family_handlers_[family_index(family)] > 0 && !connection->ended) {
      ++connection->waiting;
      waiting_[family_index(family)].push_back({serial, placed_, connection});
      waits = true;
    }
  }
  const bool taken = send(std::move(evt));
  std::lock_guard lk(places_.m);
  if (!taken) {
    // Nobody subscribed, so nobody will take it: it waits for nothing.
    auto& list = waiting_[family_index(family)];
    if (waits && !list.empty() && list.back().serial == serial) {
      --connection->waiting;
      list.pop_back();
    }
    return;
  }
  ++placed_;
  // Requests the channel no longer holds (their handler fell that far behind, or the channel's
  // byte budget dropped them) wait no more.
  const auto at = now_();
  const std::uint64_t oldest = oldest_kept();
  for (auto& list : waiting_)
    while (!list.empty() && list.front().slot < oldest) end_first_wait(list, at);
}

}  // namespace service::tcp
