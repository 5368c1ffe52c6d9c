#include "service/tcp/ws_admission.h"

#include <unistd.h>

#include <cctype>
#include <vector>

#include "build_config.h"
#include "global/globals.h"
#include "service/tcp/ws_server.h"
#include "utils/fsutil.h"
#include "utils/log.h"

namespace service::tcp {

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
  AllowedOrigins once([file] { return file; });
  return *once.current();
}

std::filesystem::path allowed_origins_path(const std::optional<std::filesystem::path>& configured) {
  if (configured) return *configured;
  auto dir = global::data_dir();
  return dir ? *dir / kAllowedOriginsFile : std::filesystem::path();
}

bool origin_admitted(std::string_view origin, AllowedOrigins& further) {
  return origin_allowed(origin, {}) || origin_allowed(origin, *further.current());
}

std::string printable_origin(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (s.size() > 200) out += "...";
  return out;
}

platform::TcpEnd tcp_end(const boost::asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return platform::TcpEnd::ipv4(a.to_v4().to_uint(), ep.port());
  return platform::TcpEnd::ipv6(a.to_v6().to_bytes(), ep.port());
}

std::optional<std::string> owner_refusal(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec1, ec2;
  const auto peer = socket.remote_endpoint(ec1);
  const auto ours = socket.local_endpoint(ec2);
  std::optional<std::uint32_t> owner;
  if (!ec1 && !ec2) {
    if (auto lookup = platform::socket_owner()) owner = lookup->owner_of(tcp_end(peer), tcp_end(ours));
  }
  const auto self_uid = static_cast<std::uint32_t>(::geteuid());
  if (owner && *owner == self_uid) return std::nullopt;
  return owner ? "WebSocket connection refused: the connecting program runs as another user (uid " +
                     std::to_string(*owner) + ")"
               : std::string("WebSocket connection refused: the owner of the connecting socket was not found");
}

}  // namespace service::tcp
