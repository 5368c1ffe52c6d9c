#pragma once
// Shared helpers of the endpoint tests: a private data folder and a raw UDP socket on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "global/globals.h"
#include "platform/fake/fake_socket_owner.h"
#include "support/files.h"
#include "utils/log.h"
#include "utils/sjson_limits.h"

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
  (void)utils::flush_log(std::chrono::seconds(30));  // every line logged so far is in the file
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

// A plain UDP socket bound to a loopback address (127.0.0.1 unless told: another, such as
// 127.0.0.2, is another sender to the endpoint) on a free port.
class RawUdp {
 public:
  explicit RawUdp(const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sin.sin_addr);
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

// Holds the UDP endpoint's receive thread so that the datagrams sent meanwhile are read in one go:
// an inline reader calls hold_here for each datagram, and the one holding "hold" keeps the thread
// until release(). A test's state shared with the receive thread derives from it and lives in a
// shared_ptr (that thread may outlive the test's locals); `m` guards it all.
struct ReceiveHold {
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, released = false;

  // With `lk` held on `m`: true, after the release, when `datagram` is the hold.
  bool hold_here(std::unique_lock<std::mutex>& lk, std::string_view datagram) {
    if (datagram.find("\"hold\"") == std::string_view::npos) return false;
    holding = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    return true;
  }
  // Sends the hold to `port` and waits until the receive thread holds it.
  bool hold(const RawUdp& peer, unsigned short port) {
    if (!peer.send_to(port, R"({"evt_type":"RemoteDesk","evt_data":"hold"})")) return false;
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return holding; });
  }
  void release() {
    {
      std::lock_guard lk(m);
      released = true;
    }
    cv.notify_all();
  }
};

// `{"evt_type":<family>,"evt_data":<open><fill><sep><fill>...<close>}`: `fill` repeated as long as the
// whole stays within `size` bytes (the worst shapes a stranger or a client can send).
inline std::string envelope_filled(const std::string& family, const std::string& open, const std::string& fill,
                                   const std::string& sep, const std::string& close, std::size_t size) {
  const std::string head = R"({"evt_type":")" + family + R"(","evt_data":)" + open;
  const std::string tail = close + "}";
  std::string text = head + fill;
  while (text.size() + sep.size() + fill.size() + tail.size() <= size) {
    text += sep;
    text += fill;
  }
  return text + tail;
}

// The envelope of a session message of `kind` whose data is an array of empty objects, as many as keep
// the whole text within `max_values` values (as sjson::value_bound counts them).
inline std::string message_of_empty_objects(const std::string& kind, std::size_t max_values) {
  const std::string head = R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":")" + kind + R"(","evt_data":[{})";
  std::string text = head;
  while (sjson::value_bound(text + ",{}]}}") <= max_values) text += ",{}";
  return text + "]}}";
}

// A client's WebSocket upgrade request to the endpoint, with `extra_headers` (each ending in
// "\r\n") after the fixed ones.
inline std::string upgrade_request(const std::string& extra_headers = "") {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra_headers + "\r\n";
}

}  // namespace endpoints_test
