#pragma once
// Address texts of the local endpoints: "host:port", resolved to the addresses to bind.
#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace service::tcp {

struct ResolvedAddr {
  boost::asio::ip::address address;
  unsigned short port = 0;
};

// Resolves "host:port" (the host may be a name, an IPv4 or a bracketed IPv6 address; the port is
// numeric). At least one address, or the failure when the text is malformed or names no address:
// "invalid socket address", "invalid port value", the resolver's own text or "could not resolve
// to any address".
lib::Result<std::vector<ResolvedAddr>> resolve_addr(std::string_view addr);

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const boost::asio::ip::address& address, unsigned short port);

}  // namespace service::tcp
