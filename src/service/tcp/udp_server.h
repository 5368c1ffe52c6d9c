#pragma once
// The UDP endpoint of cross-screen sharing: receives the session datagrams on port 40001, stamps
// each envelope with the sender's IPv4 address and publishes it on a broadcast channel; sends every
// session message of this computer from one socket bound to an ephemeral port on first use.
//
// Receiving runs on a thread of its own (udp-recv) that drains the socket with recvmmsg and sorts
// each datagram by its sender before anything of it is parsed: the session peer's (set_peer_source)
// are read at once, in arrival order; every other sender's are copied, unread, into a bounded fair
// share (StrangerQueues, udp_strangers.h: per sender and in all, in bytes; beyond it dropped unread).
// The receive thread reads nothing else, so however many strangers send, at whatever rate, and
// however costly their datagrams are to parse, it drains the socket as a plain reader would and the
// peer's datagrams arrive as they would without them. Each datagram is read as before (the FileData
// shape through a fast reader, anything else through the strict JSON module) and each drain's
// envelopes are published at once, as shared immutable envelopes, in the order they were read.
//
// The strangers' datagrams are weighed and parsed by a thread of their own (udp-strangers), which
// takes them from the share in rounds (kStrangerRoundBytes), the senders in turn, one datagram of
// each at a time: first the text filter
// (set_stranger_text_filter) may drop one unread that holds nothing the session takes from a
// stranger; what is left waits to be read in classes of cost that take turns (StrangerReadOrder,
// Options::stranger_reading), then it is read, stamped and handed to the receive hook, published on the channel of
// all, and, when the stranger filter (set_stranger_filter) lets it through, handed to the strangers'
// intake (strangers_intake()), which never skips: while the intake is full that thread waits, and
// what strangers send meanwhile waits in the share, so the share and the read order (each by its
// fair rules) are the only places where anything of theirs is dropped.
//
// The peer's envelopes are published on two broadcast channels: the channel of all (subscribe()) and
// the peer's (subscribe_peer()), which the session loop reads beside the strangers' intake.
//
// Anyone on the LAN may send to the endpoint, so what it holds is bounded in bytes whoever sends:
// a datagram's JSON values are counted before it is parsed (more than sjson::kMaxOutsideValues:
// dropped unparsed), the strangers' datagrams waiting to be read weigh at most
// `strangers_bytes`, and the envelopes each channel keeps, taken by every subscriber or not (its
// ring keeps each until the slot is written again), weigh at most `max_channel_bytes` together,
// each counted as the most its parsed text can hold (types::envelope_weight), the oldest dropped
// first; the intake holds at most kStrangersIntakeEnvelopes envelopes and `strangers_intake_bytes`
// (or one envelope). A batch is published early once it weighs an eighth of that, so the envelopes
// read and not yet published add at most that much.
//
// Answers to senders that are not the peer (answer_stranger) leave from a socket of their own,
// never waiting and at a bounded cost (StrangerAnswers, udp_answers.h): an answer to an address
// nobody holds waits in that socket for its ARP, never in the one the session's messages leave by.
//
// Every member may be used from any thread or task; nothing needs to be held around a call.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/broadcast.h"
#include "lib/handoff.h"
#include "lib/result.h"
#include "service/tcp/udp_answers.h"
#include "service/tcp/udp_read_order.h"
#include "types/udp_event.h"
#include "utils/sjson.h"

