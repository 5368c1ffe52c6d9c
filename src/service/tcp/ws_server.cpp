#include "service/tcp/ws_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <functional>
#include <mutex>

#include "build_config.h"
#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/socket_owner.h"
#include "service/tcp/addr.h"
#include "service/tcp/throttle.h"
#include "utils/fsutil.h"
#include "utils/log.h"

namespace service::tcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using WsStream = websocket::stream<beast::tcp_stream>;
using Text = std::shared_ptr<const std::string>;
using utils::LogCategory;
using utils::LogLevel;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string normalise_origin(std::string_view s) {
  while (!s.empty() && (s.back() == '/' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return lower(s);
}

// An origin text from a request, made safe for one log line.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (s.size() > 200) out += "...";
  return out;
}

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

bool origin_allowed(std::string_view origin, const std::vector<std::string>& extra) {
  const std::string o = normalise_origin(origin);
  if (o.empty()) return false;
  const std::string configurator = normalise_origin(APP_CONFIGURATOR_ORIGIN);
  if (!configurator.empty() && o == configurator) return true;
  for (const auto& e : extra) {
    const std::string listed = normalise_origin(e);
    if (!listed.empty() && listed == o) return true;
  }
  return false;
}

std::vector<std::string> read_allowed_origins(const std::filesystem::path& file) {
  try {
    auto text = utils::read_file(file);
    if (!text) return {};
    return sjson::from_text<std::vector<std::string>>(*text);
  } catch (const std::exception& e) {
    utils::print_log(LogLevel::WARNING, LogCategory::Common,
                     "Ignoring " + file.string() + " (a JSON array of origin texts is expected): " + e.what());
    return {};
  }
}

// One connected client. Its socket, queue and timers are touched only on its strand.
struct Client : std::enable_shared_from_this<Client> {
  Client(WsStream s, Strand st, std::weak_ptr<WsServer::Impl> srv)
      : strand(st), ws(std::move(s)), wake(st), write_deadline(st), server(std::move(srv)) {}

  std::uint64_t id = 0;
  Strand strand;
  WsStream ws;
  asio::steady_timer wake;            // the writer waits on it while the queue is empty
  asio::steady_timer write_deadline;  // drops the client when one write takes too long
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
};

// One accepted connection, from the accept to the end of its session, handshake included: when it
// last spoke, and how to close it from the accept loop to make room for a newer one.
struct Conn {
  Conn(std::uint64_t n, Strand st, SteadyTime now)
      : id(n), strand(std::move(st)), last_heard(now.time_since_epoch().count()) {}
  const std::uint64_t id;  // stamped on the envelopes it sends (GlobalWsEvent::connection)
  Strand strand;
  // Accept time, then the time of the latest message received or of the end of an answer to it
  // (any thread reads it).
  std::atomic<SteadyTime::rep> last_heard;
  // Under the endpoint's conn_m: answers to it in progress and its requests waiting for their
  // family's handler to take them (it is not closed to make room while either is above zero),
  // whether its request presented an admitted Origin, whether it is a newcomer beyond the bound
  // whose request is read before it gets a place, and whether its place was given back.
  int answering = 0;
  int waiting = 0;
  bool admitted_origin = false;
  bool over_bound = false;
  bool ended = false;
  // On the strand: closes whatever the connection is at the moment (its stream during the
  // handshake, its client after), set by the session as it goes; `evicted` once it was chosen.
  std::function<void()> close;
  bool evicted = false;

  SteadyTime heard() const { return SteadyTime(SteadyTime::duration(last_heard.load(std::memory_order_relaxed))); }
  void hear(SteadyTime now) { last_heard.store(now.time_since_epoch().count(), std::memory_order_relaxed); }
};

struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
  Impl(std::string a, asio::any_io_executor ex, Options o)
      : addr(std::move(a)),
        executor(ex),
        accept_strand(asio::make_strand(ex)),
        options(std::move(o)),
        event_tx(kWsChannelCapacity) {}

  const std::string addr;
  asio::any_io_executor executor;
  Strand accept_strand;  // the listener lives here
  const Options options;
  lib::BroadcastSender<types::GlobalWsEvent> event_tx;
  std::atomic<std::size_t> published{0};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};  // accepted and not yet ended, handshaking included

  // The connections that count against max_connections: accepted, not ended and not chosen to
  // make room. Touched by the accept loop and by each session's end.
  std::mutex conn_m;
  std::vector<std::shared_ptr<Conn>> open_conns;

  SteadyTime now() const { return options.clock ? options.clock() : std::chrono::steady_clock::now(); }

  std::size_t over_bound = 0;      // newcomers beyond the bound whose request is being read
  std::uint64_t next_conn_id = 1;  // 0 marks an envelope of no connection

  enum class Admission { Admitted, MadeRoom, OverBound, Refused };
  // Under conn_m. The open connection to close for `newcomer`: when the newcomer presented an
  // admitted origin, the one silent longest among those that presented none; otherwise (or when
  // there is none) the one silent longest once it has been silent evict_silent_after. A connection
  // being answered is never chosen.
  std::vector<std::shared_ptr<Conn>>::iterator room_for(bool admitted_origin, SteadyTime at) {
    auto silent_longest = [&](auto pred) {
      auto best = open_conns.end();
      for (auto it = open_conns.begin(); it != open_conns.end(); ++it) {
        if ((*it)->answering > 0 || (*it)->waiting > 0 || !pred(**it)) continue;
        if (best == open_conns.end() || (*it)->heard() < (*best)->heard()) best = it;
      }
      return best;
    };
    if (admitted_origin) {
      auto it = silent_longest([](const Conn& c) { return !c.admitted_origin; });
      if (it != open_conns.end()) return it;
    }
    return silent_longest([&](const Conn& c) { return at - c.heard() >= options.evict_silent_after; });
  }
  // Under conn_m: gives `conn` a place, closing the connection chosen by room_for when at the bound.
  Admission place(const std::shared_ptr<Conn>& conn, bool admitted_origin, SteadyTime at,
                  std::shared_ptr<Conn>& evicted) {
    if (open_conns.size() >= options.max_connections) {
      auto victim = room_for(admitted_origin, at);
      if (victim == open_conns.end()) return Admission::Refused;
      evicted = *victim;
      open_conns.erase(victim);
    }
    open_conns.push_back(conn);
    return evicted ? Admission::MadeRoom : Admission::Admitted;
  }
  // At its accept. A newcomer at the bound waits beyond it for its request to be read, while
  // fewer than max_over_bound do; else it is judged now, as one without an Origin.
  Admission admit_connection(const std::shared_ptr<Conn>& conn, SteadyTime at, std::shared_ptr<Conn>& evicted) {
    std::lock_guard lk(conn_m);
    if (open_conns.size() >= options.max_connections && over_bound < options.max_over_bound) {
      conn->over_bound = true;
      ++over_bound;
      return Admission::OverBound;
    }
    return place(conn, false, at, evicted);
  }
  // Once the request of a connection is read: notes its Origin, and for a newcomer beyond the
  // bound decides whether it gets a place.
  Admission request_read(const std::shared_ptr<Conn>& conn, bool admitted_origin, std::shared_ptr<Conn>& evicted) {
    std::lock_guard lk(conn_m);
    conn->admitted_origin = admitted_origin;
    if (!conn->over_bound) return Admission::Admitted;
    conn->over_bound = false;
    --over_bound;
    return place(conn, admitted_origin, now(), evicted);
  }
  // Gives back the place of a connection that ends (once, whichever comes first: a refusal or the
  // end of its task).
  void forget_connection(Conn* conn) {
    {
      std::lock_guard lk(conn_m);
      if (conn->ended) return;
      conn->ended = true;
      if (conn->over_bound) {
        conn->over_bound = false;
        --over_bound;
      }
      open_conns.erase(
          std::remove_if(open_conns.begin(), open_conns.end(), [conn](const auto& e) { return e.get() == conn; }),
          open_conns.end());
    }
    connections.fetch_sub(1);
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

  // Whether the account owning the connecting socket is this process's own; logs a refusal.
  bool owner_is_us(const tcp::socket& socket) {
    boost::system::error_code ec1, ec2;
    const auto peer = socket.remote_endpoint(ec1);
    const auto ours = socket.local_endpoint(ec2);
    std::optional<std::uint32_t> owner;
    if (!ec1 && !ec2) {
      if (auto lookup = platform::socket_owner()) owner = lookup->owner_of(tcp_end(peer), tcp_end(ours));
    }
    const auto self_uid = static_cast<std::uint32_t>(::geteuid());
    if (owner && *owner == self_uid) return true;
    log_throttled(owner_log,
                  owner ? "WebSocket connection refused: the connecting program runs as another user (uid " +
                              std::to_string(*owner) + ")"
                        : std::string("WebSocket connection refused: the owner of the connecting socket was not found"),
                  "refusals");
    return false;
  }
  static platform::TcpEnd tcp_end(const tcp::endpoint& ep) {
    const auto a = ep.address();
    if (a.is_v4()) return platform::TcpEnd::ipv4(a.to_v4().to_uint(), ep.port());
    return platform::TcpEnd::ipv6(a.to_v6().to_bytes(), ep.port());
  }

  // Requests of a family with a handler (see serve_family), published and not yet taken by it, in
  // publication order; each counts in its connection's `waiting`. Under conn_m. `slot` is its place
  // in the channel's sequence: once the channel has taken `capacity` envelopes after it, no
  // receiver can take it any more, so its wait ends then (which also bounds the lists).
  struct Waiting {
    std::uint64_t serial;
    std::uint64_t slot;
    std::shared_ptr<Conn> conn;
  };
  static constexpr std::size_t kFamilies = static_cast<std::size_t>(types::GlobalWsEventType::SysCmd) + 1;
  static std::size_t family_index(types::GlobalWsEventType t) { return static_cast<std::size_t>(t) % kFamilies; }
  std::array<std::deque<Waiting>, kFamilies> waiting;
  std::array<int, kFamilies> family_handlers{};
  // Serialises publishing, so serials, the waiting lists and the channel share one order.
  std::mutex publish_m;
  std::uint64_t next_serial = 1;
  std::uint64_t placed = 0;  // envelopes the channel took (under publish_m)

  // Under conn_m: ends the wait at the front of `list`; its time waiting counted as contact.
  static Waiting end_first_wait(std::deque<Waiting>& list, SteadyTime at) {
    auto w = std::move(list.front());
    list.pop_front();
    --w.conn->waiting;
    w.conn->hear(at);
    return w;
  }

  // Under conn_m: ends the wait of every request of `family` published up to `serial` (all of them
  // when 0) and returns the connection of the one with that very serial, if it was waiting.
  std::shared_ptr<Conn> end_waits(types::GlobalWsEventType family, std::uint64_t serial) {
    auto& list = waiting[family_index(family)];
    std::shared_ptr<Conn> found;
    const auto at = now();
    while (!list.empty() && (serial == 0 || list.front().serial <= serial)) {
      auto w = end_first_wait(list, at);
      if (w.serial == serial) found = std::move(w.conn);
    }
    return found;
  }

  WsServer::AnswerMark answering(const types::GlobalWsEvent& request) {
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lk(conn_m);
      // A request its family's handler takes stops waiting here and is answered from now on;
      // requests that handler skipped past (it fell behind) stop waiting too.
      if (request.serial != 0) conn = end_waits(request.evt_type, request.serial);
      if (!conn)
        for (const auto& c : open_conns)
          if (c->id == request.connection) conn = c;
      if (!conn || conn->ended) return nullptr;
      ++conn->answering;
    }
    // Points at the connection only to be non-empty; the deleter gives the mark back.
    return WsServer::AnswerMark(static_cast<void*>(conn.get()), [weak = weak_from_this(), conn](void*) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->conn_m);
      --conn->answering;
      conn->hear(self->now());
    });
  }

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

  std::filesystem::path origins_file() const {
    if (options.allowed_origins_file) return *options.allowed_origins_file;
    auto dir = global::data_dir();
    return dir ? *dir / kAllowedOriginsFile : std::filesystem::path();
  }

  bool admits(std::string_view origin) const {
    if (origin_allowed(origin, {})) return true;
    const auto file = origins_file();
    return !file.empty() && origin_allowed(origin, read_allowed_origins(file));
  }

  // A page in the browser can knock again and again, and a process out of descriptors fails
  // every accept: each kind of line is written at most once per interval, with the silent count.
  std::mutex log_mutex;
  LogThrottle refusal_log{std::chrono::seconds(1)};
  LogThrottle busy_log{std::chrono::seconds(10)};
  LogThrottle evict_log{std::chrono::seconds(10)};
  LogThrottle owner_log{std::chrono::seconds(10)};
  LogThrottle accept_failure_log{std::chrono::seconds(10)};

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
    log_throttled(refusal_log, "WebSocket connection refused for origin " + printable(origin), "refusals");
  }

  static asio::awaitable<void> writer(std::shared_ptr<Client> c);
  static asio::awaitable<void> session(std::shared_ptr<Impl> self, tcp::socket socket, Strand strand,
                                       std::shared_ptr<Conn> conn);
  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acceptor);
  void handle_text(Client& c, const std::shared_ptr<Conn>& connection, const std::string& text);
};

