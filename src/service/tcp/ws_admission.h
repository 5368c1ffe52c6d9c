#pragma once
// Who the local WebSocket endpoint admits: the owner of the connecting socket (this process's own
// account only) and, for a browser, its Origin (one header: the configurator's own origin or one
// listed in the data folder's "ws_allowed_origins.json"; this user's own tools send none).
//
// Invariants:
// - A connection is owned by us only when the installed lookup (platform::socket_owner()) names
//   this process's effective user for the client's end of it; no lookup, no answer or another user
//   refuses it, before anything is read from it.
// - The owner is asked once per accepted connection, never on the accept loop: on one of
//   kOwnerLookupThreads threads of the process kept for it (not the runtime's shared pool), with
//   no lock of the endpoint held. An endpoint has at most kMaxOwnerLookups connections waiting for
//   their owner at once; beyond that it accepts no more until one is answered, so the kernel's
//   queue holds the rest. A lookup is one exchange with the kernel's socket diagnostics (the
//   tables are read only where those cannot be used), so another account's flood delays this
//   user's connection by at most its share of that queue's lookups, never by one held lookup.
// - The lookup threads' queue is guarded by its own mutex; it holds at most kMaxOwnerLookups jobs
//   per endpoint.
// - The list of further origins is read only when its file changed since it was last read
//   (AllowedOrigins, allowed_origins.h, under its own lock); a knock never reads it otherwise.
//   The configurator's own origin is admitted without the file; any other origin is looked up
//   off the runtime's workers (AllowedOrigins::look), its knock waiting for the answer without
//   holding a worker, at most until its handshake time is up; a knock that ends withdraws its ask,
//   so nothing of it waits for a look that does not return.
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket_owner.h"
#include "service/tcp/allowed_origins.h"

namespace service::tcp {

// The client's end of an accepted connection, or the endpoint's, as the owner lookup takes it.
platform::TcpEnd tcp_end(const boost::asio::ip::tcp::endpoint& ep);

// Threads that run owner lookups, for the whole process; connections of one endpoint waiting for
// their owner at once.
inline constexpr std::size_t kOwnerLookupThreads = 4;
inline constexpr std::size_t kMaxOwnerLookups = 64;

// nullopt when the account owning the socket whose own end is `peer` and whose peer is `ours` (the
// client's end of a connection accepted here) is this process's own; otherwise the line to log
// for its refusal. Asks platform::socket_owner(), so it may take as long as that does.
std::optional<std::string> owner_refusal(const boost::asio::ip::tcp::endpoint& peer,
                                         const boost::asio::ip::tcp::endpoint& ours);

// Runs owner_refusal(peer, ours) on a lookup thread and hands its answer to `done` there. Never
// waits; the caller bounds how many it starts.
void ask_owner(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& ours,
               std::function<void(std::optional<std::string>)> done);

// Where the further admitted origins are read from: `configured`, else the data folder's file
// (empty without a data folder).
std::filesystem::path allowed_origins_path(const std::optional<std::filesystem::path>& configured);

// Whether `origin` is the build's own origin (the configurator), admitted without the file.
bool configurator_origin(std::string_view origin);
// Whether a request presenting `origin` is admitted (the build's own origin, or one of `further`),
// answered to `done` on the thread of `further`'s look, unless the ask returned ended first; never
// waits itself.
[[nodiscard]] AllowedOrigins::Ask ask_origin_admitted(std::string origin, AllowedOrigins& further,
                                                      std::function<void(bool)> done);

// An origin text from a request, made safe for one log line.
std::string printable_origin(std::string_view s);

}  // namespace service::tcp
