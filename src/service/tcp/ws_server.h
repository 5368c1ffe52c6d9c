#pragma once
// The local WebSocket endpoint for the web configurator running in a browser on this computer.
//
// Every text frame that reads as an envelope of a served family (one whose handler holds
// serve_family: Common, QuickStart and SysCmd) waits in that family's queue until its handler takes it,
// and is never dropped; any other envelope is published on a broadcast channel, which drops what
// a subscriber fell behind on (only notices a later one replaces belong there). Everything the back
// end sends goes to every connected client. The
// endpoint keeps the last CrossScreen text it sent: each new client gets it first, and a client's
// CrossScreen {"cmd": "Get"} is answered with it to that client alone, without being published.
//
// Safety: the endpoint listens on loopback only and serves this user alone: before reading
// anything it asks the kernel which account owns the connecting socket (platform::socket_owner(),
// on lookup threads of its own, never on the accept loop: see ws_admission.h) and closes the
// connection unless it is this process's own, so another account's program never reaches the
// handshake. It admits a browser only from an admitted Origin (one Origin header: the
// configurator's own origin or one listed in the data folder's "ws_allowed_origins.json"); this
// user's own tools send none. Each connection's handshake runs in its own task with a time limit.
// At most `max_connections` connections are open at once (handshaking or connected). A newcomer at
// the bound has its request read first (at most `max_over_bound` at once; beyond that it is
// treated as one without an Origin): when it presents an admitted origin it takes the place of the
// open connection silent longest among those that presented none; otherwise the open connection
// silent longest (no message since it was accepted or since its last one; pongs do not count)
// makes room once it has been silent `evict_silent_after`; otherwise the newcomer is closed. A
// connection whose request is still being answered (see answering()), or still waiting behind
// another for its family's handler (see serve_family()), is never closed to make room, and the
// end of its answer counts as contact, so a configurator waiting for a picker, a long answer or
// its turn is never pushed out. A connection from which nothing arrives for `idle_timeout` is closed
// (a ping goes out at half of it, and a live browser's pong keeps it open); each connection's
// requests are spaced out to `request_rate` a second by pausing its reads, so one client flooding
// requests slows itself, not the answers others read; its reads pause too while it has as many
// requests waiting for their handlers as it may (`max_waiting_requests`, `max_waiting_bytes`, or
// all connections together `max_all_waiting_bytes`), so a client sending faster than its requests
// are carried out is slowed, never dropped, and the connections take turns in each family's queue.
// A connection so paused stays open however long it waits: a read that takes no message data is
// kept going, so its pings are answered and its pongs count, and once its next message begins
// (what it sent waits unread in its socket) it is not closed as idle until its reads go on. Nothing
// it sent is lost while it is open; each client has a bounded outgoing queue
// and is dropped when it overflows or a write takes too long, so a stalled client delays nobody.
// What the endpoint holds for all clients together is bounded in bytes, whatever they send: the
// envelopes the channel keeps (`max_channel_bytes`, each weighed by the most its parsed tree can
// hold, sjson::parsed_weight, dropping the oldest), the requests waiting for their handlers
// (`max_all_waiting_bytes`, those of connections that closed since included, and one request held
// by each open connection paused for room), the
// messages being received (`max_reading_bytes`), the outgoing queues (`max_queue_bytes`, texts
// shared by every client) and each message (`max_message_bytes`, `max_message_values`: a message
// beyond them closes its connection with the reason, before it is parsed).
// Accept failures (out of descriptors) and refusals are logged at most once per interval, with the
// count kept silent. Every member may be used from any thread; no lock is held across network I/O.
//
// Boost.Beast stays inside ws_server.cpp.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/broadcast.h"
#include "lib/result.h"
#include "types/ws_event.h"
#include "utils/sjson.h"
#include "utils/sjson_limits.h"