namespace service::tcp {

// The largest UDP payload over IPv4, and the largest datagram the endpoint receives or sends.
inline constexpr std::size_t kMaxDatagram = 65507;
// Envelopes the broadcast channel keeps for a subscriber that fell behind, and what they may weigh
// together (8192 FileData envelopes weigh about 22 MiB).
inline constexpr std::size_t kUdpChannelCapacity = 8192;
inline constexpr std::size_t kUdpChannelBytes = 32 * 1024 * 1024;
// What the strangers' reader takes from their share at a time (a round, the senders in turn): up to
// the datagram that brings its text to kStrangerRoundBytes, at most kStrangerRoundDatagrams. Taking
// one costs only its weighing (what is parsed of a round is bounded by Options::stranger_reading), so a
// round takes far more than it parses: the share is emptied as fast as strangers fill it, and while
// the reader is behind, what it cannot parse is dropped by the read order's rules, by cost, rather than
// by age in the share.
inline constexpr std::size_t kStrangerRoundBytes = 64 * 1024;
inline constexpr std::size_t kStrangerRoundDatagrams = 64;
// While more waits in the share than a round took, the round parses for about as long as taking and
// weighing its datagrams took, if that is less than Options::stranger_reading says (at least one
// datagram): in
// StrangerReadOrder::cost, kStrangerTakeCost for each datagram taken and one for every
// kStrangerWeighedBytes of its text (weighing reads about that much in the time parsing takes for a
// value). So the share is emptied about as fast as strangers fill it, and what cannot be parsed is
// dropped by the read order's rules, by cost: a crowd of costly datagrams is mostly weighed and
// dropped, one of cheap datagrams mostly parsed.
inline constexpr std::size_t kStrangerTakeCost = 8;
inline constexpr std::size_t kStrangerWeighedBytes = 40;
// Envelopes the strangers' intake holds for the session loop before their reader waits for it.
inline constexpr std::size_t kStrangersIntakeEnvelopes = 16;
// The one error text of a destination that is not "a.b.c.d:port".
inline constexpr const char* kNoAddressesText = "no addresses to send data to";

class UdpServer {
 public:
  struct Options {
    // Datagrams longer than this are dropped whole (never parsed truncated).
    std::size_t max_datagram = kMaxDatagram;
    // Asked of the system for both sockets; file transfer bursts up to 128 datagrams at once.
    int receive_buffer_bytes = 8 * 1024 * 1024;
    int send_buffer_bytes = 4 * 1024 * 1024;
    // What the envelopes the channel keeps may weigh together (see above); 0: no bound but the
    // channel's slots.
    std::size_t max_channel_bytes = kUdpChannelBytes;
    // What the datagrams of senders other than the peer may take while they wait to be read, in
    // all and per sender (StrangerQueues). The senders take turns, one datagram each, so the total
    // also bounds how long a sender waits for its turn when a crowd fills it: at half a megabyte,
    // a few milliseconds of a busy core whatever the crowd sends.
    std::size_t strangers_bytes = 512 * 1024;
    std::size_t stranger_bytes = 256 * 1024;
    // What the envelopes the strangers' intake holds may weigh together.
    std::size_t strangers_intake_bytes = 2 * 1024 * 1024;
    // The answers' socket's send buffer, asked of the system, and what may wait while it is full.
    int answer_buffer_bytes = 64 * 1024;
    StrangerAnswers::Limits answers_waiting{};
    // How the strangers' reader orders what the text filter let through (StrangerReadOrder): the
    // cost a round reads, the classes of cost in turn, and what may wait to be read.
    StrangerReadOrder::Limits stranger_reading{};
    // How long the strangers' reader, with nothing to read, waits before it looks again: it is woken
    // as soon as a drain of the socket kept a stranger's datagram, so this only bounds a lost wake-up.
    std::chrono::milliseconds strangers_idle_wait{1000};
    // Back-off between attempts to bind the listening socket again after a fatal receive error.
    std::chrono::milliseconds rebind_backoff_min{100};
    std::chrono::milliseconds rebind_backoff_max{5000};
  };

  // Called for every envelope about to be published, already stamped: the peer's on the receive
  // loop, the strangers' on their reader (so from two threads). It must be quick and must not block (the session code
  // notes the time of the peer's last datagram, and hands forwarded input on at once, marking the envelope).
  using ReceiveHook = std::function<void(types::GlobalUdpEvent&)>;
  // Called on the receive loop for each of the peer's datagrams before it is read, with its address and
  // the peer channel's position it would be published at (how many envelopes were published on it
  // before).
  // True: the reader took the datagram, which is then neither read nor published. It must be quick
  // and must not block.
  using InlineReader =
      std::function<bool(std::string_view datagram, const std::string& source, std::uint64_t position)>;
  // Called on the receive loop before each drain of the socket: the address whose datagrams are the
  // session peer's, as the envelopes' source is written ("192.168.1.20"), or "" while there is no
  // session. It must be quick and must not block.
  using PeerSource = std::function<std::string()>;
  // Called on the strangers' reader for each envelope of a sender other than the peer, already
  // stamped: true when it goes to the strangers' intake. Without a filter every one does. It must be
  // quick and must not block.
  using StrangerFilter = std::function<bool(const types::GlobalUdpEvent&)>;
  // Called on the strangers' reader for each datagram of a sender other than the peer before it is
  // read: false when it certainly holds nothing the stranger filter lets through; it is then dropped
  // unread (no hook, no channel). Without one every datagram is read. It must be quick (it sees
  // every datagram a flood sends) and must not block.
  using StrangerTextFilter = std::function<bool(std::string_view datagram)>;

  // `addr` is "host:port" to listen on ("0.0.0.0:40001" for the process-wide endpoint). Binds
  // nothing; the receive loop runs on `executor` once run() is called.
  explicit UdpServer(std::string addr);
  UdpServer(std::string addr, boost::asio::any_io_executor executor, Options options);
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  const std::string& addr() const;

