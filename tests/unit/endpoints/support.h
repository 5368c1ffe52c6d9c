#pragma once
// Shared helpers of the endpoint tests: a private data folder and a raw UDP socket on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "global/globals.h"
#include "platform/fake/fake_socket_owner.h"
#include "support/files.h"

namespace endpoints_test {

// Points the data folder (log, origin list) at a fresh temporary folder, once per process.
inline std::filesystem::path temp_data_dir() {
  static std::once_flag once;
  static std::filesystem::path dir;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/endpoints-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    global::set_data_dir_for_tests(dir);
  });
  return dir;
}

// Installs a fresh socket-owner lookup that finds every connecting socket owned by this user
// (the endpoint serves nobody without one) and returns it, so a test can change its answers.
inline std::shared_ptr<platform::fake::FakeSocketOwner> own_socket_owner() {
  auto fake = std::make_shared<platform::fake::FakeSocketOwner>();
  platform::set_socket_owner(fake);
  return fake;
}

// Where a test's endpoint goes when the test ends: stopped but never destroyed, since a family
// handler started on it holds a reference and may still be answering what it had already taken.
// Never freed, so no static destructor runs while the runtime's workers still use one.
template <class Server>
void retire(std::unique_ptr<Server> server) {
  if (!server) return;
  server->stop();
  static auto* retired = new std::vector<std::unique_ptr<Server>>;
  static std::mutex m;
  std::lock_guard lk(m);
  retired->push_back(std::move(server));
}

inline std::string read_log() {
  const auto p = global::log_file_path();
  return p ? testsupport::read_all(*p) : std::string{};
}

// Polls `pred` until it holds or `limit` passed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A plain UDP socket bound to 127.0.0.1 on a free port.
class RawUdp {
 public:
  RawUdp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    int big = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  ~RawUdp() { ::close(fd_); }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  unsigned short port() const {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    return ntohs(sin.sin_port);
  }
  bool send_to(unsigned short port, std::string_view data) const {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin) ==
           static_cast<ssize_t>(data.size());
  }
  // One datagram and its source port, or nullopt after `timeout`.
  std::optional<std::pair<std::string, unsigned short>> recv(
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf(70000, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::make_pair(buf, ntohs(from.sin_port));
  }

 private:
  int fd_ = -1;
};

}  // namespace endpoints_test
