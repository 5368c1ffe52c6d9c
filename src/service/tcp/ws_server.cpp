// The socket loop and the handshake of the local WebSocket endpoint: the accept loop, each
// connection's session (opening handshake, reads paced to request_rate) and each client's writer.
// Who is admitted is ws_admission.h's; the places and who makes room, ws_places.h's; the waiting
// marks, ws_waiting.h's.
//
// Invariants:
// - The handshake of a connection is bounded by handshake_timeout as a whole; after it, a
//   connection silent for idle_timeout is closed.
// - Each client's outgoing queue holds at most max_queue_messages texts and max_queue_bytes
//   bytes (beyond either, or a write longer than write_timeout, drops it); the queue and the
//   socket are touched only on the client's strand.
// - Impl::m guards the client list, the kept cross-screen text and the client id counter;
//   state_mutex the listener and its port; log_mutex the log throttles. None is held across
//   network I/O, and none is taken while WsPlaces::m is held.
#include "service/tcp/ws_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "global/globals.h"
#include "lib/runtime.h"
#include "service/tcp/addr.h"
#include "service/tcp/allowed_origins.h"
#include "service/tcp/throttle.h"
#include "service/tcp/ws_admission.h"
#include "service/tcp/ws_places.h"
#include "service/tcp/ws_waiting.h"
#include "utils/fsutil.h"
#include "utils/log.h"
#include "utils/sjson_limits.h"

namespace service::tcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<beast::tcp_stream>;
using Text = std::shared_ptr<const std::string>;
using utils::LogCategory;
using utils::LogLevel;

namespace {

void log_task_end(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    utils::print_log(LogLevel::ERROR, LogCategory::Common, std::string(what) + " ended: " + ex.what());
  } catch (...) {
    utils::print_log(LogLevel::ERROR, LogCategory::Common, std::string(what) + " ended by an unknown exception");
  }
}

}  // namespace

// One connected client. Its socket, queue and timers are touched only on its strand.
struct Client : std::enable_shared_from_this<Client> {
  Client(WsStream s, Strand st, std::weak_ptr<WsServer::Impl> srv)
      : strand(st), ws(std::move(s)), wake(st), write_deadline(st), room(st), watch_end(st), server(std::move(srv)) {}

  std::uint64_t id = 0;
  Strand strand;
  WsStream ws;
  asio::steady_timer wake;            // the writer waits on it while the queue is empty
  asio::steady_timer write_deadline;  // drops the client when one write takes too long
  asio::steady_timer room;            // its reads wait on it while its requests fill their queue
  asio::steady_timer watch_end;       // the next read waits on it for the watch to end
  std::weak_ptr<WsServer::Impl> server;

  std::deque<Text> queue;
  std::size_t queued_bytes = 0;
  // Texts handed to this client and not yet written or discarded, readable from any thread (the
  // queue itself lives on the strand); senders of long streams pace themselves by it.
  std::atomic<std::int64_t> backlog_messages{0};
  std::atomic<std::int64_t> backlog_bytes{0};
  bool closed = false;
  bool writing = false;
  std::uint64_t write_seq = 0;
  // While a request waits for room: a read that takes no message data is kept going (`watching`),
  // so pings are answered and pongs taken; once the next message begins (`idle_held`), the idle
  // limit is held until reads go on.
  bool waiting_room = false;
  bool watching = false;
  bool idle_held = false;
  char watch_room = 0;  // the watch's buffer: none of it is ever filled

  // From any thread: hands the text to the client's strand.
  void enqueue(Text text) {
    note_backlog(text, +1);
    asio::post(strand, [self = shared_from_this(), text = std::move(text)]() mutable { self->push(std::move(text)); });
  }
  void note_backlog(const Text& text, int sign) {
    backlog_messages.fetch_add(sign, std::memory_order_relaxed);
    backlog_bytes.fetch_add(sign * static_cast<std::int64_t>(text->size()), std::memory_order_relaxed);
  }
  // On the strand.
  void push(Text text);
  void drop(const char* reason);
  void watch();
};

struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
  Impl(std::string a, asio::any_io_executor ex, Options o)
      : addr(std::move(a)),
        executor(ex),
        accept_strand(asio::make_strand(ex)),
        options(std::move(o)),
        event_tx(kWsChannelCapacity, options.max_channel_bytes),
        places(options.max_connections, options.max_over_bound, options.evict_silent_after),
        waiting(std::make_shared<WsWaiting>(
            places, [this] { return now(); },
            WsWaiting::Bounds{options.max_waiting_requests, options.max_waiting_bytes,
                              options.max_all_waiting_bytes})) {}

  const std::string addr;
  asio::any_io_executor executor;
  Strand accept_strand;  // the listener lives here
  const Options options;
  lib::BroadcastSender<types::GlobalWsEvent> event_tx;
  std::atomic<std::size_t> published{0};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};  // accepted and not yet ended, handshaking included

  // The connections that count against max_connections and who makes room (ws_places.h), and
  // the requests and answers that keep their connection (ws_waiting.h); both under places.m.
  WsPlaces places;
  std::shared_ptr<WsWaiting> waiting;  // shares this Impl's life (see waiting_handle)

  SteadyTime now() const { return options.clock ? options.clock() : std::chrono::steady_clock::now(); }

  // The waiting marks, as a handle that lives exactly as long as this Impl: marks hold it weakly.
  std::shared_ptr<WsWaiting> waiting_handle() { return std::shared_ptr<WsWaiting>(shared_from_this(), waiting.get()); }

  // Gives back the place of a connection that ends (once, whichever comes first: a refusal or the
  // end of its task).
  void forget_connection(Conn* conn) {
    if (places.forget(conn)) connections.fetch_sub(1);
  }
  // Closes `evicted` on its strand and logs it (at most once per interval).
  void evict(const std::shared_ptr<Conn>& evicted, SteadyTime at) {
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(at - evicted->heard()).count();
    asio::post(evicted->strand, [evicted] {
      evicted->evicted = true;
      if (evicted->close) evicted->close();
    });
    log_throttled(evict_log,
                  "WebSocket connection silent for " + std::to_string(silent) + " s closed: " +
                      std::to_string(options.max_connections) + " connections are open and a new one came",
                  "such closings");
  }
  void log_busy() {
    log_throttled(busy_log,
                  "WebSocket connection refused: " + std::to_string(options.max_connections) + " connections are open",
                  "refusals");
  }

  // Connections accepted and waiting for their owner (ws_admission.h); the accept loop waits on
  // lookup_room (on accept_strand) while there are kMaxOwnerLookups of them.
  std::atomic<std::size_t> lookups{0};
  asio::steady_timer lookup_room{accept_strand};

  // On the connection's strand, once its owner is known: another account's program gets nothing,
  // not even a place among the connections; this user's gets a place and its session.
  void owner_answered(const std::shared_ptr<Impl>& self, tcp::socket socket, Strand strand,
                      std::optional<std::string> refusal);

  // Guards the client list, the kept cross-screen text and the id counter. Held only for list
  // and queue bookkeeping, never across network I/O.
  mutable std::mutex m;
  std::vector<std::shared_ptr<Client>> clients;
  Text last_cross_screen;
  std::uint64_t next_id = 0;

  std::mutex run_mutex;  // serialises run(): a second call sees the first one's listener
  mutable std::mutex state_mutex;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::optional<unsigned short> port;
  bool failed = false;

  void broadcast(Text text, bool keep_as_cross_screen) {
    std::lock_guard lk(m);
    if (keep_as_cross_screen) last_cross_screen = text;
    for (auto& c : clients) c->enqueue(text);
  }

  void remove_client(const Client* c) {
    std::lock_guard lk(m);
    clients.erase(std::remove_if(clients.begin(), clients.end(), [c](const auto& e) { return e.get() == c; }),
                  clients.end());
  }

  // The further admitted origins, read again only when their file changes, off the workers.
  AllowedOrigins further_origins{[file = options.allowed_origins_file] { return allowed_origins_path(file); }};
  // On the connection's strand: whether `origin` is admitted, the configurator's own at once, any
  // other once the list is known, waited for without holding a worker; nothing when `deadline`
  // came first or the connection was closed meanwhile.
  static asio::awaitable<std::optional<bool>> admits(std::shared_ptr<Impl> self, std::string origin,
                                                     SteadyTime deadline, Conn& conn, beast::tcp_stream& stream);

  // Bytes of messages being read, not yet whole, over every connection (max_reading_bytes).
  std::atomic<std::size_t> reading_bytes{0};
  bool reserve_reading(std::size_t n) {
    if (reading_bytes.fetch_add(n) + n <= options.max_reading_bytes) return true;
    reading_bytes.fetch_sub(n);
    return false;
  }

  // A page in the browser can knock again and again, and a process out of descriptors fails
  // every accept: each kind of line is written at most once per interval (the log's own interval
  // for lines others cause), with the silent count.
  std::mutex log_mutex;
  LogThrottle refusal_log{utils::kThrottledLogInterval};
  LogThrottle busy_log{utils::kThrottledLogInterval};
  LogThrottle evict_log{utils::kThrottledLogInterval};
  LogThrottle owner_log{utils::kThrottledLogInterval};
  LogThrottle accept_failure_log{utils::kThrottledLogInterval};
  LogThrottle message_refusal_log{utils::kThrottledLogInterval};

  void log_throttled(LogThrottle& throttle, std::string line, const char* silent_what) {
    {
      std::lock_guard lk(log_mutex);
      auto silent = throttle.admit(now());
      if (!silent) return;
      if (*silent > 0) line += " (" + std::to_string(*silent) + " more " + silent_what + " not logged)";
    }
    utils::print_log(LogLevel::WARNING, LogCategory::Common, std::move(line));
  }
  void log_refusal(std::string_view origin) {
    log_throttled(refusal_log, "WebSocket connection refused for origin " + printable_origin(origin), "refusals");
  }

  static asio::awaitable<void> writer(std::shared_ptr<Client> c);
  static asio::awaitable<void> session(std::shared_ptr<Impl> self, tcp::socket socket, Strand strand,
                                       std::shared_ptr<Conn> conn);
  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acceptor);
  // The envelope `text` reads as, when it is to be handed on: a cross-screen state request is
  // answered here, and a text that is no envelope skipped.
  std::optional<types::GlobalWsEvent> read_envelope(Client& c, std::string_view text);
  // Hands `evt` of `connection` to its family's handler, or publishes it when no handler serves
  // the family; waits (on the client's strand, its reads paused) while the connection has as many
  // requests waiting as it may. Never drops it while the client is open.
  static asio::awaitable<void> hand_on(std::shared_ptr<Impl> self, std::shared_ptr<Client> c,
                                       std::shared_ptr<Conn> connection, types::GlobalWsEvent evt, std::size_t weight);
  // Before the next read after a wait for room: waits for the watch (Client::watch) to end and puts
  // the idle limit back.
  static asio::awaitable<void> end_watch(std::shared_ptr<Impl> self, std::shared_ptr<Client> c);
};

