#include "service/tcp/udp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "global/globals.h"
#include "lib/runtime.h"
#include "lib/stage_trace.h"
#include "service/tcp/addr.h"
#include "service/tcp/udp_strangers.h"
#include "types/udp_fast_path.h"
#include "utils/fsutil.h"
#include "utils/log.h"
#include "utils/sjson_limits.h"

namespace service::tcp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

using utils::LogCategory;
using utils::LogLevel;

std::string errno_text(int e) { return utils::io_error_text(std::error_code(e, std::generic_category())); }

// Errors after which the listening socket itself cannot be trusted any more.
bool is_fatal_receive_errno(int e) { return e == EBADF || e == ENOTSOCK || e == EINVAL || e == EFAULT; }

// Dotted-quad text of the four bytes at `b`, written at `out` (at least INET_ADDRSTRLEN long), as
// inet_ntop writes it but without its formatting machinery: it runs for every datagram a flood sends.
std::string_view ipv4_text(const unsigned char* b, char* out) {
  char* p = out;
  for (int i = 0; i < 4; ++i) {
    unsigned v = b[i];
    if (i) *p++ = '.';
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return {out, static_cast<std::size_t>(p - out)};
}

// The sender's IP address as text, without the port, written at `buf`; empty for another family.
std::string_view source_ip_text(const sockaddr_storage& from, char (&buf)[INET6_ADDRSTRLEN]) {
  if (from.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
    return ipv4_text(reinterpret_cast<const unsigned char*>(&sin->sin_addr), buf);
  }
  if (from.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&from);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr))
      return ipv4_text(reinterpret_cast<const unsigned char*>(&sin6->sin6_addr) + 12, buf);
    if (!::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, INET6_ADDRSTRLEN)) return {};
    return buf;
  }
  return {};
}

// Asks for a large socket buffer; the system caps SO_RCVBUF/SO_SNDBUF at its own maximum unless the
// process may force it. Answers the size in effect.
int request_buffer(int fd, bool receive, int bytes) {
  const int force = receive ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
  const int plain = receive ? SO_RCVBUF : SO_SNDBUF;
  if (::setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
  int got = 0;
  socklen_t len = sizeof got;
  ::getsockopt(fd, SOL_SOCKET, plain, &got, &len);
  return got;
}

// At most one log line per second for a repeating receive error, with the number left out.
class ErrorLogLimiter {
 public:
  void report(const std::string& what) {
    const auto now = std::chrono::steady_clock::now();
    if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::seconds(1)) {
      ++suppressed_;
      return;
    }
    std::string line = "UDP receive failed: " + what;
    if (suppressed_ > 0) line += " (" + std::to_string(suppressed_) + " similar failures not logged)";
    utils::print_log(LogLevel::WARNING, LogCategory::Common, std::move(line));
    suppressed_ = 0;
    last_ = now;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t suppressed_ = 0;
};

}  // namespace