void Client::push(Text text) {
  if (closed) {
    note_backlog(text, -1);
    return;
  }
  auto srv = server.lock();
  const std::size_t max_messages = srv ? srv->options.max_queue_messages : 1024;
  const std::size_t max_bytes = srv ? srv->options.max_queue_bytes : 64 * 1024 * 1024;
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
    utils::print_log(LogLevel::WARNING, LogCategory::Common,
                     "WebSocket client " + std::to_string(id) + " dropped: " + reason);
  }
  if (auto srv = server.lock()) srv->remove_client(this);
  for (const auto& t : queue) note_backlog(t, -1);
  queue.clear();
  queued_bytes = 0;
  wake.cancel();
  write_deadline.cancel();
  beast::get_lowest_layer(ws).close();  // pending reads and writes end with an error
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

void WsServer::Impl::handle_text(Client& c, const std::shared_ptr<Conn>& connection, const std::string& text) {
  types::GlobalWsEvent evt;
  try {
    evt = types::parse_ws_event(text);
  } catch (const std::exception&) {
    return;  // not an envelope: skipped, the connection lives on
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
      return;
    }
  }
  evt.connection = connection->id;
  const auto family = evt.evt_type;
  std::lock_guard publishing(publish_m);
  evt.serial = next_serial++;
  const auto serial = evt.serial;
  bool waits = false;
  {
    std::lock_guard lk(conn_m);
    if (family_handlers[family_index(family)] > 0 && !connection->ended) {
      ++connection->waiting;
      waiting[family_index(family)].push_back({serial, placed, connection});
      waits = true;
    }
  }
  published.fetch_add(1, std::memory_order_relaxed);
  const bool taken = event_tx.send(std::move(evt)) > 0;
  std::lock_guard lk(conn_m);
  if (!taken) {
    // Nobody subscribed, so nobody will take it: it waits for nothing.
    auto& list = waiting[family_index(family)];
    if (waits && !list.empty() && list.back().serial == serial) {
      --connection->waiting;
      list.pop_back();
    }
    return;
  }
  ++placed;
  // Requests the channel no longer holds (their handler fell that far behind) wait no more.
  const auto at = now();
  for (auto& list : waiting)
    while (!list.empty() && placed - list.front().slot > event_tx.capacity()) end_first_wait(list, at);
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
  if (auto it = req.find(http::field::origin); it != req.end() && (repeated_origin || !self->admits(it->value()))) {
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
    const auto admission = self->request_read(conn, admitted_origin, evicted);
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
  ws.read_message_max(opt.max_message_bytes);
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
  for (;;) {
    co_await c->ws.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // closed, reset, idle, over-long message or protocol error: the connection is over
    conn->hear(self->now());
    const auto now = std::chrono::steady_clock::now();
    const auto wait = std::max(messages.take(now, 1), bytes.take(now, static_cast<double>(in.size())));
    if (wait > std::chrono::steady_clock::duration::zero()) {
      pace.expires_after(wait);
      co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (c->closed) break;
    }
    if (c->ws.got_text()) self->handle_text(*c, conn, beast::buffers_to_string(in.data()));
    in.consume(in.size());
  }
  c->drop(nullptr);
}