  // Binds the listening socket, logs "Starting UDP server at ..." and starts the receive loop.
  // Fails with the reason when the address does not resolve or bind; then no loop runs. A second
  // call while the loop runs does nothing and succeeds.
  lib::Status run();
  // True while the receive loop holds a bound socket.
  bool listening() const;
  // True when run() was called and its bind failed.
  bool bind_failed() const;
  // True while listening; otherwise whether the listening address could be bound right now (a
  // test bind, closed at once). Serialised with the endpoint's own binds, so a test bind can
  // never make run() fail.
  bool listening_or_bindable() const;
  // The bound listening address, while listening.
  std::optional<boost::asio::ip::udp::endpoint> local_endpoint() const;
  // Ends the receive loop and closes the listening socket (tests; the process endpoint runs forever).
  void stop();
  // Has every datagram already waiting in the listening socket read before it answers: true once
  // the receive loop, after the call began, found the socket empty (each of the peer's datagrams
  // read until then went through the inline reader or the receive hook; the strangers' wait in their
  // share), or when no receive loop listens; false
  // when `within` passed first. Blocks its caller: never call it on a runtime worker.
  bool read_waiting(std::chrono::milliseconds within);

  // A subscription that receives every envelope published from now on, in arrival order.
  lib::BroadcastReceiver<types::SharedUdpEvent> subscribe() const;
  // The same of the session peer's envelopes only (the inline reader's positions are this channel's).
  lib::BroadcastReceiver<types::SharedUdpEvent> subscribe_peer() const;
  // The strangers' envelopes the stranger filter let through, senders in turn, for one consumer
  // (the session loop): from the first call on, the strangers' reader waits for it whenever the
  // intake is full. Closed when the endpoint is destroyed.
  std::shared_ptr<lib::Handoff<types::SharedUdpEvent>> strangers_intake() const;
  std::size_t published_count() const;
  // What the envelopes the channel of all keeps weigh together (at most max_channel_bytes, or the
  // one newest envelope).
  std::size_t channel_bytes() const;

  // Datagrams of senders other than the peer dropped unread, beyond their share, so far.
  std::uint64_t strangers_dropped() const;

  void set_receive_hook(ReceiveHook hook);
  void set_inline_reader(InlineReader reader);
  void set_peer_source(PeerSource source);
  void set_stranger_filter(StrangerFilter filter);
  void set_stranger_text_filter(StrangerTextFilter filter);

  // Wraps `message` into an envelope with an empty `source_addr` and sends it to `dest`, which must
  // be a dotted IPv4 address, a colon and a port ("192.168.1.20:40001"); anything else fails with
  // "no addresses to send data to" and sends nothing.
  template <class P>
  boost::asio::awaitable<lib::Status> send_to(std::string dest, const P& message) {
    std::string text;
    try {
      text = types::udp_event_text_of(message);
    } catch (const std::exception& e) {
      co_return lib::fail(e.what());
    }
    co_return co_await send_str_to(std::move(dest), std::move(text));
  }
  // Sends `text` as one datagram from the shared sending socket; waits briefly when the socket's
  // buffer is full.
  boost::asio::awaitable<lib::Status> send_str_to(std::string dest, std::string text);
  // Sends several datagrams to one destination in order, as few system calls as the kernel allows
  // (sendmmsg); waits briefly when the socket's buffer is full. Fails at the first datagram that
  // cannot be sent (those before it have left).
  // The texts belong to the caller and must outlive the call.
  boost::asio::awaitable<lib::Status> send_many_to(std::string dest, std::vector<std::string_view> texts);
  // The same without waiting, for callers outside a coroutine: a full socket buffer is an error.
  lib::Status send_str_to_now(std::string_view dest, std::string_view text);
  // An answer to a sender that is not the session peer (`dest` as for send_to), from the answers'
  // socket: sent at once, or queued while that socket is full (the oldest dropped beyond its
  // bound); never waits. Fails for a destination that is not "a.b.c.d:port" or a send refused for
  // another reason than a full buffer.
  lib::Status answer_stranger(std::string_view dest, std::string_view text);
  // Answers dropped from the answers' queue so far.
  std::uint64_t stranger_answers_dropped() const;
  // The local port of the sending socket, once it exists.
  std::optional<unsigned short> send_port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Parses a destination "a.b.c.d:port" (numeric IPv4 only, port 1..65535).
std::optional<boost::asio::ip::udp::endpoint> parse_ipv4_destination(std::string_view dest);

// The process-wide UDP endpoint on "0.0.0.0:" + GLOBAL_SERVER_PORT().global_udp_channel, created
// on first use on the process runtime; its receive loop starts when the start-up task runs it.
UdpServer& GLOBAL_UDP_CHANNEL();

}  // namespace service::tcp
