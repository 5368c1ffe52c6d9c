#pragma once
// Answers to computers that are not the session peer (a pairing request refused because this
// computer is busy, the user's refusal): they leave apart from the session's own messages, never
// waiting, at a bounded cost whoever asks and however often.
//
// Anyone on the LAN can ask, from addresses nobody holds: an answer to such an address waits in
// its socket's send buffer for as long as the kernel tries to resolve it (about 3 s of ARP), so a
// crowd of them fills that buffer. The UDP endpoint sends them from a socket of their own with a
// small send buffer (the session's messages keep theirs); while that buffer is full they wait here,
// at most `count` answers and `bytes` of text, the oldest dropped first (a throttled log line says
// so), and leave in order once the socket takes datagrams again. Nothing here ever waits: an
// answer is sent at once, queued or dropped.
//
// Thread-safe: one lock, held while an answer is offered or the queue is sent; `Send` and `Arm`
// run under it and must not wait.
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace service::tcp {

class StrangerAnswers {
 public:
  struct Limits {
    std::size_t count = 64;
    std::size_t bytes = 64 * 1024;
  };
  // Sends one datagram without waiting: 0, or the errno (EAGAIN or EWOULDBLOCK: the buffer is full).
  using Send = std::function<int(const boost::asio::ip::udp::endpoint&, std::string_view)>;
  // Asks for writable() to be called once the socket takes a datagram again; asked once until then.
  using Arm = std::function<void()>;

  StrangerAnswers(Limits limits, Send send, Arm arm);

  // One answer: sent at once when nothing waits before it and the socket takes it, else queued
  // behind what waits (older answers dropped to make room). Fails only when the send failed for
  // another reason than a full buffer (nothing queued then).
  lib::Status answer(const boost::asio::ip::udp::endpoint& to, std::string_view text);
  // The socket takes datagrams again: what waits leaves in order until it is full again.
  void writable();

  // Answers dropped from the queue so far, and those waiting now.
  std::uint64_t dropped() const;
  std::size_t waiting() const;

 private:
  struct Waiting {
    boost::asio::ip::udp::endpoint to;
    std::string text;
  };
  void queue_locked(const boost::asio::ip::udp::endpoint& to, std::string_view text);

  const Limits limits_;
  const Send send_;
  const Arm arm_;
  mutable std::mutex m_;
  std::deque<Waiting> queue_;
  std::size_t bytes_ = 0;
  bool armed_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace service::tcp
