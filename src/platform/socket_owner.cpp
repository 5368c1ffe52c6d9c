#include "platform/socket_owner.h"

#include <cstring>
#include <vector>

namespace platform {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::uint32_t> hex_value(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    std::uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    else
      return std::nullopt;
    v = v << 4 | d;
  }
  return v;
}

std::optional<std::uint32_t> decimal_value(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// "0100007F:0CEA" (IPv4) or 32 hex digits and a port (IPv6). Each group of eight digits is one
// 32-bit word of the address as the kernel holds it, printed as this machine reads that word.
std::optional<TcpEnd> parse_end(std::string_view s, bool ipv6) {
  const std::size_t digits = ipv6 ? 32 : 8;
  if (s.size() != digits + 5 || s[digits] != ':') return std::nullopt;
  std::array<std::uint8_t, 16> raw{};
  for (std::size_t w = 0; w < digits / 8; ++w) {
    auto word = hex_value(s.substr(w * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(raw.data() + w * 4, &*word, 4);
  }
  auto port = hex_value(s.substr(digits + 1, 4));
  if (!port) return std::nullopt;
  TcpEnd end;
  end.port = static_cast<std::uint16_t>(*port);
  if (ipv6) {
    end.address = raw;
  } else {
    std::memcpy(end.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(end.address.data() + 12, raw.data(), 4);
  }
  return end;
}

// States of a socket that has an owner: established and the closing states of a full socket.
// A request (SYN_RECV, NEW_SYN_RECV) or a time-wait row prints uid 0 whoever made it.
bool live_state(std::uint32_t st) {
  switch (st) {
    case 0x01:  // ESTABLISHED
    case 0x02:  // SYN_SENT
    case 0x04:  // FIN_WAIT1
    case 0x05:  // FIN_WAIT2
    case 0x08:  // CLOSE_WAIT
    case 0x09:  // LAST_ACK
    case 0x0B:  // CLOSING
      return true;
    default:
      return false;
  }
}

std::vector<std::string_view> words(std::string_view line, std::size_t most) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (out.size() < most) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

TcpEnd TcpEnd::ipv4(std::uint32_t host_order_address, std::uint16_t port) {
  TcpEnd end;
  std::memcpy(end.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
  for (int i = 0; i < 4; ++i) end.address[12 + i] = static_cast<std::uint8_t>(host_order_address >> (24 - 8 * i));
  end.port = port;
  return end;
}

TcpEnd TcpEnd::ipv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
  TcpEnd end;
  end.address = address;
  end.port = port;
  return end;
}

bool TcpEnd::is_ipv4() const { return std::memcmp(address.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0; }

std::optional<std::uint32_t> owner_in_proc_net_tcp(std::string_view table, bool ipv6, const TcpEnd& local,
                                                   const TcpEnd& remote) {
  std::optional<std::uint32_t> owner;
  bool disagree = false;
  while (!table.empty()) {
    const auto nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    // sl, local, remote, state, tx:rx queues, timer:when, retransmits, uid, timeout, inode
    const auto w = words(line, 10);
    if (w.size() < 10 || w[0].size() < 2 || w[0].back() != ':') continue;  // the heading, or a broken row
    const auto l = parse_end(w[1], ipv6);
    const auto r = parse_end(w[2], ipv6);
    const auto st = w[3].size() == 2 ? hex_value(w[3]) : std::nullopt;
    const auto uid = decimal_value(w[7]);
    const auto inode = decimal_value(w[9]);
    if (!l || !r || !st || !uid || !inode) continue;
    // A time-wait socket (timer 3), or one no process holds (inode 0), is listed with uid 0
    // whoever made it: a client closed before it was looked up names no owner.
    if (w[5].substr(0, 3) == "03:" || *inode == 0) continue;
    if (!live_state(*st) || *l != local || *r != remote) continue;
    if (owner && *owner != *uid) disagree = true;
    owner = *uid;
  }
  if (disagree) return std::nullopt;
  return owner;
}

}  // namespace platform