void Client::push(Text text) {
  if (closed) {
    note_backlog(text, -1);
    return;
  }
  auto srv = server.lock();
  const std::size_t max_messages = srv ? srv->options.max_queue_messages : 1024;
  const std::size_t max_bytes = srv ? srv->options.max_queue_bytes : WsServer::Options{}.max_queue_bytes;
  if (queue.size() + 1 > max_messages || queued_bytes + text->size() > max_bytes) {
    note_backlog(text, -1);
    drop("outgoing queue full");
    return;
  }
  queued_bytes += text->size();
  queue.push_back(std::move(text));
  wake.cancel();
}

void Client::drop(const char* reason) {
  if (closed) return;
  closed = true;
  // The line first: whoever sees the client gone from the list finds the reason already written.
  if (reason) {
    // One line per reason and interval: a client that connects again and again to stall each time
    // cannot fill the log.
    utils::print_log_throttled(LogLevel::WARNING, LogCategory::Common, std::string("ws-client-dropped: ") + reason,
                               "WebSocket client " + std::to_string(id) + " dropped: " + reason);
  }
  if (auto srv = server.lock()) srv->remove_client(this);
  for (const auto& t : queue) note_backlog(t, -1);
  queue.clear();
  queued_bytes = 0;
  wake.cancel();
  write_deadline.cancel();
  room.cancel();
  watch_end.cancel();
  beast::get_lowest_layer(ws).close();  // pending reads and writes end with an error
}

void Client::watch() {
  if (watching || closed) return;
  watching = true;
  // A read into no room: Beast answers pings and takes pongs inside it (each restarting its idle
  // count) and ends it once the next message's first data frame is there, none of it taken. The
  // buffer points somewhere (Beast's UTF-8 check reads from its start even when it is empty).
  ws.async_read_some(
      asio::mutable_buffer(&watch_room, 0), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        self->watching = false;
        if (ec) {
          self->drop(nullptr);  // closed, reset, silent past the idle limit or a protocol error
          return;
        }
        if (self->waiting_room && !self->idle_held) {
          // The client spoke: what it sent since waits unread in its socket because this side is not
          // reading, so it is not idle until reads go on. No ping goes out meanwhile.
          auto srv = self->server.lock();
          const auto handshake = srv ? srv->options.handshake_timeout : std::chrono::milliseconds(10000);
          self->ws.set_option(websocket::stream_base::timeout{handshake, websocket::stream_base::none(), false});
          self->idle_held = true;
        }
        self->watch_end.cancel();
      });
}

