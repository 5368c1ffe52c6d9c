// The /proc/net/tcp and tcp6 reader behind the socket-owner lookup: which row is the connecting
// socket, and which rows name no owner.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/socket_owner.h"

namespace {

using platform::owner_in_proc_net_tcp;
using platform::TcpEnd;

// The kernel prints each 32-bit word of an address as this machine reads it from memory.
std::string word_hex(const std::uint8_t* bytes) {
  std::uint32_t w;
  std::memcpy(&w, bytes, 4);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", w);
  return buf;
}
std::string v4(std::uint32_t host_order, std::uint16_t port) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
                             static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)};
  char p[6];
  std::snprintf(p, sizeof p, "%04X", port);
  return word_hex(b) + ":" + p;
}
std::string v6(const TcpEnd& e) {
  std::string out;
  for (int w = 0; w < 4; ++w) out += word_hex(e.address.data() + 4 * w);
  char p[6];
  std::snprintf(p, sizeof p, "%04X", e.port);
  return out + ":" + p;
}
std::string row(int sl, const std::string& local, const std::string& remote, const char* state, unsigned uid,
                const char* timer = "00", unsigned inode = 4242) {
  return "  " + std::to_string(sl) + ": " + local + " " + remote + " " + state + " 00000000:00000000 " + timer +
         ":00000000 00000000 " + std::to_string(uid) + "        0 " + std::to_string(inode) +
         " 1 0000000000000000 20 4 30 10 -1\n";
}

constexpr std::uint32_t kLoop = 0x7f000001;
constexpr std::uint16_t kServer = 40003;

TEST(SocketOwnerTable, ProcNetTcpRowOfTheConnectingSocket) {
  const std::string ours = v4(kLoop, kServer);
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" +
      row(0, ours, v4(0, 0), "0A", 1000) +                      // the listener
      row(1, ours, v4(kLoop, 50001), "01", 1000) +              // the accepted end, ours
      row(2, v4(kLoop, 50001), ours, "01", 1000) +              // this user's client
      row(3, v4(kLoop, 50002), ours, "01", 65534) +             // another account's client
      row(4, v4(kLoop, 50003), ours, "06", 0) +                 // time-wait: no owner
      row(5, v4(kLoop, 50004), ours, "03", 0) +                 // a request: no owner
      row(6, v4(kLoop, 50005), v4(kLoop, 40004), "01", 1000) +  // to another server
      row(7, v4(kLoop, 50006), ours, "08", 1001) +              // half closed by the server
      row(8, v4(kLoop, 50007), ours, "01", 1000) + row(9, v4(kLoop, 50007), ours, "01", 1001) +  // disagree
      "  10: 0100007F:C360 0100007F:9C43 01 broken\n" +                                          // too few words
      "  11: 0100007F:C358 0100007F:9C43 01 0:0 0:0 0 -5 0 0\n" +                                // no uid
      "garbage line\n" + row(12, "0100007F:C35A0", ours, "01", 7) +
      // A client closed before it was looked up: a time-wait row in FIN_WAIT2, listed with uid 0
      // and no inode whoever made it; and a socket no process holds any more (inode 0).
      row(13, v4(kLoop, 50020), ours, "05", 0, "03", 0) + row(14, v4(kLoop, 50021), ours, "05", 1000, "03") +
      row(15, v4(kLoop, 50022), ours, "01", 1000, "00", 0);

  struct Case {
    const char* what;
    std::uint16_t client_port;
    std::optional<std::uint32_t> owner;
  };
  const Case cases[] = {
      {"this user's client", 50001, 1000},        {"another account's client", 50002, 65534},
      {"time-wait row", 50003, std::nullopt},     {"request row", 50004, std::nullopt},
      {"other server", 50005, std::nullopt},      {"closing states count", 50006, 1001},
      {"rows disagree", 50007, std::nullopt},     {"too few words", 50016, std::nullopt},
      {"port not found", 50099, std::nullopt},    {"no uid", 50008, std::nullopt},
      {"malformed address", 50010, std::nullopt}, {"time-wait row in FIN_WAIT2", 50020, std::nullopt},
      {"time-wait timer", 50021, std::nullopt},   {"no inode", 50022, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owner_in_proc_net_tcp(table, false, TcpEnd::ipv4(kLoop, c.client_port), TcpEnd::ipv4(kLoop, kServer)),
              c.owner)
        << c.what;
  }
  // The endpoint's own end is never taken for the client's.
  EXPECT_EQ(owner_in_proc_net_tcp(table, false, TcpEnd::ipv4(kLoop, kServer), TcpEnd::ipv4(kLoop, 50001)), 1000u);
  EXPECT_EQ(owner_in_proc_net_tcp(table, false, TcpEnd::ipv4(kLoop, kServer), TcpEnd::ipv4(kLoop, 50002)),
            std::nullopt);
  EXPECT_EQ(owner_in_proc_net_tcp("", false, TcpEnd::ipv4(kLoop, 50001), TcpEnd::ipv4(kLoop, kServer)), std::nullopt);
}

TEST(SocketOwnerTable, ProcNetTcp6HoldsIpv6AndMappedIpv4Sockets) {
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  const TcpEnd server6 = TcpEnd::ipv6(one, kServer);
  const TcpEnd client6 = TcpEnd::ipv6(one, 50010);
  const TcpEnd mapped_client = TcpEnd::ipv4(kLoop, 50011);  // a dual-stack socket to 127.0.0.1
  const TcpEnd mapped_server = TcpEnd::ipv4(kLoop, kServer);
  EXPECT_TRUE(mapped_client.is_ipv4());
  EXPECT_FALSE(client6.is_ipv4());
  const std::string table = "  sl  local_address                         remote_address   st ...\n" +
                            row(0, v6(client6), v6(server6), "01", 1000) +
                            row(1, v6(mapped_client), v6(mapped_server), "01", 1002);
  EXPECT_EQ(owner_in_proc_net_tcp(table, true, client6, server6), 1000u);
  EXPECT_EQ(owner_in_proc_net_tcp(table, true, mapped_client, mapped_server), 1002u);
  EXPECT_EQ(owner_in_proc_net_tcp(table, true, TcpEnd::ipv6(one, 50012), server6), std::nullopt);
  // An IPv6 table is not read as an IPv4 one.
  EXPECT_EQ(owner_in_proc_net_tcp(table, false, client6, server6), std::nullopt);
}

}  // namespace