namespace service::tcp {

class WsWaiting;

// Envelopes the broadcast channel keeps (100, rounded up to 128 by the channel): those of the
// families no handler serves.
inline constexpr std::size_t kWsChannelCapacity = 100;
// The file in the data folder that lists further admitted origins: a JSON array of origin texts
// (e.g. ["http://localhost:4200"] for a configurator developed locally).
inline constexpr const char* kAllowedOriginsFile = "ws_allowed_origins.json";

class WsServer {
 public:
  struct Options {
    // Time from accepting the TCP connection to the end of the WebSocket handshake.
    std::chrono::milliseconds handshake_timeout{10000};
    // Time one outgoing frame may take to be written before the client is dropped.
    std::chrono::milliseconds write_timeout{10000};
    // Bounds of one client's outgoing queue; a client beyond either is dropped. Every client is
    // sent the same texts (shared, not copied), so all queues together hold at most
    // max_queue_bytes of texts, and one being written per client.
    std::size_t max_queue_messages = 1024;
    std::size_t max_queue_bytes = 16 * 1024 * 1024;
    // Connections open at once, handshaking or connected. Who makes room for a newcomer at the
    // bound: see the rules above (a connection silent at least evict_silent_after, or one without
    // an Origin for a newcomer with an admitted one; never one being answered).
    std::size_t max_connections = 64;
    std::chrono::milliseconds evict_silent_after{10000};
    // Newcomers at the bound whose request is read (to see their Origin) at once; beyond it a
    // newcomer is judged at its accept, as one without an Origin.
    std::size_t max_over_bound = 8;
    // The clock of the rule above and of the throttled log lines; empty: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // A connection that sends nothing (no frame, no pong) for this long is closed; a ping goes
    // out at half of it. Zero: no limit.
    std::chrono::milliseconds idle_timeout{60000};
    // Messages read from one connection per second, and how many may come at once beyond it;
    // zero rate: no limit. Bytes read per second from one connection (at least one largest
    // message may come at once); zero: no limit.
    double request_rate = 200;
    double request_burst = 200;
    double request_bytes_rate = 4 * 1024 * 1024;
    // Largest incoming message; a larger one closes that connection (1009, with the reason).
    std::size_t max_message_bytes = 1024 * 1024;
    // JSON values one incoming message may hold (utils/sjson_limits.h); a message with more is never
    // parsed and closes its connection (1009, with the reason).
    std::size_t max_message_values = sjson::kMaxOutsideValues;
    // What the envelopes the channel keeps for its handlers may weigh together, each counted as
    // sjson::parsed_weight of its text; beyond it the oldest are dropped, and a
    // handler that far behind is told how many it missed.
    std::size_t max_channel_bytes = 16 * 1024 * 1024;
    // Requests of served families waiting for their handler: per connection in count and weight
    // (sjson::parsed_weight; one always when it has none waiting, whatever it weighs), and the
    // weight of all of them together, every connection's, open or closed (one always when none
    // waits at all). A connection whose next request finds no room holds it, its reads paused,
    // until a request is taken.
    std::size_t max_waiting_requests = 64;
    std::size_t max_waiting_bytes = 1024 * 1024;
    std::size_t max_all_waiting_bytes = 16 * 1024 * 1024;
    // Bytes of incoming messages not yet whole, over every connection together; a connection
    // whose next piece would pass it is closed (1013, with the reason).
    std::size_t max_reading_bytes = 16 * 1024 * 1024;
    // Where the optional list of further admitted origins is read from; nullopt: the data folder.
    std::optional<std::filesystem::path> allowed_origins_file;
  };

  // `addr` is "host:port" to listen on ("127.0.0.1:40003" for the process-wide endpoint). Binds
  // nothing; the tasks run on `executor` once run() is called.
  explicit WsServer(std::string addr);
  WsServer(std::string addr, boost::asio::any_io_executor executor, Options options);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  const std::string& addr() const;

  // Binds the listener, logs "Starting WS server at ..." and starts the accept loop. Fails with the
  // reason when the address does not resolve or bind; then no loop runs. A second call while the
  // loop runs does nothing and succeeds.
  lib::Status run();
  bool listening() const;
  // True when run() was called and its bind failed.
  bool bind_failed() const;
  // The bound port, while listening.
  std::optional<unsigned short> local_port() const;
  // Closes the listener and every connection (tests; the process endpoint runs forever).
  void stop();

  // A subscription receiving every envelope published from now on, in publication order: those
  // of the families no handler serves.
  lib::BroadcastReceiver<types::GlobalWsEvent> subscribe() const;

