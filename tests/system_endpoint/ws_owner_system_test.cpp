// The WebSocket endpoint with the system's socket-owner lookup (socket diagnostics, else the /proc
// tables): a child process that dropped to another account knocks without an Origin header and is
// closed before any handshake; a child of this account is admitted. Needs root to change accounts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/socket_owner.h"
#include "service/tcp/ws_server.h"
#include "support/files.h"
#include "utils/log.h"

namespace {

using service::tcp::WsServer;

enum class Knock { Switching = 1, ClosedUnanswered = 2, OtherAnswer = 3, ChildFailed = 4 };

const char kRequest[] =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// How a knocking client reaches the endpoint: an IPv4 socket to 127.0.0.1, an IPv6 one to ::1, or
// a dual-stack IPv6 one to ::ffff:127.0.0.1 (the endpoint then sees an IPv4 client).
enum class Client { Ipv4, Ipv6, DualStack };

// A child process connects to the endpoint as `uid` (dropping to it first when it is not ours),
// sends an opening handshake without Origin and reports what came back.
Knock knock_as(uid_t uid, unsigned short port, Client client = Client::Ipv4) {
  const pid_t pid = ::fork();
  if (pid < 0) return Knock::ChildFailed;
  if (pid == 0) {
    // Only system calls here: the parent has threads.
    ::alarm(60);
    if (uid != ::geteuid()) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(static_cast<int>(Knock::ChildFailed));
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    if (client == Client::Ipv6)
      sin6.sin6_addr = in6addr_loopback;
    else
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &sin6.sin6_addr);
    const bool v4 = client == Client::Ipv4;
    const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || (v4 ? ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin)
                      : ::connect(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6)) != 0)
      ::_exit(static_cast<int>(Knock::ChildFailed));
    (void)::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);  // may fail once the endpoint closed
    char buf[64];
    std::size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;  // closed or reset
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) ::_exit(static_cast<int>(Knock::ClosedUnanswered));
    if (got >= 12 && std::memcmp(buf, "HTTP/1.1 101", 12) == 0) ::_exit(static_cast<int>(Knock::Switching));
    ::_exit(static_cast<int>(Knock::OtherAnswer));
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return Knock::ChildFailed;
  return static_cast<Knock>(WEXITSTATUS(status));
}

std::string read_log() {
  (void)utils::flush_log(std::chrono::seconds(30));  // every line logged so far is in the file
  const auto p = global::log_file_path();
  return p ? testsupport::read_all(*p) : std::string{};
}