asio::awaitable<void> WsServer::Impl::writer(std::shared_ptr<Client> c) {
  const auto timeout = [&] {
    auto srv = c->server.lock();
    return srv ? srv->options.write_timeout : std::chrono::milliseconds(10000);
  }();
  for (;;) {
    if (c->closed) co_return;
    boost::system::error_code ec;
    if (c->queue.empty()) {
      c->wake.expires_at(asio::steady_timer::time_point::max());
      co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    Text text = std::move(c->queue.front());
    c->queue.pop_front();
    c->queued_bytes -= text->size();
    c->note_backlog(text, -1);

    const std::uint64_t seq = ++c->write_seq;
    c->writing = true;
    c->write_deadline.expires_after(timeout);
    c->write_deadline.async_wait([weak = std::weak_ptr<Client>(c), seq](boost::system::error_code wec) {
      auto cl = weak.lock();
      if (!wec && cl && cl->writing && cl->write_seq == seq) cl->drop("write timed out");
    });
    co_await c->ws.async_write(asio::buffer(*text), asio::redirect_error(asio::use_awaitable, ec));
    c->writing = false;
    c->write_deadline.cancel();
    if (ec) {
      c->drop(c->closed ? nullptr : "write failed");
      co_return;
    }
  }
}

std::optional<types::GlobalWsEvent> WsServer::Impl::read_envelope(Client& c, std::string_view text) {
  types::GlobalWsEvent evt;
  try {
    evt = types::parse_ws_event(text);
  } catch (const std::exception&) {
    return std::nullopt;  // not an envelope: skipped, the connection lives on
  }
  if (evt.evt_type == types::GlobalWsEventType::CrossScreen && evt.evt_data.is_object()) {
    auto it = evt.evt_data.find("cmd");
    if (it != evt.evt_data.end() && it->is_string() && it->get_ref<const std::string&>() == "Get") {
      // A state request: answered to this client alone and never published.
      Text state;
      {
        std::lock_guard lk(m);
        state = last_cross_screen;
      }
      if (state) c.push(std::move(state));
      return std::nullopt;
    }
  }
  return evt;
}

asio::awaitable<void> WsServer::Impl::hand_on(std::shared_ptr<Impl> self, std::shared_ptr<Client> c,
                                              std::shared_ptr<Conn> connection, types::GlobalWsEvent evt,
                                              std::size_t weight) {
  for (;;) {
    const auto offer = self->waiting->offer(evt, connection, weight, [weak = std::weak_ptr<Client>(c)] {
      if (auto cl = weak.lock()) asio::post(cl->strand, [cl] { cl->room.cancel(); });
    });
    if (offer == WsWaiting::Offer::Queued) break;
    if (offer == WsWaiting::Offer::NotServed) {
      // Counted before it is sent, so a subscriber that has it sees it counted.
      self->published.fetch_add(1, std::memory_order_relaxed);
      self->event_tx.send(std::move(evt), weight);
      co_return;
    }
    // Full: the room call is posted to this strand, so it finds this wait begun. Meanwhile the
    // watch keeps the connection's pings answered.
    c->watch();
    c->waiting_room = true;
    c->room.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await c->room.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    c->waiting_room = false;
    if (c->closed) co_return;
  }
  self->published.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> WsServer::Impl::end_watch(std::shared_ptr<Impl> self, std::shared_ptr<Client> c) {
  // One read at a time: the watch ends when the next message begins (or the connection ends),
  // and the next read takes that message from where the watch left it.
  while (c->watching && !c->closed) {
    c->watch_end.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await c->watch_end.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (c->idle_held && !c->closed) {
    const auto& opt = self->options;
    const bool idle_limit = opt.idle_timeout > std::chrono::milliseconds(0);
    c->ws.set_option(websocket::stream_base::timeout{
        opt.handshake_timeout,
        idle_limit ? std::chrono::steady_clock::duration(opt.idle_timeout) : websocket::stream_base::none(),
        idle_limit});
    c->idle_held = false;
  }
}

asio::awaitable<std::optional<bool>> WsServer::Impl::admits(std::shared_ptr<Impl> self, std::string origin,
                                                            SteadyTime deadline, Conn& conn,
                                                            beast::tcp_stream& stream) {
  if (configurator_origin(origin)) co_return true;
  // The answer comes from a look at the file on the blocking pool; it is handed to this strand,
  // where it ends the wait.
  struct Wait {
    explicit Wait(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<bool> admitted;
  };
  auto wait = std::make_shared<Wait>(co_await asio::this_coro::executor);
  wait->timer.expires_at(deadline);
  // Withdrawn when this frame ends: a knock whose time is up leaves nothing waiting for the look.
  const auto ask = ask_origin_admitted(std::move(origin), self->further_origins, [wait](bool admitted) {
    asio::post(wait->timer.get_executor(), [wait, admitted] {
      wait->admitted = admitted;
      wait->timer.cancel();
    });
  });
  conn.close = [&stream, wait] {
    stream.close();
    wait->timer.cancel();
  };
  boost::system::error_code ec;
  if (!wait->admitted) co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  conn.close = [&stream] { stream.close(); };
  if (conn.evicted) co_return std::nullopt;
  co_return wait->admitted;
}

asio::awaitable<void> WsServer::Impl::session(std::shared_ptr<Impl> self, tcp::socket socket, Strand strand,
                                              std::shared_ptr<Conn> conn) {
  const auto& opt = self->options;
  const auto started = std::chrono::steady_clock::now();
  // conn->close refers to this frame's stream, then to the client: cleared when the frame ends.
  struct CloseReset {
    Conn& c;
    ~CloseReset() { c.close = nullptr; }
  } close_reset{*conn};
  beast::tcp_stream stream(std::move(socket));
  conn->close = [&stream] { stream.close(); };
  if (conn->evicted) co_return;
  beast::flat_buffer buffer;
  boost::system::error_code ec;

  // The opening handshake, bounded in time as a whole.
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  stream.expires_after(opt.handshake_timeout);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto req = parser.release();

  // A browser sends one Origin header; with two, a check of the first alone could be fooled.
  const bool repeated_origin = req.count(http::field::origin) > 1;
  bool refused = repeated_origin;
  if (auto it = req.find(http::field::origin); it != req.end() && !repeated_origin) {
    const std::string origin(it->value());
    const auto admitted = co_await admits(self, origin, started + opt.handshake_timeout, *conn, stream);
    if (!admitted) co_return;  // the handshake's time is up, or the connection was closed
    refused = !*admitted;
  }
  if (auto it = req.find(http::field::origin); it != req.end() && refused) {
    if (repeated_origin)
      self->log_throttled(self->refusal_log, "WebSocket connection refused: repeated Origin header", "refusals");
    else
      self->log_refusal(it->value());
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = "origin not allowed\n";
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  {
    // A newcomer beyond the bound gets a place now, or is closed.
    const bool admitted_origin = req.find(http::field::origin) != req.end();
    std::shared_ptr<Conn> evicted;
    const auto admission = self->places.request_read(conn, admitted_origin, self->now(), evicted);
    if (admission == Admission::Refused) {
      self->forget_connection(conn.get());  // counted out before the peer sees the close
      stream.close();
      self->log_busy();
      co_return;
    }
    if (evicted) self->evict(evicted, self->now());
  }

  auto left = opt.handshake_timeout -
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (left <= std::chrono::milliseconds(0)) co_return;
  stream.expires_never();  // from here the WebSocket layer keeps time
  WsStream ws(std::move(stream));
  conn->close = [&ws] { beast::get_lowest_layer(ws).close(); };
  ws.set_option(websocket::stream_base::timeout{left, websocket::stream_base::none(), false});
  // No limit of the WebSocket layer: the session reads each message in pieces and enforces
  // max_message_bytes itself, so that the client learns why it is closed.
  ws.read_message_max(0);
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const auto idle = opt.idle_timeout > std::chrono::milliseconds(0)
                        ? std::chrono::steady_clock::duration(opt.idle_timeout)
                        : websocket::stream_base::none();
  ws.set_option(
      websocket::stream_base::timeout{opt.handshake_timeout, idle, opt.idle_timeout > std::chrono::milliseconds(0)});
  ws.text(true);

  auto c = std::make_shared<Client>(std::move(ws), strand, self);
  conn->close = [weak = std::weak_ptr<Client>(c)] {
    if (auto cl = weak.lock()) cl->drop(nullptr);
  };
  if (conn->evicted) co_return;
  {
    // Seeded and added in one step: every cross-screen update reaches it exactly once, either as
    // the seed or through the list.
    std::lock_guard lk(self->m);
    if (self->stopping.load()) co_return;
    c->id = self->next_id++;
    if (self->last_cross_screen) {  // nothing else can be queued yet: no limit to check
      c->queued_bytes += self->last_cross_screen->size();
      c->note_backlog(self->last_cross_screen, +1);
      c->queue.push_back(self->last_cross_screen);
    }
    self->clients.push_back(c);
  }
  asio::co_spawn(strand, writer(c), [](std::exception_ptr e) { log_task_end("WebSocket writer", e); });

  // One connection's pace: messages and bytes a second. Beyond it the next read waits, so a
  // flooding client fills its own socket and the answers others read stay few.
  TokenBucket messages(opt.request_rate, std::max(1.0, opt.request_burst));
  TokenBucket bytes(opt.request_bytes_rate,
                    std::max<double>(opt.request_bytes_rate, static_cast<double>(opt.max_message_bytes)));
  asio::steady_timer pace(strand);
  beast::flat_buffer in;
  // A message is read in pieces: one larger than max_message_bytes, or one whose next piece would
  // take what all connections hold half-read beyond max_reading_bytes, closes its connection with
  // the reason, as does one holding more JSON values than max_message_values (it is never parsed).
  constexpr std::size_t kReadPiece = 64 * 1024;
  std::optional<websocket::close_reason> refusal;
  for (;;) {
    std::size_t reserved = 0;  // this message's share of reading_bytes
    do {
      const std::size_t n =
          co_await c->ws.async_read_some(in, kReadPiece, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (in.size() > opt.max_message_bytes) {
        refusal.emplace(websocket::close_code::too_big,
                        "message larger than " + std::to_string(opt.max_message_bytes) + " bytes");
      } else if (!c->ws.is_message_done()) {
        if (self->reserve_reading(n))
          reserved += n;
        else
          refusal.emplace(websocket::close_code::try_again_later, "too many large messages being received at once");
      }
    } while (!ec && !refusal && !c->ws.is_message_done());
    self->reading_bytes.fetch_sub(reserved);
    if (ec) break;  // closed, reset, idle or protocol error: the connection is over
    sjson::TextCounts counts;
    if (!refusal && c->ws.got_text()) {
      counts = sjson::count_text(std::string_view(static_cast<const char*>(in.data().data()), in.size()),
                                 opt.max_message_values);
      if (counts.values > opt.max_message_values)
        refusal.emplace(websocket::close_code::too_big,
                        "message " + sjson::too_many_values_text(opt.max_message_values));
    }
    if (refusal) break;
    conn->hear(self->now());
    const auto now = std::chrono::steady_clock::now();
    const auto wait = std::max(messages.take(now, 1), bytes.take(now, static_cast<double>(in.size())));
    if (wait > std::chrono::steady_clock::duration::zero()) {
      pace.expires_after(wait);
      co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (c->closed) break;
    }
    std::optional<types::GlobalWsEvent> evt;
    if (c->ws.got_text())
      evt = self->read_envelope(*c, std::string_view(static_cast<const char*>(in.data().data()), in.size()));
    // The text goes before its envelope waits for room: a paused connection holds it parsed only.
    in.consume(in.size());
    if (in.capacity() > kReadPiece) in.shrink_to_fit();  // an idle connection keeps no large buffer
    if (evt) {
      co_await hand_on(self, c, conn, std::move(*evt), sjson::parsed_weight(counts));
      co_await end_watch(self, c);
    }
    if (c->closed) break;
  }
  if (refusal) {
    in = beast::flat_buffer();
    self->log_throttled(
        self->message_refusal_log,
        "WebSocket client " + std::to_string(c->id) + " closed: " + std::string(refusal->reason.c_str()),
        "such closings");
    co_await c->ws.async_close(*refusal, asio::redirect_error(asio::use_awaitable, ec));
  }
  c->drop(nullptr);
}

asio::awaitable<void> WsServer::Impl::accept_loop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    boost::system::error_code ec;
    // At most kMaxOwnerLookups connections wait for their owner; the next stays in the kernel's
    // queue until one is answered (owner_answered wakes this).
    while (self->lookups.load() >= kMaxOwnerLookups && !self->stopping.load()) {
      self->lookup_room.expires_at(asio::steady_timer::time_point::max());
      co_await self->lookup_room.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    Strand strand = asio::make_strand(self->executor);
    tcp::socket socket(strand);
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (self->stopping.load() || !acceptor->is_open()) break;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      self->log_throttled(self->accept_failure_log, "WebSocket accept failed: " + ec.message(), "failures");
      asio::steady_timer pause(self->accept_strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Who owns it is asked off this loop, so a slow or held lookup delays no other connection.
    const auto peer = socket.remote_endpoint(ec);
    const auto ours = ec ? tcp::endpoint() : socket.local_endpoint(ec);
    if (ec) {
      self->log_throttled(self->owner_log,
                          "WebSocket connection refused: the owner of the connecting socket was not found", "refusals");
      socket.close(ec);
      continue;
    }
    self->lookups.fetch_add(1);
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    ask_owner(peer, ours, [self, held, strand](std::optional<std::string> refusal) {
      asio::post(strand, [self, held, strand, refusal = std::move(refusal)]() mutable {
        self->owner_answered(self, std::move(*held), strand, std::move(refusal));
      });
    });
  }
}

void WsServer::Impl::owner_answered(const std::shared_ptr<Impl>& self, tcp::socket socket, Strand strand,
                                    std::optional<std::string> refusal) {
  lookups.fetch_sub(1);
  asio::post(accept_strand, [self] { self->lookup_room.cancel(); });
  boost::system::error_code ec;
  if (stopping.load()) {
    socket.close(ec);
    return;
  }
  if (refusal) {
    log_throttled(owner_log, std::move(*refusal), "refusals");
    socket.close(ec);
    return;
  }
  const SteadyTime at = now();
  const auto conn = places.make_conn(strand, at);
  std::shared_ptr<Conn> evicted;
  const Admission admission = places.admit_connection(conn, at, evicted);
  if (admission == Admission::Refused) {
    // Every open connection spoke lately or is being answered: they stay, and the newest is
    // closed at once, which frees its descriptor.
    socket.close(ec);
    log_busy();
    return;
  }
  if (evicted) evict(evicted, at);
  connections.fetch_add(1);
  socket.set_option(tcp::no_delay(true), ec);
  asio::co_spawn(strand, session(self, std::move(socket), strand, conn), [self, conn](std::exception_ptr e) {
    self->forget_connection(conn.get());
    log_task_end("WebSocket connection", e);
  });
}

WsServer::WsServer(std::string addr) : WsServer(std::move(addr), lib::Runtime::global().executor(), Options{}) {}

WsServer::WsServer(std::string addr, asio::any_io_executor executor, Options options)
    : impl_(std::make_shared<Impl>(std::move(addr), executor, std::move(options))) {}

WsServer::~WsServer() {
  stop();
  // Handlers of a destroyed endpoint end instead of waiting forever.
  impl_->event_tx.close();
  impl_->waiting->close();
}

const std::string& WsServer::addr() const { return impl_->addr; }

lib::Status WsServer::run() {
  auto& s = *impl_;
  std::lock_guard run_lock(s.run_mutex);
  {
    std::lock_guard lk(s.state_mutex);
    if (s.acceptor) return {};
  }
  auto addrs = resolve_addr(s.addr);
  std::string error = addrs.error();
  std::shared_ptr<tcp::acceptor> acceptor;
  for (const auto& a : addrs.ok() ? *addrs : std::vector<ResolvedAddr>{}) {
    auto acc = std::make_shared<tcp::acceptor>(s.accept_strand);
    const tcp::endpoint ep(a.address, a.port);
    boost::system::error_code ec;
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error = utils::io_error_text(std::error_code(ec.value(), std::generic_category()));
      continue;
    }
    acceptor = acc;
    break;
  }
  if (!acceptor) {
    std::lock_guard lk(s.state_mutex);
    s.failed = true;
    return lib::fail(error.empty() ? std::string("could not resolve to any address") : error);
  }
  const auto local = acceptor->local_endpoint();
  {
    std::lock_guard lk(s.state_mutex);
    s.acceptor = acceptor;
    s.port = local.port();
    s.failed = false;
  }
  s.stopping = false;
  utils::print_log(LogLevel::WARNING, LogCategory::Common,
                   "Starting WS server at " + endpoint_text(local.address(), local.port()));
  asio::co_spawn(s.accept_strand, Impl::accept_loop(impl_, acceptor),
                 [](std::exception_ptr e) { log_task_end("WebSocket accept loop", e); });
  return {};
}

bool WsServer::listening() const {
  std::lock_guard lk(impl_->state_mutex);
  return impl_->acceptor != nullptr;
}

bool WsServer::bind_failed() const {
  std::lock_guard lk(impl_->state_mutex);
  return impl_->failed;
}

std::optional<unsigned short> WsServer::local_port() const {
  std::lock_guard lk(impl_->state_mutex);
  if (!impl_->acceptor) return std::nullopt;
  return impl_->port;
}

void WsServer::stop() {
  auto self = impl_;
  self->stopping = true;
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    std::lock_guard lk(self->state_mutex);
    acceptor = std::exchange(self->acceptor, nullptr);
    self->port.reset();
  }
  if (acceptor) {
    asio::post(self->accept_strand, [self, acceptor] {
      boost::system::error_code ec;
      acceptor->close(ec);
      self->lookup_room.cancel();
    });
  }
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lk(self->m);
    clients = self->clients;
  }
  for (auto& c : clients) asio::post(c->strand, [c] { c->drop(nullptr); });
}

lib::BroadcastReceiver<types::GlobalWsEvent> WsServer::subscribe() const { return impl_->event_tx.subscribe(); }

void WsServer::send(types::GlobalWsEventType type, const sjson::OJson& payload) {
  std::string text = types::ws_event_text(type, payload);
  impl_->broadcast(std::make_shared<const std::string>(std::move(text)), type == types::GlobalWsEventType::CrossScreen);
}

void WsServer::send_str(std::string text) {
  impl_->broadcast(std::make_shared<const std::string>(std::move(text)), false);
}

void WsServer::send_cross_screen_str(std::string text) {
  impl_->broadcast(std::make_shared<const std::string>(std::move(text)), true);
}

void WsServer::set_last_cross_screen(std::string text) {
  auto t = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lk(impl_->m);
  impl_->last_cross_screen = std::move(t);
}

std::optional<std::string> WsServer::last_cross_screen() const {
  std::lock_guard lk(impl_->m);
  if (!impl_->last_cross_screen) return std::nullopt;
  return *impl_->last_cross_screen;
}

std::size_t WsServer::client_count() const {
  std::lock_guard lk(impl_->m);
  return impl_->clients.size();
}

double WsServer::max_backlog_ratio() const {
  std::lock_guard lk(impl_->m);
  const double max_messages = static_cast<double>(std::max<std::size_t>(1, impl_->options.max_queue_messages));
  const double max_bytes = static_cast<double>(std::max<std::size_t>(1, impl_->options.max_queue_bytes));
  double worst = 0;
  for (const auto& c : impl_->clients) {
    const auto m = std::max<std::int64_t>(0, c->backlog_messages.load(std::memory_order_relaxed));
    const auto b = std::max<std::int64_t>(0, c->backlog_bytes.load(std::memory_order_relaxed));
    worst = std::max({worst, static_cast<double>(m) / max_messages, static_cast<double>(b) / max_bytes});
  }
  return worst;
}

std::size_t WsServer::connection_count() const { return impl_->connections.load(); }

std::size_t WsServer::owner_lookup_count() const { return impl_->lookups.load(); }

std::size_t WsServer::origin_asks_waiting() const { return impl_->further_origins.asks_waiting(); }

std::size_t WsServer::published_count() const { return impl_->published.load(std::memory_order_relaxed); }

WsServer::AnswerMark WsServer::answering(const types::GlobalWsEvent& request) {
  if (request.connection == 0) return nullptr;
  return WsWaiting::answering(impl_->waiting_handle(), request);
}

WsServer::FamilyRequests WsServer::serve_family(types::GlobalWsEventType family) {
  FamilyRequests r;
  r.family_ = family;
  r.serving_ = WsWaiting::serve_family(impl_->waiting_handle(), family);
  r.waiting_ = impl_->waiting_handle();
  return r;
}

asio::awaitable<std::optional<WsServer::FamilyRequests::Request>> WsServer::FamilyRequests::next() {
  for (;;) {
    std::optional<WsWaiting::Taken> taken;
    bool closed = false;
    // Takes the next request, or leaves a wake-up with the queues (under their lock, so none that
    // comes meanwhile is missed) and waits for it; either way this resumes on this coroutine's own
    // executor.
    auto initiation = [&](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      auto held = std::make_shared<decltype(handler)>(std::move(handler));
      auto resume = [ex, held] { asio::post(ex, [held] { std::move (*held)(); }); };
      auto w = waiting_.lock();
      if (!w) {
        closed = true;
      } else {
        taken = WsWaiting::take(w, family_, resume, closed);
        if (!taken && !closed) return;  // `resume` waits with the queues
      }
      resume();
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
    if (taken) co_return Request{std::move(taken->request), std::move(taken->answering)};
    if (closed) {
      if (!std::exchange(end_logged_, true))
        utils::print_log(
            LogLevel::INFO, LogCategory::Common,
            std::string(sjson::enum_name(family_)) + " requests ended: the WebSocket endpoint was destroyed");
      co_return std::nullopt;
    }
  }
}

WsServer& GLOBAL_WS_CHANNEL() {
  // Never destroyed: tasks on the runtime may still use it while static destructors run.
  static WsServer* server = new WsServer("127.0.0.1:" + global::GLOBAL_SERVER_PORT().global_ws_channel);
  return *server;
}

}  // namespace service::tcp