std::optional<udp::endpoint> parse_ipv4_destination(std::string_view dest) {
  const auto colon = dest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view port_text = dest.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned long port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  boost::system::error_code ec;
  // inet_pton rules: exactly four decimal parts, nothing else (no names, no short forms).
  const auto address = asio::ip::make_address_v4(std::string(dest.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  return udp::endpoint(address, static_cast<unsigned short>(port));
}

struct UdpServer::Impl : std::enable_shared_from_this<UdpServer::Impl> {
  Impl(std::string a, asio::any_io_executor ex, Options o)
      : addr(std::move(a)),
        executor(ex),
        strand(asio::make_strand(ex)),
        options(o),
        event_tx(kUdpChannelCapacity, o.max_channel_bytes),
        peer_tx(kUdpChannelCapacity, o.max_channel_bytes),
        strangers({o.stranger_bytes, o.strangers_bytes}),
        intake(
            std::make_shared<lib::Handoff<types::SharedUdpEvent>>(kStrangersIntakeEnvelopes, o.strangers_intake_bytes)),
        answers(
            o.answers_waiting, [this](const udp::endpoint& ep, std::string_view text) { return send_answer(ep, text); },
            [this] { arm_answers(); }) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  const std::string addr;
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;  // the listening socket's executor (it is read on the receive thread)
  const Options options;
  lib::BroadcastSender<types::SharedUdpEvent> event_tx;  // every envelope (subscribe())
  lib::BroadcastSender<types::SharedUdpEvent> peer_tx;   // the session peer's
  int wake_fd = -1;                                      // written by stop() to wake the receive thread

  // Held around every bind of the listening address, the endpoint's and the port probe's, so the
  // probe's short-lived socket never takes the port from under the endpoint. Taken before
  // state_mutex when both are needed.
  std::mutex bind_mutex;
  // Listening side.
  std::mutex state_mutex;
  bool started = false;
  bool failed = false;
  std::optional<udp::endpoint> bound;
  std::shared_ptr<udp::socket> listen_socket;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> published{0};

  // read_waiting's asks, numbered; the receive loop answers the last one it saw before a read that
  // found the socket empty.
  std::mutex read_mutex;
  std::condition_variable read_cv;
  std::atomic<std::uint64_t> read_asked{0};
  std::atomic<std::uint64_t> read_answered{0};
  void answer_read_asks(std::uint64_t asked) {
    if (asked <= read_answered.load(std::memory_order_relaxed)) return;
    std::lock_guard lk(read_mutex);
    read_answered.store(asked, std::memory_order_relaxed);
    read_cv.notify_all();
  }

  std::mutex hook_mutex;
  std::shared_ptr<const ReceiveHook> hook;
  std::shared_ptr<const InlineReader> inline_reader;
  std::shared_ptr<const PeerSource> peer_source;
  std::shared_ptr<const StrangerFilter> stranger_filter;
  std::shared_ptr<const StrangerTextFilter> stranger_text_filter;
  // Envelopes published on the peer's channel so far (its position); touched by the receive thread
  // only.
  std::uint64_t channel_position = 0;
  // Strangers' datagrams waiting to be read, guarded by strangers_mutex: the receive thread offers,
  // the strangers' reader takes (woken by strangers_cv). What was dropped, for any thread.
  std::mutex strangers_mutex;
  std::condition_variable strangers_cv;
  StrangerQueues strangers;
  std::atomic<std::uint64_t> strangers_dropped{0};
  // Held by the strangers' reader from the look at the peer before a take until the datagram taken
  // is published, and by the receive thread while it takes what waits of a sender that has just
  // become the peer: a datagram of that sender is read either before all it sends next or with it.
  std::mutex reading_mutex;
  // The strangers' envelopes for the session loop; `intake_attached` once someone took it.
  std::shared_ptr<lib::Handoff<types::SharedUdpEvent>> intake;
  mutable std::atomic<bool> intake_attached{false};
  std::atomic<bool> strangers_reader_running{false};

  // Sending side: created once, on the first send; then shared by every sender.
  std::mutex send_mutex;
  std::shared_ptr<udp::socket> send_socket;

  // Answers to senders that are not the peer: a socket of their own, created on the first answer
  // (under the answers' lock, which every use of it holds), and what waits while it is full.
  std::shared_ptr<udp::socket> answer_socket;
  StrangerAnswers answers;

  // StrangerAnswers' Send: one non-blocking sendto from the answers' socket.
  int send_answer(const udp::endpoint& ep, std::string_view text) {
    if (!answer_socket) {
      boost::system::error_code ec;
      auto sock = open_sending_socket(options.answer_buffer_bytes, ec);
      if (ec) return ec.value();  // the next answer tries again
      answer_socket = std::move(sock);
    }
    return send_once(*answer_socket, ep, text);
  }
  // StrangerAnswers' Arm: a wait for the answers' socket to take datagrams again, on the runtime.
  // It holds the endpoint weakly: an endpoint destroyed meanwhile closes the socket and the wait.
  void arm_answers() {
    std::weak_ptr<Impl> weak = weak_from_this();
    answer_socket->async_wait(udp::socket::wait_write, [weak](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->answers.writable();
    });
  }

  lib::Result<std::shared_ptr<udp::socket>> bind_listen_socket(const udp::endpoint& ep) {
    auto sock = std::make_shared<udp::socket>(strand);
    boost::system::error_code ec;
    sock->open(ep.protocol(), ec);
    if (!ec) {
      const int got = request_buffer(sock->native_handle(), true, options.receive_buffer_bytes);
      if (got < options.receive_buffer_bytes) {
        utils::print_log(LogLevel::WARNING, LogCategory::Common,
                         "UDP receive buffer is " + std::to_string(got) + " bytes, asked for " +
                             std::to_string(options.receive_buffer_bytes) +
                             " (raise net.core.rmem_max to absorb transfer bursts)");
      }
      sock->bind(ep, ec);
    }
    if (!ec) sock->non_blocking(true, ec);
    if (ec) return lib::fail(utils::io_error_text(std::error_code(ec.value(), std::generic_category())));
    return sock;
  }

  struct Readers;  // below

  // Envelopes read and not yet published, with their weights, in arrival order: every one, and
  // those of each of the two channels the session reads.
  struct Lane {
    std::vector<types::SharedUdpEvent> events;
    std::vector<std::size_t> weights;
    void add(const types::SharedUdpEvent& e, std::size_t weight) {
      events.push_back(e);
      weights.push_back(weight);
    }
    // Publishes the lane on `tx` and empties it; how many were kept (0 when no one subscribed).
    std::size_t publish_on(const lib::BroadcastSender<types::SharedUdpEvent>& tx) {
      const std::size_t count = events.size();
      const std::size_t kept = count > 0 && tx.send_all(events, &weights) > 0 ? count : 0;
      events.clear();
      weights.clear();
      return kept;
    }
  };
  struct Batch {
    Lane all, peer;
    std::size_t weight = 0;
  };

  // Publishes what `batch` holds, in one step, and empties it. The peer channel's position moves
  // only when its envelopes were kept (someone subscribed).
  void publish(Batch& batch) {
    channel_position += batch.peer.publish_on(peer_tx);
    batch.all.publish_on(event_tx);
    batch.weight = 0;
  }

  // Reads a datagram: its envelope, stamped with `source` and handed to the receive hook, with its
  // weight; nothing when it is not an envelope or holds too many values (dropped without a word).
  std::optional<types::ReadDatagram> read_envelope(std::string_view datagram, std::string source) {
    // Anything but an object cannot be an envelope: dropped before the reader is asked.
    const auto start = datagram.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || datagram[start] != '{') return std::nullopt;
    std::optional<types::ReadDatagram> read;
    try {
      read = types::read_weighed_datagram(datagram);
    } catch (const std::exception&) {
      return std::nullopt;  // anyone on the LAN can send us bytes: logging each would let them fill the log
    }
    read->event.source_addr = std::move(source);
    std::shared_ptr<const ReceiveHook> h;
    {
      std::lock_guard lk(hook_mutex);
      h = hook;
    }
    if (h && *h) {
      try {
        (*h)(read->event);
      } catch (const std::exception& e) {
        utils::print_log_throttled(LogLevel::WARNING, LogCategory::Common, "udp-receive-hook",
                                   std::string("UDP receive hook failed: ") + e.what());
      }
    }
    published.fetch_add(1, std::memory_order_relaxed);
    return read;
  }

  // Reads one of the peer's datagrams into `batch`, unless the inline reader takes it (on the
  // receive thread only: the inline reader's positions are the peer channel's).
  void handle_peer_datagram(std::string_view datagram, std::string source, Batch& batch, const Readers& readers) {
    const InlineReader* reader = readers.inline_reader.get();
    if (reader && *reader) {
      try {
        if ((*reader)(datagram, source, channel_position + batch.peer.events.size())) {
          published.fetch_add(1, std::memory_order_relaxed);
          return;
        }
      } catch (const std::exception& e) {
        utils::print_log_throttled(LogLevel::WARNING, LogCategory::Common, "udp-inline-reader",
                                   std::string("UDP inline reader failed: ") + e.what());
      }
    }
    auto read = read_envelope(datagram, std::move(source));
    if (!read) return;
    auto shared = std::make_shared<const types::GlobalUdpEvent>(std::move(read->event));
    batch.peer.add(shared, read->weight);
    batch.all.add(shared, read->weight);
    batch.weight += read->weight;
    // A heavy batch goes out before the rest is read: what waits here stays a share of the budget.
    if (batch.weight >= options.max_channel_bytes / 8) publish(batch);
  }

  void set_listening(std::shared_ptr<udp::socket> sock) {
    {
      std::lock_guard lk(state_mutex);
      listen_socket = sock;
      if (sock) {
        boost::system::error_code ec;
        auto ep = sock->local_endpoint(ec);
        if (!ec) bound = ep;
      }
    }
    if (!sock) answer_read_asks(read_asked.load(std::memory_order_acquire));  // nothing is left to read
  }

  // Waits until the socket is readable, stop() wakes it, or `timeout_ms` passed (-1: no limit).
  // False when the thread should end.
  bool wait_readable(int fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    (void)n;
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      while (::read(wake_fd, &v, sizeof v) > 0) {
      }
    }
    return !stopping.load();
  }
  bool pause_ms(int ms) {
    pollfd fd{wake_fd, POLLIN, 0};
    ::poll(&fd, 1, ms);
    return !stopping.load();
  }

  // The receive thread's buffers for one recvmmsg call.
  struct Receiving {
    static constexpr unsigned kBatch = 64;
    explicit Receiving(std::size_t max_datagram)
        : cap(max_datagram), storage(new char[cap * kBatch]), msgs(kBatch), iov(kBatch), from(kBatch) {}
    const std::size_t cap;
    // Left uninitialised: only the bytes of datagrams that arrive are ever touched.
    std::unique_ptr<char[]> storage;
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iov;
    std::vector<sockaddr_storage> from;
  };

  // What the readers ask of the session before each drain or stranger's datagram: its inline
  // reader, its filters and its peer.
  struct Readers {
    std::shared_ptr<const InlineReader> inline_reader;
    std::shared_ptr<const StrangerFilter> stranger_filter;
    std::shared_ptr<const StrangerTextFilter> stranger_text_filter;
    std::string peer;  // "" while there is no session
  };
  Readers readers() {
    Readers r;
    std::shared_ptr<const PeerSource> source;
    {
      std::lock_guard lk(hook_mutex);
      r.inline_reader = inline_reader;
      r.stranger_filter = stranger_filter;
      r.stranger_text_filter = stranger_text_filter;
      source = peer_source;
    }
    if (source && *source) {
      try {
        r.peer = (*source)();
      } catch (const std::exception& e) {
        utils::print_log_throttled(LogLevel::WARNING, LogCategory::Common, "udp-peer-source",
                                   std::string("UDP endpoint could not tell the session's peer: ") + e.what());
      }
    }
    return r;
  }

  // Reads the socket until it holds nothing more for now, or kDrainCalls recvmmsg calls, each call's
  // datagrams sorted by their sender before anything of them is parsed: the peer's are read and
  // published at once, every other sender's wait among the strangers' (or are dropped beyond their
  // share). Answers EAGAIN once drained, 0 when more may wait, else the failed receive's errno.
  static constexpr int kDrainCalls = 16;
  int drain(udp::socket& sock, Receiving& r, Batch& batch, const Readers& readers) {
    for (int call = 0; call < kDrainCalls; ++call) {
      for (unsigned i = 0; i < Receiving::kBatch; ++i) {
        r.iov[i] = {r.storage.get() + i * r.cap, r.cap};
        r.msgs[i].msg_hdr = {};
        r.msgs[i].msg_hdr.msg_iov = &r.iov[i];
        r.msgs[i].msg_hdr.msg_iovlen = 1;
        r.msgs[i].msg_hdr.msg_name = &r.from[i];
        r.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        r.msgs[i].msg_len = 0;
      }
      // MSG_TRUNC: each length is the datagram's real one, so a longer one is recognised and
      // dropped instead of being read cut short.
      const int n =
          ::recvmmsg(sock.native_handle(), r.msgs.data(), Receiving::kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
      std::string dropped_from;  // a sender of this call's datagrams dropped unread
      if (n <= 0) return n < 0 ? errno : EAGAIN;
      if (lib::trace::enabled()) lib::trace::last_receive_ns() = lib::trace::now_ns();
      bool offered = false;
      for (int i = 0; i < n; ++i) {
        if (r.msgs[i].msg_len > r.cap) continue;
        const std::string_view datagram(r.storage.get() + static_cast<std::size_t>(i) * r.cap, r.msgs[i].msg_len);
        char text[INET6_ADDRSTRLEN];
        const std::string_view source = source_ip_text(r.from[i], text);
        if (!readers.peer.empty() && source == readers.peer) {
          handle_peer_datagram(datagram, readers.peer, batch, readers);
          continue;
        }
        bool kept;
        {
          std::lock_guard lk(strangers_mutex);
          kept = strangers.offer(source, datagram);
        }
        offered = offered || kept;
        if (!kept) {
          strangers_dropped.fetch_add(1, std::memory_order_relaxed);
          if (dropped_from.empty()) dropped_from = source;
        }
      }
      if (offered) strangers_cv.notify_one();
      // One line a call at most (and throttled): under a flood nearly every arrival is dropped.
      if (!dropped_from.empty())
        utils::print_log_throttled(LogLevel::WARNING, LogCategory::Common, "udp-stranger-share",
                                   "UDP datagrams from " + dropped_from + " dropped unread: more than its share waits");
      dropped_from.clear();
      publish(batch);  // one lock and one wake-up for the whole batch
      if (static_cast<unsigned>(n) < Receiving::kBatch) return EAGAIN;
    }
    return 0;  // the loop looks at its stop and the session's peer again before it goes on
  }

  // Reads what waits among the strangers' datagrams from the sender that has become the peer, in
  // its order, before anything it sends from now on. `last_peer`: the peer when this was last done.
  void read_waiting_of_peer(Batch& batch, const Readers& readers, std::string& last_peer) {
    if (readers.peer.empty()) return;
    std::unique_lock<std::mutex> reading;
    // A datagram of a new peer the strangers' reader took is published before what waits.
    if (readers.peer != last_peer) reading = std::unique_lock(reading_mutex);
    last_peer = readers.peer;
    std::vector<std::string> waiting;
    {
      std::lock_guard lk(strangers_mutex);
      waiting = strangers.take_all(readers.peer);
    }
    for (const auto& datagram : waiting) handle_peer_datagram(datagram, readers.peer, batch, readers);
    publish(batch);
  }

  // The strangers' reader: takes the strangers' datagrams from the share in turns and reads them,
  // never one of the peer's (the receive thread takes those); hands what the stranger filter lets
  // through to the intake, waiting for room once someone took the intake.
  static void strangers_thread(std::shared_ptr<Impl> self) {
    ::pthread_setname_np(::pthread_self(), "udp-strangers");
    std::vector<StrangerQueues::Datagram> taken;
    std::vector<types::SharedUdpEvent> all, for_session;
    std::vector<std::size_t> weights, session_weights;
    // What the text filter let through waits here to be read, the classes of cost in turn.
    StrangerReadOrder order(self->options.stranger_reading);
    const auto read_one = [&](StrangerQueues::Datagram& d, const Readers& readers) {
      auto read = self->read_envelope(d.bytes, std::move(d.source));
      if (!read) return;
      bool to_session = true;
      if (const StrangerFilter* filter = readers.stranger_filter.get(); filter && *filter) {
        try {
          to_session = (*filter)(read->event);
        } catch (const std::exception&) {
          to_session = false;
        }
      }
      auto shared = std::make_shared<const types::GlobalUdpEvent>(std::move(read->event));
      all.push_back(shared);
      weights.push_back(read->weight);
      if (to_session) {
        for_session.push_back(std::move(shared));
        session_weights.push_back(read->weight);
      }
    };
    while (!self->stopping.load()) {
      std::unique_lock reading(self->reading_mutex);
      const Readers readers = self->readers();
      bool behind = false;          // more waits in the share than this round took
      std::size_t taking_cost = 0;  // what taking and weighing this round's datagrams cost
      {
        // A round: the senders in turn, one datagram of each, up to the datagram that brings its text
        // to kStrangerRoundBytes, at most kStrangerRoundDatagrams. A sender's next is taken in a
        // later round, after a look at the peer: reading one may make its sender the peer.
        std::unique_lock lk(self->strangers_mutex);
        std::size_t text = 0;
        while (taken.size() < kStrangerRoundDatagrams && text < kStrangerRoundBytes) {
          const std::string* next = self->strangers.next_sender(readers.peer);
          if (!next || std::any_of(taken.begin(), taken.end(), [&](const auto& t) { return t.source == *next; })) break;
          auto d = self->strangers.take(readers.peer);
          if (!d) break;
          text += d->bytes.size();
          taken.push_back(std::move(*d));
        }
        behind = !self->strangers.empty();
        taking_cost = taken.size() * kStrangerTakeCost + text / kStrangerWeighedBytes;
        if (taken.empty() && order.empty()) {
          reading.unlock();
          // Nothing, or only the peer's, which the receive thread takes at its next look.
          self->strangers_cv.wait_for(
              lk, self->strangers.empty() ? self->options.strangers_idle_wait : std::chrono::milliseconds(1));
          continue;
        }
      }
      for (auto& d : taken) {
        if (const StrangerTextFilter* text = readers.stranger_text_filter.get(); text && *text) {
          bool may_act = true;
          try {
            may_act = (*text)(d.bytes);
          } catch (const std::exception&) {
          }
          if (!may_act) continue;
        }
        const std::size_t cost =
            StrangerReadOrder::cost(sjson::value_bound(d.bytes, sjson::kMaxOutsideValues), d.bytes.size());
        for (const std::string& source : order.add(std::move(d), cost)) {
          self->strangers_dropped.fetch_add(1, std::memory_order_relaxed);
          utils::print_log_throttled(
              LogLevel::WARNING, LogCategory::Common, "udp-stranger-order",
              "UDP datagram from " + source + " dropped unread: more wait to be read than are kept");
        }
      }
      taken.clear();
      // One that waited here while its sender became the peer is dropped: the receive thread may
      // have read what the peer sent after it. The peer's next datagrams wait for this round (the
      // receive thread takes `reading_mutex` before it reads a new peer's), so whatever a sender
      // made the peer during the round sent before is still read in its order.
      const std::size_t round_cost = self->options.stranger_reading.round_cost;
      for (auto& d : order.round(behind ? std::min(round_cost, taking_cost) : round_cost)) {
        if (d.source != readers.peer) {
          read_one(d, readers);
        } else {
          self->strangers_dropped.fetch_add(1, std::memory_order_relaxed);
        }
      }
      self->event_tx.send_all(all, &weights);
      weights.clear();
      reading.unlock();
      const bool attached = self->intake_attached.load(std::memory_order_acquire);
      for (std::size_t i = 0; attached && i < for_session.size(); ++i) {
        while (!self->stopping.load() &&
               !self->intake->push_within(for_session[i], session_weights[i], std::chrono::milliseconds(100))) {
          if (self->intake->closed()) break;
        }
      }
      for_session.clear();
      session_weights.clear();
    }
    self->strangers_reader_running = false;
  }

  // The receive thread: drains the socket, and again, waiting only when it is empty; after a fatal
  // socket error it binds the same address again, backing off.
  static void receive_thread(std::shared_ptr<Impl> self, std::shared_ptr<udp::socket> sock) {
    ::pthread_setname_np(::pthread_self(), "udp-recv");
    Receiving receiving(self->options.max_datagram);
    Batch batch;
    for (Lane* lane : {&batch.all, &batch.peer}) {
      lane->events.reserve(Receiving::kBatch);
      lane->weights.reserve(Receiving::kBatch);
    }
    std::string last_peer;
    udp::endpoint endpoint;
    {
      boost::system::error_code ec;
      endpoint = sock->local_endpoint(ec);
    }
    ErrorLogLimiter limiter;
    unsigned consecutive_errors = 0;
    while (!self->stopping.load()) {
      const Readers readers = self->readers();
      self->read_waiting_of_peer(batch, readers, last_peer);
      // Asked before the drain: a drain that finds the socket empty has read what waited then.
      const std::uint64_t asked = self->read_asked.load(std::memory_order_acquire);
      const int e = self->drain(*sock, receiving, batch, readers);
      if (e == EINTR) continue;
      if (e == 0 || e == EAGAIN || e == EWOULDBLOCK) {
        consecutive_errors = 0;
        if (e == 0) continue;
        self->answer_read_asks(asked);
        if (!self->wait_readable(sock->native_handle(), -1)) break;
        continue;
      }
      if (!is_fatal_receive_errno(e)) {
        limiter.report(errno_text(e));
        if (++consecutive_errors > 16 && !self->pause_ms(10)) break;  // a persistent error must not spin
        continue;
      }
      // The socket itself failed: close it and bind the same address again, backing off.
      utils::print_log(LogLevel::WARNING, LogCategory::Common,
                       "UDP endpoint failed (" + errno_text(e) + "), binding it again");
      boost::system::error_code ignored;
      sock->close(ignored);
      self->set_listening(nullptr);
      sock.reset();
      auto backoff = self->options.rebind_backoff_min;
      while (!self->stopping.load()) {
        if (!self->pause_ms(static_cast<int>(backoff.count()))) break;
        std::string error;
        {
          std::lock_guard bl(self->bind_mutex);
          auto bound = self->bind_listen_socket(endpoint);
          if (bound.ok()) {
            sock = *bound;
            self->set_listening(sock);
          } else {
            error = bound.error();
          }
        }
        if (sock) break;
        utils::print_log(LogLevel::WARNING, LogCategory::Common, "UDP endpoint rebind failed: " + error);
        backoff = std::min(backoff * 2, self->options.rebind_backoff_max);
      }
      if (!sock) break;
      utils::print_log(LogLevel::WARNING, LogCategory::Common,
                       "UDP endpoint bound again at " + endpoint_text(endpoint.address(), endpoint.port()));
    }
    if (sock) {
      boost::system::error_code ignored;
      sock->close(ignored);
    }
    self->set_listening(nullptr);
  }

  // A non-blocking IPv4 socket on an ephemeral port with `buffer_bytes` asked for its send buffer.
  std::shared_ptr<udp::socket> open_sending_socket(int buffer_bytes, boost::system::error_code& ec) {
    auto sock = std::make_shared<udp::socket>(executor);
    sock->open(udp::v4(), ec);
    if (!ec) {
      request_buffer(sock->native_handle(), false, buffer_bytes);
      sock->bind(udp::endpoint(udp::v4(), 0), ec);
    }
    if (!ec) sock->non_blocking(true, ec);
    return sock;
  }

  lib::Result<std::shared_ptr<udp::socket>> sending_socket() {
    std::lock_guard lk(send_mutex);
    if (send_socket) return send_socket;
    boost::system::error_code ec;
    auto sock = open_sending_socket(options.send_buffer_bytes, ec);
    // The next send tries again.
    if (ec) return lib::fail(utils::io_error_text(std::error_code(ec.value(), std::generic_category())));
    send_socket = sock;
    return sock;
  }

  // One sendto on the shared socket; the kernel hands each datagram over whole, so concurrent
  // senders need no lock. Answers 0 or the errno.
  static int send_once(udp::socket& sock, const udp::endpoint& ep, std::string_view text) {
    for (;;) {
      const ssize_t n = ::sendto(sock.native_handle(), text.data(), text.size(), MSG_NOSIGNAL, ep.data(), ep.size());
      if (n >= 0) return 0;
      if (errno != EINTR) return errno;
    }
  }
};

UdpServer::UdpServer(std::string addr) : UdpServer(std::move(addr), lib::Runtime::global().executor(), Options{}) {}

UdpServer::UdpServer(std::string addr, asio::any_io_executor executor, Options options)
    : impl_(std::make_shared<Impl>(std::move(addr), executor, options)) {}

UdpServer::~UdpServer() {
  stop();
  // Subscribers of a destroyed endpoint end instead of waiting forever.
  impl_->event_tx.close();
  impl_->peer_tx.close();
  impl_->intake->close();
}

const std::string& UdpServer::addr() const { return impl_->addr; }

lib::Status UdpServer::run() {
  auto& s = *impl_;
  std::unique_lock bl(s.bind_mutex);  // two calls at once: the second sees the first one's socket
  {
    std::lock_guard lk(s.state_mutex);
    if (s.started && s.listen_socket) return {};
  }
  auto addrs = resolve_addr(s.addr);
  std::string error = addrs.error();
  std::shared_ptr<udp::socket> sock;
  for (const auto& a : addrs.ok() ? *addrs : std::vector<ResolvedAddr>{}) {
    auto bound = s.bind_listen_socket(udp::endpoint(a.address, a.port));
    if (bound.ok()) {
      sock = *bound;
      break;
    }
    error = bound.error();
  }
  if (!sock) {
    std::lock_guard lk(s.state_mutex);
    s.failed = true;
    return lib::fail(error.empty() ? std::string("could not resolve to any address") : error);
  }
  s.stopping = false;
  {
    std::lock_guard lk(s.state_mutex);
    s.started = true;
    s.failed = false;
  }
  s.set_listening(sock);
  bl.unlock();
  utils::print_log(LogLevel::WARNING, LogCategory::Common, "Starting UDP server at " + s.addr);
  if (!s.strangers_reader_running.exchange(true)) {
    std::thread([self = impl_] {
      try {
        Impl::strangers_thread(self);
      } catch (const std::exception& ex) {
        utils::print_log(LogLevel::ERROR, LogCategory::Common,
                         std::string("UDP strangers' reader ended: ") + ex.what());
        self->strangers_reader_running = false;
      }
    }).detach();
  }
  std::thread([self = impl_, sock] {
    try {
      Impl::receive_thread(self, sock);
    } catch (const std::exception& ex) {
      utils::print_log(LogLevel::ERROR, LogCategory::Common, std::string("UDP receive loop ended: ") + ex.what());
      self->set_listening(nullptr);
    }
  }).detach();
  return {};
}

bool UdpServer::listening() const {
  std::lock_guard lk(impl_->state_mutex);
  return impl_->listen_socket != nullptr;
}

bool UdpServer::bind_failed() const {
  std::lock_guard lk(impl_->state_mutex);
  return impl_->failed;
}

bool UdpServer::listening_or_bindable() const {
  auto& s = *impl_;
  std::lock_guard bl(s.bind_mutex);
  {
    std::lock_guard lk(s.state_mutex);
    if (s.listen_socket) return true;
  }
  auto addrs = resolve_addr(s.addr);
  if (!addrs.ok()) return false;
  for (const auto& a : *addrs) {
    udp::socket probe(s.executor);
    const udp::endpoint ep(a.address, a.port);
    boost::system::error_code ec;
    probe.open(ep.protocol(), ec);
    if (!ec) probe.bind(ep, ec);
    const bool bound = !ec;
    probe.close(ec);
    if (bound) return true;
  }
  return false;
}

std::optional<udp::endpoint> UdpServer::local_endpoint() const {
  std::lock_guard lk(impl_->state_mutex);
  if (!impl_->listen_socket) return std::nullopt;
  return impl_->bound;
}

void UdpServer::stop() {
  auto& s = *impl_;
  s.stopping = true;
  const std::uint64_t one = 1;
  if (s.wake_fd >= 0) (void)!::write(s.wake_fd, &one, sizeof one);  // the receive thread ends and closes the socket
  {
    std::lock_guard lk(s.strangers_mutex);  // the strangers' reader is waiting, or looks at the stop first
  }
  s.strangers_cv.notify_all();
}

lib::BroadcastReceiver<types::SharedUdpEvent> UdpServer::subscribe() const { return impl_->event_tx.subscribe(); }

lib::BroadcastReceiver<types::SharedUdpEvent> UdpServer::subscribe_peer() const { return impl_->peer_tx.subscribe(); }

std::shared_ptr<lib::Handoff<types::SharedUdpEvent>> UdpServer::strangers_intake() const {
  impl_->intake_attached.store(true, std::memory_order_release);
  return impl_->intake;
}

std::size_t UdpServer::published_count() const { return impl_->published.load(std::memory_order_relaxed); }

std::size_t UdpServer::channel_bytes() const { return impl_->event_tx.kept_weight(); }

bool UdpServer::read_waiting(std::chrono::milliseconds within) {
  auto& s = *impl_;
  std::unique_lock lk(s.read_mutex);
  const std::uint64_t ask = s.read_asked.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Asked first: a loop that ends after this look answers the ask as it goes.
  if (!listening()) return true;
  const std::uint64_t one = 1;
  if (s.wake_fd >= 0) (void)!::write(s.wake_fd, &one, sizeof one);  // a loop waiting for datagrams looks again
  return s.read_cv.wait_for(lk, within, [&] { return s.read_answered.load(std::memory_order_relaxed) >= ask; });
}

void UdpServer::set_receive_hook(ReceiveHook hook) {
  auto h = hook ? std::make_shared<const ReceiveHook>(std::move(hook)) : nullptr;
  std::lock_guard lk(impl_->hook_mutex);
  impl_->hook = std::move(h);
}

void UdpServer::set_inline_reader(InlineReader reader) {
  auto r = reader ? std::make_shared<const InlineReader>(std::move(reader)) : nullptr;
  std::lock_guard lk(impl_->hook_mutex);
  impl_->inline_reader = std::move(r);
}

void UdpServer::set_peer_source(PeerSource source) {
  auto p = source ? std::make_shared<const PeerSource>(std::move(source)) : nullptr;
  std::lock_guard lk(impl_->hook_mutex);
  impl_->peer_source = std::move(p);
}

void UdpServer::set_stranger_filter(StrangerFilter filter) {
  auto f = filter ? std::make_shared<const StrangerFilter>(std::move(filter)) : nullptr;
  std::lock_guard lk(impl_->hook_mutex);
  impl_->stranger_filter = std::move(f);
}

void UdpServer::set_stranger_text_filter(StrangerTextFilter filter) {
  auto f = filter ? std::make_shared<const StrangerTextFilter>(std::move(filter)) : nullptr;
  std::lock_guard lk(impl_->hook_mutex);
  impl_->stranger_text_filter = std::move(f);
}

std::uint64_t UdpServer::strangers_dropped() const { return impl_->strangers_dropped.load(std::memory_order_relaxed); }

asio::awaitable<lib::Status> UdpServer::send_str_to(std::string dest, std::string text) {
  auto self = impl_;
  const auto ep = parse_ipv4_destination(dest);
  if (!ep) co_return lib::fail(kNoAddressesText);
  auto got = self->sending_socket();
  if (!got.ok()) co_return got.status();
  auto sock = *got;
  // A full socket buffer clears within microseconds on a working network; wait in small steps,
  // for at most about a second, without holding a worker thread.
  for (int attempt = 0;; ++attempt) {
    const int e = Impl::send_once(*sock, *ep, text);
    if (e == 0) co_return lib::Status{};
    if ((e != EAGAIN && e != EWOULDBLOCK && e != ENOBUFS) || attempt >= 1000) co_return lib::fail(errno_text(e));
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<lib::Status> UdpServer::send_many_to(std::string dest, std::vector<std::string_view> texts) {
  auto self = impl_;
  const auto ep = parse_ipv4_destination(dest);
  if (!ep) co_return lib::fail(kNoAddressesText);
  auto got = self->sending_socket();
  if (!got.ok()) co_return got.status();
  auto sock = *got;
  std::vector<mmsghdr> msgs(texts.size());
  std::vector<iovec> iov(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    iov[i] = {const_cast<char*>(texts[i].data()), texts[i].size()};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(ep->data());
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(ep->size());
  }
  std::size_t done = 0;
  int waits = 0;
  while (done < texts.size()) {
    const unsigned left = static_cast<unsigned>(std::min<std::size_t>(texts.size() - done, 1024));
    const int n = ::sendmmsg(sock->native_handle(), msgs.data() + done, left, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int e = n < 0 ? errno : EAGAIN;
    if (e == EINTR) continue;
    if ((e != EAGAIN && e != EWOULDBLOCK && e != ENOBUFS) || ++waits > 1000) co_return lib::fail(errno_text(e));
    // A full socket buffer clears within microseconds on a working network.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return lib::Status{};
}

lib::Status UdpServer::send_str_to_now(std::string_view dest, std::string_view text) {
  const auto ep = parse_ipv4_destination(dest);
  if (!ep) return lib::fail(kNoAddressesText);
  auto got = impl_->sending_socket();
  if (!got.ok()) return got.status();
  auto sock = *got;
  const int e = Impl::send_once(*sock, *ep, text);
  if (e == 0) return lib::Status{};
  return lib::fail(errno_text(e));
}

lib::Status UdpServer::answer_stranger(std::string_view dest, std::string_view text) {
  const auto ep = parse_ipv4_destination(dest);
  if (!ep) return lib::fail(kNoAddressesText);
  auto self = impl_;
  return self->answers.answer(*ep, text);
}

std::uint64_t UdpServer::stranger_answers_dropped() const { return impl_->answers.dropped(); }

std::optional<unsigned short> UdpServer::send_port() const {
  std::lock_guard lk(impl_->send_mutex);
  if (!impl_->send_socket) return std::nullopt;
  boost::system::error_code ec;
  auto ep = impl_->send_socket->local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep.port();
}

UdpServer& GLOBAL_UDP_CHANNEL() {
  // Never destroyed: tasks on the runtime may still use it while static destructors run.
  static UdpServer* server = new UdpServer("0.0.0.0:" + global::GLOBAL_SERVER_PORT().global_udp_channel);
  return *server;
}

}  // namespace service::tcp
