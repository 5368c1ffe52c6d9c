#include "service/tcp/udp_strangers.h"

#include <utility>

#include "utils/sjson_limits.h"

namespace service::tcp {

StrangerQueues::StrangerQueues(Limits limits) : limits_(limits) {}

std::size_t StrangerQueues::cost(std::size_t n) {
  // The copy's characters and terminator in a block of their own; its string in the queue's
  // blocks, with their share of the queue's index.
  return sjson::heap_block(n + 1) + sizeof(std::string) + 16;
}

bool StrangerQueues::offer(std::string_view source, std::string_view datagram) {
  const std::size_t c = cost(datagram.size());
  auto it = sources_.find(source);
  const bool known = it != sources_.end();
  const std::size_t would_hold = (known ? it->second.bytes : kSourceBytes) + c;
  const std::size_t added = c + (known ? 0 : kSourceBytes);
  if (would_hold > limits_.per_source_bytes) {
    ++dropped_;
    return false;
  }
  while (bytes_ + added > limits_.total_bytes) {
    // Room is made only for a sender within an even share, and only by one holding more.
    const std::size_t senders = sources_.size() + (known ? 0 : 1);
    auto largest = sources_.end();
    for (auto s = sources_.begin(); s != sources_.end(); ++s)
      if (s != it && (largest == sources_.end() || s->second.bytes > largest->second.bytes)) largest = s;
    if (would_hold > limits_.total_bytes / senders || largest == sources_.end() ||
        largest->second.bytes <= would_hold) {
      ++dropped_;
      return false;
    }
    auto& newest = largest->second.datagrams.back();
    const std::size_t freed = cost(newest.size());
    largest->second.datagrams.pop_back();
    largest->second.bytes -= freed;
    bytes_ -= freed;
    ++dropped_;
    forget_if_empty(largest);
  }
  if (!known) {
    it = sources_.emplace(std::string(source), Source{}).first;
    it->second.bytes = kSourceBytes;
    bytes_ += kSourceBytes;
  }
  it->second.datagrams.emplace_back(datagram);
  it->second.bytes += c;
  bytes_ += c;
  return true;
}

std::optional<StrangerQueues::Datagram> StrangerQueues::take() {
  if (sources_.empty()) return std::nullopt;
  auto it = sources_.upper_bound(last_turn_);
  if (it == sources_.end()) it = sources_.begin();
  Datagram d{it->first, std::move(it->second.datagrams.front())};
  it->second.datagrams.pop_front();
  const std::size_t freed = cost(d.bytes.size());
  it->second.bytes -= freed;
  bytes_ -= freed;
  last_turn_ = it->first;
  forget_if_empty(it);
  return d;
}

std::vector<std::string> StrangerQueues::take_all(std::string_view source) {
  std::vector<std::string> out;
  auto it = sources_.find(source);
  if (it == sources_.end()) return out;
  out.assign(std::make_move_iterator(it->second.datagrams.begin()),
             std::make_move_iterator(it->second.datagrams.end()));
  bytes_ -= it->second.bytes;
  sources_.erase(it);
  return out;
}

void StrangerQueues::forget_if_empty(Sources::iterator it) {
  if (!it->second.datagrams.empty()) return;
  bytes_ -= it->second.bytes;  // kSourceBytes, all that is left
  sources_.erase(it);
}

}  // namespace service::tcp
