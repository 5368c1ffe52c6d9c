#pragma once
// The order in which the strangers' reader reads what it took from the strangers' share. Reading a
// datagram (parsing it) costs about as much as its values and its bytes (cost()), and what anyone
// sends may come from thousands of forged addresses; so while the reader is behind, a crowd of
// costly datagrams must not hold back a cheap message, nor a crowd of cheap ones a costly message.
// Datagrams wait here in classes of cost, a power of two apart, and the classes take turns: each
// round gives every class with datagrams waiting an equal part of the round's cost (`round_cost`),
// and a class reads its oldest first while its part lasts (deficit round robin; what is left of a
// part is kept for its next turn). A crowd therefore delays or displaces a message only when its
// datagrams cost as much to read, within a factor of two, and come faster than they are read.
//
// A sender's waiting datagrams are all in one class, the costliest of theirs that waits (a costlier
// one takes the others up with it), so each sender's are read in the order it sent them. At most
// `datagrams` datagrams and `bytes` bytes (as held: the copies and their entries) wait: beyond
// either, the class holding the most bytes gives up its oldest.
//
// Not thread-safe: only the strangers' reader uses it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/tcp/udp_strangers.h"

namespace service::tcp {

class StrangerReadOrder {
 public:
  struct Limits {
    std::size_t round_cost = 1024;
    std::size_t datagrams = 256;
    std::size_t bytes = 512 * 1024;
  };
  using Datagram = StrangerQueues::Datagram;

  explicit StrangerReadOrder(Limits limits) : limits_(limits) {}
  StrangerReadOrder(const StrangerReadOrder&) = delete;
  StrangerReadOrder& operator=(const StrangerReadOrder&) = delete;

  // What reading a datagram of `values` JSON values and `bytes` bytes costs: a value each, and one
  // for every 64 bytes of text (a value of an empty object and 64 bytes of a string take about as
  // long to parse).
  static std::size_t cost(std::size_t values, std::size_t bytes) { return values + bytes / 64; }
  // What a waiting datagram of `bytes` bytes from an address `source_bytes` long is counted as.
  static std::size_t held(std::size_t bytes, std::size_t source_bytes);
  // What a sender with datagrams waiting is counted as besides them, its address `source_bytes` long.
  static std::size_t sender_held(std::size_t source_bytes);

  // Keeps `d`, of cost `cost`; answers the senders of the datagrams dropped to make room, oldest
  // first (`d` itself among them when its class held the most).
  std::vector<std::string> add(Datagram d, std::size_t cost);
  // The datagrams to read now, in the order to read them: a round of the classes' turns, sharing
  // `cost` (Limits::round_cost unless given), and more rounds while none was read and some wait.
  std::vector<Datagram> round() { return round(limits_.round_cost); }
  std::vector<Datagram> round(std::size_t cost);

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    Datagram d;
    std::size_t cost = 0;
    std::size_t held = 0;
    std::uint64_t next_of_sender = 0;  // the arrival of its sender's next (when it has one)
  };
  struct Class {
    std::map<std::uint64_t, Entry> waiting;  // by arrival, oldest first
    std::size_t bytes = 0;
    std::size_t deficit = 0;
  };
  struct Sender {
    unsigned cls = 0;
    std::size_t waiting = 0;
    std::uint64_t first = 0, last = 0;  // the arrivals of its oldest and newest
  };
  static constexpr unsigned kClasses = 65;  // std::bit_width of a std::size_t

  // Takes the oldest of class `c` out (and out of its sender's list).
  Entry take_oldest(unsigned c);

  Limits limits_;
  Class classes_[kClasses];
  std::unordered_map<std::string, Sender> senders_;
  std::uint64_t next_arrival_ = 0;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace service::tcp
