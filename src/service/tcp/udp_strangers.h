#pragma once
// The datagrams of senders other than the session's peer, waiting to be read by the UDP endpoint.
// Anyone on the LAN may send to the endpoint, and from as many forged addresses as it likes, so what
// waits here is bounded before anything of it is parsed, in the bytes it really takes: each
// datagram as cost(), each sender's entry as source_cost(); per sender (`per_source_bytes`) and in
// all (`total_bytes`). A datagram beyond its sender's share is dropped. When all together would pass
// the total, a sender within its share takes the place of the newest datagram of the sender holding
// the most bytes (within a factor of two), if that one holds more datagrams than it would, or as many
// and more bytes, or, for a sender holding nothing yet, one datagram. So a flood from thousands of
// addresses, each holding one message-sized datagram or many tiny ones, never shuts out a sender
// that sends a message now and then: its message takes the place of a datagram of the crowd, of
// those holding the most the one held longest. However many senders there are, a share is never
// less than one datagram of kRoomBytes (a full Ethernet payload) besides the sender's entry, which
// costs under two hundred bytes. Otherwise the arrival is dropped. Senders take turns (take()), one
// datagram each, each sender's in arrival order.
//
// Every call costs the same whatever the number of senders: senders are found by a hash of their
// address, take turns in a ring and are sorted by what they hold into classes of powers of two, so
// the sender holding the most is the first of the highest class, found without a walk.
//
// Not thread-safe: the endpoint holds a lock of its own around every call (its receive thread offers,
// its strangers' reader takes).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace service::tcp {

class StrangerQueues {
 public:
  struct Limits {
    std::size_t per_source_bytes = 256 * 1024;
    std::size_t total_bytes = 512 * 1024;
  };
  struct Datagram {
    std::string source;
    std::string bytes;
  };

  explicit StrangerQueues(Limits limits);
  StrangerQueues(const StrangerQueues&) = delete;
  StrangerQueues& operator=(const StrangerQueues&) = delete;

  // Keeps a copy of `datagram` from `source` within the shares above; false when it was dropped.
  bool offer(std::string_view source, std::string_view datagram);
  // The next sender's oldest datagram, the senders in turn; nothing when none waits. A sender
  // `except` passes its turn to the next one (nothing when it is the only one waiting).
  std::optional<Datagram> take(std::string_view except = {});
  // The sender take(except) would take from next; null when none.
  const std::string* next_sender(std::string_view except = {}) const;
  // Every datagram waiting from `source`, oldest first (the sender became the session's peer).
  std::vector<std::string> take_all(std::string_view source);

  bool empty() const { return sources_.empty(); }
  // Senders with datagrams waiting.
  std::size_t senders() const { return sources_.size(); }
  // What waits, in the bytes it is counted as; datagrams dropped so far.
  std::size_t bytes() const { return bytes_; }
  std::uint64_t dropped() const { return dropped_; }

  // What a waiting datagram of `n` bytes takes: its place in the sender's list and its copy.
  static std::size_t cost(std::size_t n);
  // What a sender with datagrams waiting takes besides them, its address `address_size` long: its
  // entry in the index and its share of the index's table.
  static std::size_t source_cost(std::size_t address_size);
  // The datagram every sender's share has room for, whatever the number of senders.
  static constexpr std::size_t kRoomBytes = 1472;

 private:
  struct Source;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Sources = std::unordered_map<std::string, Source, Hash, std::equal_to<>>;
  struct Source {
    std::list<std::string> datagrams;
    std::size_t bytes = 0;  // cost() of each, and its source_cost()
    const std::string* address = nullptr;
    // The ring of turns, and the class of what it holds (the senders of one class in a list).
    Source* turn_prev = nullptr;
    Source* turn_next = nullptr;
    Source* class_prev = nullptr;
    Source* class_next = nullptr;
    unsigned size_class = 0;  // 0: in no class
  };
  static constexpr unsigned kClasses = 64;

  static unsigned class_of(std::size_t bytes);
  // What the datagrams `s` holds take (all it holds but its entry); it is in the class of that.
  static std::size_t held(const Source& s);
  void enter_class(Source& s);
  void leave_class(Source& s);
  void enter_ring(Source& s);
  void leave_ring(Source& s);
  // A sender holding the most (the first of the highest class), other than `except`; null if none.
  Source* largest_except(const Source* except) const;
  // Forgets a sender (out of its class already) and whatever of it is left.
  void forget(Sources::iterator it);

  Limits limits_;
  Sources sources_;
  Source* next_turn_ = nullptr;     // the ring's head: the sender whose turn is next
  Source* classes_[kClasses] = {};  // the first and the last sender of each class
  Source* class_last_[kClasses] = {};
  std::uint64_t occupied_ = 0;  // bit c: class c has senders
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace service::tcp
