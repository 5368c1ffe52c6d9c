#pragma once
// The datagrams of senders other than the session's peer, waiting to be read by the UDP endpoint.
// Anyone on the LAN may send to the endpoint, so what waits here is bounded before anything of it
// is parsed, in the bytes it takes (cost()): per sender (`per_source_bytes`) and in all
// (`total_bytes`). A datagram beyond its sender's share is dropped. When all together would pass
// the total, a sender holding less than an even share of it takes the place of the newest datagram
// of the sender holding the most, so a flood from several addresses never shuts out a sender that
// sends little; otherwise the arrival is dropped. Senders take turns (take()), one datagram each,
// each sender's in arrival order.
//
// Not thread-safe: the endpoint's receive thread alone uses it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::tcp {

class StrangerQueues {
 public:
  struct Limits {
    std::size_t per_source_bytes = 256 * 1024;
    std::size_t total_bytes = 2 * 1024 * 1024;
  };
  struct Datagram {
    std::string source;
    std::string bytes;
  };

  explicit StrangerQueues(Limits limits);

  // Keeps a copy of `datagram` from `source` within the shares above; false when it was dropped.
  bool offer(std::string_view source, std::string_view datagram);
  // The next sender's oldest datagram, the senders in turn; nothing when none waits.
  std::optional<Datagram> take();
  // Every datagram waiting from `source`, oldest first (the sender became the session's peer).
  std::vector<std::string> take_all(std::string_view source);

  bool empty() const { return sources_.empty(); }
  // What waits, in the bytes it is counted as; datagrams dropped so far.
  std::size_t bytes() const { return bytes_; }
  std::uint64_t dropped() const { return dropped_; }

  // What a waiting datagram of `n` bytes takes: its block and its place in the sender's queue.
  static std::size_t cost(std::size_t n);
  // What a sender with datagrams waiting takes besides them: its entry and its queue's first blocks.
  static constexpr std::size_t kSourceBytes = 1024;

 private:
  struct Source {
    std::deque<std::string> datagrams;
    std::size_t bytes = 0;  // cost() of each, and kSourceBytes
  };
  using Sources = std::map<std::string, Source, std::less<>>;

  // Forgets a sender once nothing of it waits.
  void forget_if_empty(Sources::iterator it);

  Limits limits_;
  Sources sources_;
  std::string last_turn_;  // the sender that took the last turn
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace service::tcp
