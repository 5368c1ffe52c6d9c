/*
 * Resolves "host:port" texts with getaddrinfo, keeping each IPv4 and IPv6 result in the resolver's
 * order; endpoint_text writes an address and port back in the same form.
 */
#include "service/tcp/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace service::tcp {

namespace asio = boost::asio;

lib::Result<std::vector<ResolvedAddr>> resolve_addr(std::string_view addr) {
  std::vector<ResolvedAddr> out;
  // The last colon splits, so "[::1]:8080" gives host "[::1]" and port "8080"; "8080", ":8080" and
  // "host:" are refused.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= addr.size()) {
    return lib::fail("invalid socket address");
  }
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  // Brackets are removed only when both are there.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (char c : port) {
    if (c < '0' || c > '9') {
      return lib::fail("invalid port value");
    }
  }
  // Digits are checked first, so stoul cannot throw on them; the five-digit cap keeps it from
  // overflowing: "65536" fails the value, and "000080" fails the length though it is 80.
  if (port.size() > 5 || std::stoul(port) > 65535) {
    return lib::fail("invalid port value");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICSERV;
  // Without a socket type, the resolver lists each address once per type.
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return lib::fail(::gai_strerror(rc));
  }
  // From here the list is freed on every return, the empty result included.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back({asio::ip::address_v4(b), ntohs(sin->sin_port)});
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // The scope id is kept so a link-local address stays bound to its interface.
      out.push_back({asio::ip::address_v6(b, sin6->sin6_scope_id), ntohs(sin6->sin6_port)});
    }
  }
  if (out.empty()) return lib::fail("could not resolve to any address");
  return out;
}

std::string endpoint_text(const asio::ip::address& address, unsigned short port) {
  // Brackets keep the port's colon apart from the colons of the address.
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

}  // namespace service::tcp
