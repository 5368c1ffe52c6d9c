#pragma once
// Who the local WebSocket endpoint admits: the owner of the connecting socket (this process's own
// account only) and, for a browser, its Origin (one header: the configurator's own origin or one
// listed in the data folder's "ws_allowed_origins.json"; this user's own tools send none).
//
// Invariants:
// - A connection is owned by us only when the installed lookup (platform::socket_owner()) names
//   this process's effective user for the client's end of it; no lookup, no answer or another user
//   refuses it, before anything is read from it.
// - The owner is asked once per accepted connection, from the accept loop (its strand), with no
//   lock of the endpoint held.
// - The list of further origins is read only when its file changed since it was last read
//   (AllowedOrigins, allowed_origins.h, under its own lock); a knock never reads it otherwise.
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket_owner.h"
#include "service/tcp/allowed_origins.h"

namespace service::tcp {

// The client's end of an accepted connection, or the endpoint's, as the owner lookup takes it.
platform::TcpEnd tcp_end(const boost::asio::ip::tcp::endpoint& ep);

// nullopt when the account owning the connecting `socket` is this process's own; otherwise the
// line to log for its refusal.
std::optional<std::string> owner_refusal(const boost::asio::ip::tcp::socket& socket);

// Where the further admitted origins are read from: `configured`, else the data folder's file
// (empty without a data folder).
std::filesystem::path allowed_origins_path(const std::optional<std::filesystem::path>& configured);

// Whether a request presenting `origin` is admitted: the build's own origin, or one of `further`.
bool origin_admitted(std::string_view origin, AllowedOrigins& further);

// An origin text from a request, made safe for one log line.
std::string printable_origin(std::string_view s);

}  // namespace service::tcp
