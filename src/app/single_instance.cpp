#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "global/globals.h"
#include "utils/fsutil.h"
#include "utils/log.h"
#include "utils/sjson.h"

namespace app {

namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr int kIoTimeoutMs = 3000;

struct WireMessage {
  std::vector<std::string> args;
  std::string cwd;
};

sockaddr_un make_addr(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string s = p.string();
  if (s.size() >= sizeof(addr.sun_path)) throw std::system_error(ENAMETOOLONG, std::generic_category(), s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, kIoTimeoutMs)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer shuts down its side; nullopt on time-out, error or an oversized message.
std::optional<std::string> read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, kIoTimeoutMs)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

// Tries to deliver to a running instance. true: delivered and acknowledged.
bool try_forward(const std::filesystem::path& path, const InstanceMessage& message, int& connect_errno) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_un addr = make_addr(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    connect_errno = errno;
    ::close(fd);
    return false;
  }
  connect_errno = 0;
  bool ok = write_all(fd, encode_instance_message(message)) && ::shutdown(fd, SHUT_WR) == 0;
  std::optional<std::string> ack = ok ? read_to_end(fd, 64) : std::nullopt;
  ::close(fd);
  return ack && *ack == "ok\n";
}

bool private_folder_of_ours(const char* dir) {
  struct stat st {};
  if (!dir || dir[0] != '/' || ::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& m) {
  sjson::OJson o = sjson::OJson::object();
  sjson::OJson args = sjson::OJson::array();
  for (const auto& a : m.args) args.push_back(sjson::lossy_utf8(a));
  o["args"] = std::move(args);
  o["cwd"] = sjson::lossy_utf8(m.cwd);
  return sjson::dump(o);
}

std::optional<InstanceMessage> decode_instance_message(std::string_view text) {
  try {
    sjson::OJson o = sjson::parse_raw(text);
    if (!o.is_object()) return std::nullopt;
    InstanceMessage m;
    auto args = o.find("args");
    if (args == o.end() || !args->is_array()) return std::nullopt;
    for (const auto& a : *args) {
      if (!a.is_string()) return std::nullopt;
      m.args.push_back(a.get<std::string>());
    }
    if (auto cwd = o.find("cwd"); cwd != o.end() && cwd->is_string()) m.cwd = cwd->get<std::string>();
    return m;
  } catch (const sjson::Error&) {
    return std::nullopt;  // not a launch message: the caller ignores it
  }
}

std::optional<std::filesystem::path> instance_socket_path(const std::string& identifier) {
  const std::string name = identifier + ".sock";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); private_folder_of_ours(runtime))
    return std::filesystem::path(runtime) / name;
  if (auto data = global::data_dir(); data && utils::ensure_data_dir()) return *data / name;
  return std::nullopt;
}

SingleInstance::~SingleInstance() { release(); }

SingleInstance::Role SingleInstance::acquire(const std::filesystem::path& socket_path, const InstanceMessage& message,
                                             Callback on_message) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int connect_errno = 0;
    if (try_forward(socket_path, message, connect_errno)) return Role::Secondary;
    // A socket file nobody listens on is left over from an instance that ended abruptly.
    if (connect_errno == ECONNREFUSED) ::unlink(socket_path.c_str());

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_un addr = make_addr(socket_path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EADDRINUSE) continue;  // another launch won the race: hand over to it
      throw std::system_error(e, std::generic_category(), "bind " + socket_path.string());
    }
    // Nobody can connect before listen(), so tightening the mode here leaves no gap.
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(socket_path.c_str());
      throw std::system_error(e, std::generic_category(), "listen " + socket_path.string());
    }
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(socket_path.c_str());
      throw std::system_error(e, std::generic_category(), "pipe");
    }
    path_ = socket_path;
    listen_fd_ = fd;
    callback_ = std::move(on_message);
    thread_ = std::thread([this] { serve(); });
    return Role::Primary;
  }
  throw std::system_error(EADDRINUSE, std::generic_category(), "single-instance socket busy");
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                       "single-instance: refused a connection from another user");
      ::close(conn);
      continue;
    }
    auto text = read_to_end(conn, kMaxMessage);
    std::optional<InstanceMessage> message = text ? decode_instance_message(*text) : std::nullopt;
    if (!message) {
      utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                       "single-instance: skipped an unreadable message");
      ::close(conn);
      continue;
    }
    write_all(conn, "ok\n");
    ::close(conn);
    if (callback_) callback_(std::move(*message));
  }
}

void SingleInstance::release() {
  if (listen_fd_ < 0) return;
  if (wake_pipe_[1] >= 0) {
    char c = 'x';
    (void)!::write(wake_pipe_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ::unlink(path_.c_str());
}

}  // namespace app