  // Writes the envelope compactly; a CrossScreen one is also kept as the latest cross-screen
  // state. Then queues the text for every connected client. Never waits for the network.
  void send(types::GlobalWsEventType type, const sjson::OJson& payload);
  template <class P>
  void send_of(types::GlobalWsEventType type, const P& payload) {
    send(type, sjson::encode(payload));
  }
  // Queues `text` for every connected client as one text frame; does not touch the kept state.
  void send_str(std::string text);
  // Keeps `text` as the latest cross-screen state and queues it for every client, in one step, so
  // a client joining at the same moment gets exactly one of the two, never neither.
  void send_cross_screen_str(std::string text);
  // Replaces the kept cross-screen state without sending it.
  void set_last_cross_screen(std::string text);
  std::optional<std::string> last_cross_screen() const;

  std::size_t client_count() const;
  // Accepted connections not yet ended, those still in their handshake included.
  std::size_t connection_count() const;
  // Accepted connections waiting for their owner to be known (at most kMaxOwnerLookups,
  // ws_admission.h); the next ones wait in the kernel's queue meanwhile.
  std::size_t owner_lookup_count() const;
  // Knocks waiting for a look at the admitted-origins file (allowed_origins.h).
  std::size_t origin_asks_waiting() const;
  std::size_t published_count() const;
  // How full the fullest client's outgoing queue is, as a share of its bounds (0 with no client):
  // the larger of queued messages / max_queue_messages and queued bytes / max_queue_bytes. A
  // sender of a long stream waits while it is high, so a reading client is never dropped for it.
  double max_backlog_ratio() const;

  // Held by a family handler while it answers `request` (an envelope this endpoint published): as
  // long as one such mark of a connection lives, that connection is never closed to make room, and
  // the mark's end counts as contact from it. Empty when the request came from no connection or
  // its connection is gone. Never waits.
  using AnswerMark = std::shared_ptr<void>;
  [[nodiscard]] AnswerMark answering(const types::GlobalWsEvent& request);

  // The requests of one family, for its handler, which holds this for as long as it serves the
  // family: from its making on, the family's requests wait in the family's queue (not on the
  // channel) until a handler takes them with next(), each connection's in the order it sent them,
  // the connections taking turns. A waiting request keeps its connection as an answer does (see
  // answering()). When the last holder of a family ends, the requests still waiting are given up.
  // Make it before the endpoint listens, so no early request is published instead.
  class FamilyRequests {
   public:
    struct Request {
      types::GlobalWsEvent event;
      AnswerMark answering;  // held while it is answered: as answering(event)
    };
    FamilyRequests() = default;
    // The next request in turn, waited for without holding a thread; nothing once the endpoint
    // ended (destroyed), a handler waiting then included, which is woken and never touches the
    // endpoint again; the first such end is logged. One caller at a time per object.
    boost::asio::awaitable<std::optional<Request>> next();

   private:
    friend class WsServer;
    types::GlobalWsEventType family_ = types::GlobalWsEventType::Common;
    std::shared_ptr<void> serving_;
    std::weak_ptr<WsWaiting> waiting_;  // held weakly: the endpoint's life is its own
    bool end_logged_ = false;
  };
  [[nodiscard]] FamilyRequests serve_family(types::GlobalWsEventType family);

  struct Impl;  // defined in ws_server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

// True when a browser page of `origin` may connect: the configurator's own origin (the build
// setting APP_CONFIGURATOR_ORIGIN) or one of `extra` (compared without regard to case, a trailing
// "/" ignored). A page served on a loopback port is admitted only when its origin is listed. A
// request without Origin (this user's own tool, not a browser) is admitted before this is asked.
bool origin_allowed(std::string_view origin, const std::vector<std::string>& extra);

// Reads the further admitted origins: a JSON array of texts. Missing file: empty. A file that
// does not read, or is larger than kMaxAllowedOriginsFileBytes, is logged and counts as empty;
// "null" and "file:" entries are logged and left out (allowed_origins.h).
std::vector<std::string> read_allowed_origins(const std::filesystem::path& file);

// The process-wide endpoint on "127.0.0.1:" + GLOBAL_SERVER_PORT().global_ws_channel, created on
// first use on the process runtime; it listens once the start-up task runs it.
WsServer& GLOBAL_WS_CHANNEL();

}  // namespace service::tcp
