#include "service/tcp/udp_strangers.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "utils/sjson_limits.h"

namespace service::tcp {

StrangerQueues::StrangerQueues(Limits limits) : limits_(limits) {}

std::size_t StrangerQueues::cost(std::size_t n) {
  // The list's node holding the copy's string, and the copy's characters and terminator in a
  // block of their own (counted even when a short copy is kept in the string itself).
  return sjson::heap_block(2 * sizeof(void*) + sizeof(std::string)) + sjson::heap_block(n + 1);
}

std::size_t StrangerQueues::source_cost(std::size_t address_size) {
  // The index's node (its link, the address, the entry and the cached hash), the address's
  // characters when they do not fit in the string itself, and two slots of the index's table (it
  // keeps at most one entry per slot, and grows by doubling).
  const std::size_t node = sjson::heap_block(2 * sizeof(void*) + sizeof(std::pair<const std::string, Source>));
  const std::size_t address = address_size > sjson::kInlineTextBytes ? sjson::heap_block(address_size + 1) : 0;
  return node + address + 2 * sizeof(void*);
}

unsigned StrangerQueues::class_of(std::size_t bytes) {
  return std::min<unsigned>(kClasses - 1, static_cast<unsigned>(std::bit_width(bytes)));
}

std::size_t StrangerQueues::held(const Source& s) { return s.bytes - source_cost(s.address->size()); }

void StrangerQueues::enter_class(Source& s) {
  // Every datagram counts, the oldest too: a crowd holding one each gives way to a newcomer.
  s.size_class = class_of(held(s));
  // Last in its class: of senders holding about as much, the one that has held it longest gives
  // way first.
  Source*& last = class_last_[s.size_class];
  s.class_next = nullptr;
  s.class_prev = last;
  if (last) {
    last->class_next = &s;
  } else {
    classes_[s.size_class] = &s;
  }
  last = &s;
  occupied_ |= std::uint64_t{1} << s.size_class;
}

void StrangerQueues::leave_class(Source& s) {
  if (s.size_class == 0) return;
  if (s.class_prev) {
    s.class_prev->class_next = s.class_next;
  } else {
    classes_[s.size_class] = s.class_next;
  }
  if (s.class_next) {
    s.class_next->class_prev = s.class_prev;
  } else {
    class_last_[s.size_class] = s.class_prev;
  }
  if (!classes_[s.size_class]) occupied_ &= ~(std::uint64_t{1} << s.size_class);
  s.class_prev = s.class_next = nullptr;
  s.size_class = 0;
}

void StrangerQueues::enter_ring(Source& s) {
  if (!next_turn_) {
    s.turn_prev = s.turn_next = &s;
    next_turn_ = &s;
    return;
  }
  // Last in the turns: just before the one whose turn is next.
  s.turn_next = next_turn_;
  s.turn_prev = next_turn_->turn_prev;
  s.turn_prev->turn_next = &s;
  next_turn_->turn_prev = &s;
}

void StrangerQueues::leave_ring(Source& s) {
  if (s.turn_next == &s) {
    next_turn_ = nullptr;
  } else {
    s.turn_prev->turn_next = s.turn_next;
    s.turn_next->turn_prev = s.turn_prev;
    if (next_turn_ == &s) next_turn_ = s.turn_next;
  }
  s.turn_prev = s.turn_next = nullptr;
}

StrangerQueues::Source* StrangerQueues::largest_except(const Source* except) const {
  std::uint64_t mask = occupied_;
  while (mask != 0) {
    const unsigned c = static_cast<unsigned>(std::bit_width(mask)) - 1;
    Source* s = classes_[c];
    if (s == except) s = s->class_next;
    if (s) return s;
    mask &= ~(std::uint64_t{1} << c);  // only `except` holds this much: the next class down
  }
  return nullptr;
}

bool StrangerQueues::offer(std::string_view source, std::string_view datagram) {
  const std::size_t c = cost(datagram.size());
  auto it = sources_.find(source);
  const bool known = it != sources_.end();
  const std::size_t entry = known ? 0 : source_cost(source.size());
  const std::size_t would_hold = (known ? it->second.bytes : entry) + c;
  const std::size_t added = c + entry;
  if (would_hold > limits_.per_source_bytes) {
    ++dropped_;
    return false;
  }
  Source* self = known ? &it->second : nullptr;
  // How many datagrams it would hold, and what they would take.
  const std::size_t would_count = (known ? self->datagrams.size() : 0) + 1;
  const std::size_t would_held = (known ? held(*self) : 0) + c;
  while (bytes_ + added > limits_.total_bytes) {
    // Room is made only for a sender within its share, and only by one holding more than it would:
    // more datagrams, or as many and more bytes. A sender holding nothing yet takes the place of one
    // holding a datagram as its only one, the sender holding the most bytes first and of those the
    // one holding them longest: however many senders hold one datagram each, a newcomer's message
    // finds room, and a sender sending one message at a time is never shut out. However many
    // senders share the total, a share holds at least one datagram of kRoomBytes.
    const std::size_t senders = sources_.size() + (known ? 0 : 1);
    const std::size_t share = std::max(limits_.total_bytes / senders, source_cost(source.size()) + cost(kRoomBytes));
    Source* largest = largest_except(self);
    const bool gives_way =
        largest && (largest->datagrams.size() > would_count ||
                    (largest->datagrams.size() == would_count && (!known || held(*largest) > would_held)));
    if (would_hold > share || !gives_way) {
      ++dropped_;
      return false;
    }
    const std::size_t freed = cost(largest->datagrams.back().size());
    largest->datagrams.pop_back();
    leave_class(*largest);
    largest->bytes -= freed;
    bytes_ -= freed;
    ++dropped_;
    if (largest->datagrams.empty()) {
      forget(sources_.find(*largest->address));
    } else {
      enter_class(*largest);
    }
  }
  if (!known) {
    it = sources_.try_emplace(std::string(source)).first;
    self = &it->second;
    self->address = &it->first;
    self->bytes = entry;
    bytes_ += entry;
    enter_ring(*self);
  } else {
    leave_class(*self);
  }
  self->datagrams.emplace_back(datagram);
  self->bytes += c;
  bytes_ += c;
  enter_class(*self);
  return true;
}

std::optional<StrangerQueues::Datagram> StrangerQueues::take(std::string_view except) {
  if (!next_turn_) return std::nullopt;
  if (!except.empty() && *next_turn_->address == except) {
    if (next_turn_->turn_next == next_turn_) return std::nullopt;
    next_turn_ = next_turn_->turn_next;
  }
  Source& s = *next_turn_;
  Datagram d{*s.address, std::move(s.datagrams.front())};
  s.datagrams.pop_front();
  const std::size_t freed = cost(d.bytes.size());
  leave_class(s);
  s.bytes -= freed;
  bytes_ -= freed;
  next_turn_ = s.turn_next;  // the ring turns: this sender is now the last
  if (s.datagrams.empty()) {
    forget(sources_.find(d.source));
  } else {
    enter_class(s);
  }
  return d;
}

const std::string* StrangerQueues::next_sender(std::string_view except) const {
  if (!next_turn_) return nullptr;
  if (!except.empty() && *next_turn_->address == except) {
    if (next_turn_->turn_next == next_turn_) return nullptr;
    return next_turn_->turn_next->address;
  }
  return next_turn_->address;
}

std::vector<std::string> StrangerQueues::take_all(std::string_view source) {
  std::vector<std::string> out;
  auto it = sources_.find(source);
  if (it == sources_.end()) return out;
  out.assign(std::make_move_iterator(it->second.datagrams.begin()),
             std::make_move_iterator(it->second.datagrams.end()));
  leave_class(it->second);
  forget(it);
  return out;
}

void StrangerQueues::forget(Sources::iterator it) {
  leave_ring(it->second);
  bytes_ -= it->second.bytes;
  sources_.erase(it);
  // A crowd that came and went leaves the index's table as large as it grew: let it go.
  if (sources_.empty()) Sources().swap(sources_);
}

}  // namespace service::tcp