asio::awaitable<void> WsServer::Impl::accept_loop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    Strand strand = asio::make_strand(self->executor);
    tcp::socket socket(strand);
    boost::system::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (self->stopping.load() || !acceptor->is_open()) break;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      self->log_throttled(self->accept_failure_log, "WebSocket accept failed: " + ec.message(), "failures");
      asio::steady_timer pause(self->accept_strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Another account's program gets nothing, not even a place among the connections.
    if (!self->owner_is_us(socket)) {
      socket.close(ec);
      continue;
    }
    const SteadyTime at = self->now();
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lk(self->conn_m);
      conn = std::make_shared<Conn>(self->next_conn_id++, strand, at);
    }
    std::shared_ptr<Conn> evicted;
    const Admission admission = self->admit_connection(conn, at, evicted);
    if (admission == Admission::Refused) {
      // Every open connection spoke lately or is being answered: they stay, and the newest is
      // closed at once, which frees its descriptor.
      socket.close(ec);
      self->log_busy();
      continue;
    }
    if (evicted) self->evict(evicted, at);
    self->connections.fetch_add(1);
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(strand, session(self, std::move(socket), strand, conn), [self, conn](std::exception_ptr e) {
      self->forget_connection(conn.get());
      log_task_end("WebSocket connection", e);
    });
  }
}

