// The /proc/net/tcp and tcp6 reader of the socket-owner lookup (the WebSocket endpoint asks it
// which account owns a connecting socket). Input: one byte (bit 0: an IPv6 table), the asking
// socket's own end and its peer (16 address bytes and 2 port bytes each), then the table text.
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "platform/socket_owner.h"

namespace {

platform::TcpEnd read_end(const std::uint8_t* p, bool ipv6) {
  std::array<std::uint8_t, 16> a{};
  std::memcpy(a.data(), p, 16);
  if (!ipv6) {  // an IPv4 table holds IPv4 ends only
    std::memset(a.data(), 0, 10);
    a[10] = a[11] = 0xff;
  }
  return platform::TcpEnd::ipv6(a, static_cast<std::uint16_t>(p[16] << 8 | p[17]));
}

// The end as the kernel prints it in the table of that family.
std::string printed(const platform::TcpEnd& e, bool ipv6) {
  std::string out;
  char word[9];
  for (int w = ipv6 ? 0 : 3; w < 4; ++w) {
    std::uint32_t v;
    std::memcpy(&v, e.address.data() + 4 * w, 4);
    std::snprintf(word, sizeof word, "%08X", v);
    out += word;
  }
  char port[6];
  std::snprintf(port, sizeof port, "%04X", e.port);
  return out + ":" + port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 37) return 0;
  const bool ipv6 = data[0] & 1;
  const auto local = read_end(data + 1, ipv6);
  const auto remote = read_end(data + 19, ipv6);
  const std::string table(fuzz::bytes(data + 37, size - 37));

  const auto owner = platform::owner_in_proc_net_tcp(table, ipv6, local, remote);
  // The same rows twice name the same owner.
  FUZZ_CHECK(platform::owner_in_proc_net_tcp(table + "\n" + table, ipv6, local, remote) == owner, "rows repeated");
  // A well-formed row of the socket, with the owner found, changes nothing; with another owner
  // it makes the rows disagree; into a table with no row of the socket, it is found.
  const std::string row =
      "\n 9: " + printed(local, ipv6) + " " + printed(remote, ipv6) + " 01 00000000:00000000 00:00000000 00000000 ";
  const std::uint32_t other = owner ? *owner + 1 : 4242;
  const auto with_other =
      platform::owner_in_proc_net_tcp(table + row + std::to_string(other) + " 0 1\n", ipv6, local, remote);
  if (owner) {
    FUZZ_CHECK(
        platform::owner_in_proc_net_tcp(table + row + std::to_string(*owner) + " 0 1\n", ipv6, local, remote) == owner,
        "a matching row agrees");
    FUZZ_CHECK(!with_other, "rows that disagree name no owner");
  } else {
    FUZZ_CHECK(!with_other || *with_other == other, "only the added row can be found");
  }
  return 0;
}
