// The WebSocket endpoint with the system's socket-owner lookup (socket diagnostics, else the /proc
// tables): a child process that dropped to another account knocks without an Origin header and is
// closed before any handshake; a child of this account is admitted. Needs root to change accounts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/socket_owner.h"
#include "service/tcp/ws_server.h"
#include "support/files.h"

namespace {

using service::tcp::WsServer;

enum class Knock { Switching = 1, ClosedUnanswered = 2, OtherAnswer = 3, ChildFailed = 4 };

const char kRequest[] =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A child process connects to the endpoint as `uid` (dropping to it first when it is not ours),
// sends an opening handshake without Origin and reports what came back.
Knock knock_as(uid_t uid, unsigned short port) {
  const pid_t pid = ::fork();
  if (pid < 0) return Knock::ChildFailed;
  if (pid == 0) {
    // Only system calls here: the parent has threads.
    ::alarm(60);
    if (uid != ::geteuid()) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(static_cast<int>(Knock::ChildFailed));
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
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