TEST(WsOwnerSystem, AnotherAccountIsClosedBeforeTheHandshakeAndThisOneAdmitted) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the test starts a client as another account (uid 65534); run it as root";
  char tmpl[] = "/tmp/ws-owner-system-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  global::set_data_dir_for_tests(tmpl);
  platform::set_socket_owner(platform::make_system_socket_owner());

  WsServer server("127.0.0.1:0", lib::Runtime::global().executor(), {});
  ASSERT_TRUE(server.run().ok());
  const unsigned short port = *server.local_port();

  EXPECT_EQ(knock_as(65534, port), Knock::ClosedUnanswered) << "another account's client reached the handshake";
  EXPECT_EQ(server.published_count(), 0u);
  EXPECT_NE(read_log().find("WebSocket connection refused: the connecting program runs as another user (uid 65534)"),
            std::string::npos)
      << read_log();

  EXPECT_EQ(knock_as(::geteuid(), port), Knock::Switching) << "this account's tool without Origin is admitted";
  // And again for another account, after one of ours: the refusal does not depend on order.
  EXPECT_EQ(knock_as(65534, port), Knock::ClosedUnanswered);
  server.stop();
  platform::set_socket_owner(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace

namespace {

// The fallback reads the kernel's own table: a live loopback connection of this process is found
// in /proc/net/tcp with this process's user, by the connecting socket's ends.
TEST(WsOwnerSystem, ProcNetTcpNamesThisProcessForItsOwnConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof sin;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
  const std::uint16_t server_port = ntohs(sin.sin_port);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  sockaddr_in mine{};
  len = sizeof mine;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  const std::uint16_t client_port = ntohs(mine.sin_port);

  std::ifstream in("/proc/net/tcp");
  std::stringstream table;
  table << in.rdbuf();
  const auto client_end = platform::TcpEnd::ipv4(0x7f000001, client_port);
  const auto server_end = platform::TcpEnd::ipv4(0x7f000001, server_port);
  EXPECT_EQ(platform::owner_in_proc_net_tcp(table.str(), false, client_end, server_end), ::geteuid());
  // The system form answers the same.
  EXPECT_EQ(platform::make_system_socket_owner()->owner_of(client_end, server_end), ::geteuid());
  EXPECT_EQ(
      platform::make_system_socket_owner()->owner_of(platform::TcpEnd::ipv4(0x7f000001, client_port + 1), server_end),
      std::nullopt);
  ::close(client);
  ::close(listener);
}

}  // namespace

namespace {

const std::uint32_t kLoop4 = 0x7f000001;

// A loopback connection of this process: a listener, a client of `client_family` connected to
// `to`, and the accepted end.
struct Pair {
  int listener = -1, client = -1, accepted = -1;
  platform::TcpEnd client_end, server_end;
  ~Pair() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
};

platform::TcpEnd end_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    return platform::TcpEnd::ipv4(ntohl(a.sin_addr.s_addr), ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &a.sin6_addr, 16);
  return platform::TcpEnd::ipv6(bytes, ntohs(a.sin6_port));
}

// A loopback address of the family: ::1, 127.0.0.1, or (`mapped`) ::ffff:127.0.0.1 in AF_INET6.
socklen_t loopback_address(sockaddr_storage& ss, bool v6, std::uint16_t port, bool mapped = false) {
  ss = {};
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (mapped)
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    else
      a.sin6_addr = in6addr_loopback;
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof a;
}

// `listen_v6`: the listener is on ::1 (else 127.0.0.1); `client_v6`: the client is an AF_INET6
// socket (to 127.0.0.1 it connects through the mapped address ::ffff:127.0.0.1, dual-stack).
std::unique_ptr<Pair> connect_pair(bool listen_v6, bool client_v6) {
  auto p = std::make_unique<Pair>();
  p->listener = ::socket(listen_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = loopback_address(ss, listen_v6, 0);
  if (::bind(p->listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(p->listener, 4) != 0) return nullptr;
  ::getsockname(p->listener, reinterpret_cast<sockaddr*>(&ss), &len);
  const std::uint16_t port = end_of(ss).port;
  p->client = ::socket(client_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage to;
  const socklen_t to_len = loopback_address(to, client_v6, port, client_v6 && !listen_v6);
  if (::connect(p->client, reinterpret_cast<sockaddr*>(&to), to_len) != 0) return nullptr;
  p->accepted = ::accept4(p->listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (p->accepted < 0) return nullptr;
  // The ends as the endpoint sees them: from the accepted socket.
  sockaddr_storage peer{}, ours{};
  len = sizeof peer;
  ::getpeername(p->accepted, reinterpret_cast<sockaddr*>(&peer), &len);
  len = sizeof ours;
  ::getsockname(p->accepted, reinterpret_cast<sockaddr*>(&ours), &len);
  p->client_end = end_of(peer);
  p->server_end = end_of(ours);
  return p;
}

using platform::SocketDiagnostics;

// The two ways the diagnostics can be unusable: refused outright, or answering "no such socket"
// for everything (a kernel without them for TCP).
const SocketDiagnostics kUnusable[] = {SocketDiagnostics::Refused, SocketDiagnostics::Unanswered};

const char* name_of(SocketDiagnostics d) {
  switch (d) {
    case SocketDiagnostics::Asked:
      return "diagnostics asked";
    case SocketDiagnostics::Refused:
      return "diagnostics refused";
    case SocketDiagnostics::Unanswered:
      return "diagnostics unanswered";
  }
  return "?";
}

platform::SystemSocketOwnerOptions with_diagnostics(SocketDiagnostics d) {
  platform::SystemSocketOwnerOptions o;
  o.socket_diagnostics = d;
  return o;
}

// Clients of every family are found by the diagnostics alone: a plain IPv4 one (the endpoint
// listens on 127.0.0.1, so most of its clients are), an IPv6 one, and a dual-stack one (an
// AF_INET6 socket connected to ::ffff:127.0.0.1), which the diagnostics answer in the AF_INET6
// form. The tables are unreadable, so a lookup that fell back to them would find nobody.
TEST(WsOwnerSystem, ClientsOfEveryFamilyAreFoundByTheDiagnosticsAlone) {
  struct Case {
    const char* what;
    bool listen_v6, client_v6;
  };
  const Case cases[] = {{"IPv4", false, false}, {"IPv6", true, true}, {"dual-stack", false, true}};
  platform::SystemSocketOwnerOptions o;
  o.tcp_table = o.tcp6_table = "/nonexistent/tcp";  // unreadable
  for (const auto& c : cases) {
    auto p = connect_pair(c.listen_v6, c.client_v6);
    ASSERT_TRUE(p) << c.what;
    ASSERT_EQ(p->client_end.is_ipv4(), !c.listen_v6) << c.what;
    // A fresh lookup each time: none has learned yet whether the diagnostics answer.
    EXPECT_EQ(platform::make_system_socket_owner(o)->owner_of(p->client_end, p->server_end), ::geteuid()) << c.what;
  }
}

// "No such socket" from the diagnostics is final: a table that would name an owner is not read.
TEST(WsOwnerSystem, NoSuchSocketFromTheDiagnosticsIsFinal) {
  auto p = connect_pair(false, false);
  ASSERT_TRUE(p);
  // A port held by a socket that is bound but connects nowhere: no connection has that end.
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ::getsockname(bound, reinterpret_cast<sockaddr*>(&sin), &len);
  const auto nowhere = platform::TcpEnd::ipv4(kLoop4, ntohs(sin.sin_port));

  char tmpl[] = "/tmp/ws-owner-table-XXXXXX";
  const int tfd = ::mkstemp(tmpl);
  ASSERT_GE(tfd, 0);
  char row[256];
  std::snprintf(row, sizeof row,
                "  sl  local_address rem_address   st\n   0: 0100007F:%04X 0100007F:%04X 01 00000000:00000000 "
                "00:00000000 00000000 %u 0 4242 1\n",
                nowhere.port, p->server_end.port, static_cast<unsigned>(::geteuid()));
  ASSERT_EQ(::write(tfd, row, std::strlen(row)), static_cast<ssize_t>(std::strlen(row)));
  ::close(tfd);
  platform::SystemSocketOwnerOptions o;
  o.tcp_table = o.tcp6_table = tmpl;
  auto forged_only = o;
  forged_only.socket_diagnostics = SocketDiagnostics::Refused;
  EXPECT_EQ(platform::make_system_socket_owner(forged_only)->owner_of(nowhere, p->server_end), ::geteuid())
      << "the forged table reads as claimed";
  const auto owner = platform::make_system_socket_owner(o);
  EXPECT_EQ(owner->owner_of(p->client_end, p->server_end), ::geteuid());
  EXPECT_EQ(owner->owner_of(nowhere, p->server_end), std::nullopt);
  EXPECT_EQ(platform::make_system_socket_owner(o)->owner_of(nowhere, p->server_end), std::nullopt);
  ::unlink(tmpl);
  ::close(bound);
}

// A client closed before it is looked up leaves a time-wait socket (FIN_WAIT2, time-wait timer,
// no inode) listed with uid 0 whoever made it: it proves no owner, in the diagnostics or the
// tables (a program run as root would take it for its own). The endpoint's end of the same
// connection, still open, is ours: asking for it instead would admit anybody.
TEST(WsOwnerSystem, ClientClosedBeforeTheLookupNamesNoOwner) {
  for (const bool client_v6 : {false, true}) {
    auto p = connect_pair(false, client_v6);
    ASSERT_TRUE(p);
    ::close(std::exchange(p->client, -1));
    char byte;
    ASSERT_EQ(::recv(p->accepted, &byte, 1, 0), 0);  // its FIN came
    // Wait until the closed socket is the kernel's time-wait row (no inode, uid 0).
    const bool tw = [&] {
      for (int i = 0; i < 400; ++i) {
        std::ifstream in(client_v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        std::string line;
        char port_hex[8];
        std::snprintf(port_hex, sizeof port_hex, ":%04X ", p->client_end.port);
        while (std::getline(in, line)) {
          const auto at = line.find(port_hex);
          if (at == std::string::npos || at > 60) continue;  // the client's port as the row's own end
          std::istringstream words(line);
          std::string w[10];
          for (auto& x : w) words >> x;
          if (w[9] == "0" && w[5].rfind("03:", 0) == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    }();
    ASSERT_TRUE(tw) << "the closed client never became a time-wait row";
    EXPECT_EQ(platform::make_system_socket_owner()->owner_of(p->client_end, p->server_end), std::nullopt)
        << "diagnostics, dual-stack " << client_v6;
    EXPECT_EQ(platform::make_system_socket_owner(with_diagnostics(SocketDiagnostics::Refused))
                  ->owner_of(p->client_end, p->server_end),
              std::nullopt)
        << "tables, dual-stack " << client_v6;
    EXPECT_EQ(platform::make_system_socket_owner()->owner_of(p->server_end, p->client_end), ::geteuid());
  }
}

// With the diagnostics unusable, the tables name this process for its IPv4, IPv6 and dual-stack
// clients: each is in its own family's table (a dual-stack one in tcp6, in the mapped form).
TEST(WsOwnerSystem, TablesNameTheOwnerOfIpv4Ipv6AndDualStackClients) {
  struct Case {
    const char* what;
    bool listen_v6, client_v6;
  };
  const Case cases[] = {{"IPv4", false, false}, {"IPv6", true, true}, {"dual-stack", false, true}};
  for (const auto d : kUnusable) {
    const auto tables = platform::make_system_socket_owner(with_diagnostics(d));
    for (const auto& c : cases) {
      auto p = connect_pair(c.listen_v6, c.client_v6);
      ASSERT_TRUE(p) << c.what;
      EXPECT_EQ(tables->owner_of(p->client_end, p->server_end), ::geteuid()) << c.what << ", " << name_of(d);
      auto elsewhere = p->client_end;
      elsewhere.port = p->server_end.port;  // the listener's port, no client's end
      EXPECT_EQ(tables->owner_of(elsewhere, p->server_end), std::nullopt) << c.what << ", " << name_of(d);
    }
  }
}

// Where the diagnostics cannot be used (a sandbox refuses the netlink socket, or the kernel has
// none for TCP), the endpoint still finds its clients' owners in the tables: this user's IPv4,
// IPv6 and dual-stack clients are admitted, another account's are closed before the handshake.
TEST(WsOwnerSystem, WithoutUsableDiagnosticsThisUsersClientsOfEveryFamilyAreAdmittedAndNoOtherAccounts) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the test starts clients as another account (uid 65534); run it as root";
  char tmpl[] = "/tmp/ws-owner-tables-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  global::set_data_dir_for_tests(tmpl);
  struct Case {
    const char* what;
    const char* listen;
    Client client;
  };
  const Case cases[] = {{"IPv4", "127.0.0.1:0", Client::Ipv4},
                        {"IPv6", "[::1]:0", Client::Ipv6},
                        {"dual-stack", "127.0.0.1:0", Client::DualStack}};
  for (const auto d : kUnusable) {
    platform::set_socket_owner(platform::make_system_socket_owner(with_diagnostics(d)));
    for (const auto& c : cases) {
      WsServer server(c.listen, lib::Runtime::global().executor(), {});
      ASSERT_TRUE(server.run().ok()) << c.what;
      const unsigned short port = *server.local_port();
      EXPECT_EQ(knock_as(::geteuid(), port, c.client), Knock::Switching) << c.what << ", " << name_of(d);
      EXPECT_EQ(knock_as(65534, port, c.client), Knock::ClosedUnanswered) << c.what << ", " << name_of(d);
      server.stop();
    }
  }
  EXPECT_NE(read_log().find("WebSocket connection refused: the connecting program runs as another user (uid 65534)"),
            std::string::npos)
      << read_log();
  platform::set_socket_owner(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace

namespace {

// Another account (uid 65534) floods the endpoint with 2,000 dual-stack connections, held open;
// then this user's tool connects. Each flooding connection is refused after one exact lookup, off
// the accept loop, so this user's handshake is not held up behind table reads. The figure is
// printed, not checked (speed goals live in the benchmarks).
TEST(WsOwnerSystem, AnotherAccountsDualStackFloodLeavesThisUsersHandshakeQuick) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the flood comes from another account (uid 65534); run it as root";
  constexpr int kFlood = 2000;
  char tmpl[] = "/tmp/ws-owner-flood-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  global::set_data_dir_for_tests(tmpl);
  platform::set_socket_owner(platform::make_system_socket_owner());
  rlimit files{8192, 8192};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  WsServer server("127.0.0.1:0", lib::Runtime::global().executor(), {});
  ASSERT_TRUE(server.run().ok());
  const unsigned short port = *server.local_port();

  int sent[2], done[2];
  ASSERT_EQ(::pipe2(sent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls here: the parent has threads.
    ::alarm(120);
    ::close(done[1]);  // so the parent's close ends the wait below
    ::close(sent[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
    int made = 0;
    for (int i = 0; i < kFlood; ++i) {
      const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ++made;
    }
    char byte = made == kFlood ? 1 : 0;
    (void)::write(sent[1], &byte, 1);
    (void)::read(done[0], &byte, 1);  // the connections stay open until the parent measured
    ::_exit(0);
  }
  ::close(sent[1]);
  ::close(done[0]);
  char flooded = 0;
  ASSERT_EQ(::read(sent[0], &flooded, 1), 1);
  EXPECT_EQ(flooded, 1) << "the flooding child could not open all its connections";

  const auto t0 = std::chrono::steady_clock::now();
  const Knock mine = knock_as(::geteuid(), port);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("this user's handshake under %d dual-stack connections of uid 65534: %.3f s\n", kFlood, seconds);
  EXPECT_EQ(mine, Knock::Switching);

  ::close(done[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(sent[0]);
  server.stop();
  platform::set_socket_owner(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