WsServer::WsServer(std::string addr) : WsServer(std::move(addr), lib::Runtime::global().executor(), Options{}) {}

WsServer::WsServer(std::string addr, asio::any_io_executor executor, Options options)
    : impl_(std::make_shared<Impl>(std::move(addr), executor, std::move(options))) {}

WsServer::~WsServer() {
  stop();
  impl_->event_tx.close();  // handlers of a destroyed endpoint end instead of waiting forever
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
    asio::post(self->accept_strand, [acceptor] {
      boost::system::error_code ec;
      acceptor->close(ec);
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

std::size_t WsServer::published_count() const { return impl_->published.load(std::memory_order_relaxed); }

WsServer::AnswerMark WsServer::answering(const types::GlobalWsEvent& request) {
  if (request.connection == 0) return nullptr;
  return impl_->answering(request);
}

WsServer::FamilyHandler WsServer::serve_family(types::GlobalWsEventType family) {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.conn_m);
    ++s.family_handlers[Impl::family_index(family)];
  }
  return FamilyHandler(static_cast<void*>(impl_.get()), [weak = std::weak_ptr<Impl>(impl_), family](void*) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->conn_m);
    if (--self->family_handlers[Impl::family_index(family)] == 0) self->end_waits(family, 0);
  });
}

WsServer& GLOBAL_WS_CHANNEL() {
  // Never destroyed: tasks on the runtime may still use it while static destructors run.
  static WsServer* server = new WsServer("127.0.0.1:" + global::GLOBAL_SERVER_PORT().global_ws_channel);
  return *server;
}

}  // namespace service::tcp
