#include "service/tcp/udp_read_order.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "utils/sjson_limits.h"

namespace service::tcp {

std::size_t StrangerReadOrder::held(std::size_t bytes, std::size_t source_bytes) {
  // The class's node (its links, the arrival and the entry), the copy's characters and the
  // address's in blocks of their own, and the place in the sender's list.
  const std::size_t node = sjson::heap_block(4 * sizeof(void*) + sizeof(std::pair<const std::uint64_t, Entry>));
  const std::size_t address = source_bytes > sjson::kInlineTextBytes ? sjson::heap_block(source_bytes + 1) : 0;
  return node + sjson::heap_block(bytes + 1) + address;
}

std::size_t StrangerReadOrder::sender_held(std::size_t source_bytes) {
  // The index's node (its link, the address, the entry and the cached hash), the address's
  // characters when they do not fit in the string itself, and two slots of the index's table.
  const std::size_t node = sjson::heap_block(2 * sizeof(void*) + sizeof(std::pair<const std::string, Sender>));
  const std::size_t address = source_bytes > sjson::kInlineTextBytes ? sjson::heap_block(source_bytes + 1) : 0;
  return node + address + 2 * sizeof(void*);
}

std::vector<std::string> StrangerReadOrder::add(Datagram d, std::size_t cost) {
  unsigned cls = static_cast<unsigned>(std::bit_width(cost));
  const auto [it, is_new] = senders_.try_emplace(d.source);
  Sender& sender = it->second;
  if (is_new) {
    bytes_ += sender_held(d.source.size());
  } else if (sender.cls >= cls) {
    cls = sender.cls;
  } else {
    // Its waiting ones go up with it, so none is read after this one.
    Class& from = classes_[sender.cls];
    Class& to = classes_[cls];
    std::uint64_t arrival = sender.first;
    for (std::size_t i = 0; i < sender.waiting; ++i) {
      auto node = from.waiting.extract(arrival);
      arrival = node.mapped().next_of_sender;
      from.bytes -= node.mapped().held;
      to.bytes += node.mapped().held;
      to.waiting.insert(std::move(node));
    }
    if (from.waiting.empty()) from.deficit = 0;
  }
  const std::uint64_t arrival = next_arrival_++;
  if (sender.waiting > 0) {
    classes_[cls].waiting.at(sender.last).next_of_sender = arrival;
  } else {
    sender.first = arrival;
  }
  sender.cls = cls;
  sender.last = arrival;
  ++sender.waiting;
  const std::size_t size = held(d.bytes.size(), d.source.size());
  classes_[cls].waiting.emplace(arrival, Entry{std::move(d), cost, size});
  classes_[cls].bytes += size;
  ++count_;
  bytes_ += size;

  std::vector<std::string> dropped;
  while (count_ > limits_.datagrams || bytes_ > limits_.bytes) {
    unsigned most = 0;
    for (unsigned c = 1; c < kClasses; ++c)
      if (classes_[c].bytes > classes_[most].bytes) most = c;
    dropped.push_back(take_oldest(most).d.source);
  }
  return dropped;
}

StrangerReadOrder::Entry StrangerReadOrder::take_oldest(unsigned c) {
  Class& cl = classes_[c];
  auto node = cl.waiting.extract(cl.waiting.begin());
  Entry e = std::move(node.mapped());
  cl.bytes -= e.held;
  if (cl.waiting.empty()) cl.deficit = 0;
  --count_;
  bytes_ -= e.held;
  // All of a sender's wait in one class, in arrival order: the class's oldest is its sender's.
  const auto it = senders_.find(e.d.source);
  it->second.first = e.next_of_sender;
  if (--it->second.waiting == 0) {
    bytes_ -= sender_held(it->first.size());
    senders_.erase(it);
  }
  return e;
}

std::vector<StrangerReadOrder::Datagram> StrangerReadOrder::round(std::size_t cost) {
  std::vector<Datagram> out;
  while (out.empty() && count_ > 0) {
    std::size_t active = 0;
    for (const Class& c : classes_) active += c.waiting.empty() ? 0 : 1;
    const std::size_t part = std::max<std::size_t>(1, cost / active);
    // The cheaper classes first: of what a round reads, the quickest to read comes out first.
    for (unsigned c = 0; c < kClasses; ++c) {
      Class& cl = classes_[c];
      if (cl.waiting.empty()) continue;
      cl.deficit += part;
      while (!cl.waiting.empty() && cl.waiting.begin()->second.cost <= cl.deficit) {
        cl.deficit -= cl.waiting.begin()->second.cost;
        out.push_back(std::move(take_oldest(c).d));
      }
    }
  }
  return out;
}

}  // namespace service::tcp
