#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "global/globals.h"
#include "lib/test_hook.h"
#include "utils/fsutil.h"
#include "utils/log.h"
#include "utils/sjson.h"

namespace app {

namespace {

constexpr int kIoTimeoutMs = 3000;
constexpr auto kPrimaryPoll = std::chrono::milliseconds(20);
constexpr int kBindAttempts = 3;

std::atomic<std::int64_t> g_primary_wait_ms{5000};

lib::TestHook<InstanceStep>& step_hook() {
  static auto* h = new lib::TestHook<InstanceStep>();
  return *h;
}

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

// Connects to the socket: the connected descriptor, or -1 with `connect_errno` (nobody listens).
int connect_to(const std::filesystem::path& path, int& connect_errno) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_un addr = make_addr(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    connect_errno = errno;
    ::close(fd);
    return -1;
  }
  connect_errno = 0;
  return fd;
}

// Sends the message on a connected descriptor (closed here). true: acknowledged.
bool deliver(int fd, std::string_view wire) {
  bool ok = write_all(fd, wire) && ::shutdown(fd, SHUT_WR) == 0;
  std::optional<std::string> ack = ok ? read_to_end(fd, 64) : std::nullopt;
  ::close(fd);
  return ack && *ack == "ok\n";
}

enum class LockState { Held, Busy, Unsupported };

// Takes the lock without waiting. Unsupported: the file cannot be opened or its file system
// refuses locks (ENOLCK, EOPNOTSUPP, ENOSYS, EINVAL...); logged once per process.
LockState take_lock(const std::filesystem::path& path, int& fd_out) {
  static std::atomic<bool> logged{false};
  auto unsupported = [&](int err, const char* what) {
    if (!logged.exchange(true))
      utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                       std::string("single-instance lock unavailable (") + what + " " + path.string() + ": " +
                           std::strerror(err) + "); a socket nobody listens on is taken for a stale one");
    return LockState::Unsupported;
  };
  // Open for writing: where flock is emulated by a byte-range lock, an exclusive one needs it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unsupported(errno, "open");
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_out = fd;
      return LockState::Held;
    }
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return LockState::Busy;
    return unsupported(err, "flock");
  }
}

std::string too_long_text(std::size_t bytes) {
  return "its arguments are too long for the single-instance channel (" + std::to_string(bytes) +
         " bytes as sent, at most " + std::to_string(kMaxInstanceMessage) + ")";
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

std::filesystem::path instance_lock_path(const std::filesystem::path& socket_path) {
  std::filesystem::path p = socket_path;
  p.replace_extension(".lock");
  return p;
}

void set_instance_step_hook_for_tests(std::function<void(InstanceStep)> hook) { step_hook().set(std::move(hook)); }

void set_primary_wait_for_tests(std::chrono::milliseconds wait) { g_primary_wait_ms = wait.count(); }

SingleInstance::~SingleInstance() {
  release();
  if (lock_fd_ >= 0 && !keep_lock_) ::close(lock_fd_);
  lock_fd_ = -1;
}

SingleInstance::Role SingleInstance::acquire(const std::filesystem::path& socket_path, const InstanceMessage& message,
                                             Callback on_message) {
  const std::string wire = encode_instance_message(message);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_primary_wait_ms.load());
  int bind_attempts = 0;
  for (;;) {
    int connect_errno = 0;
    if (int fd = connect_to(socket_path, connect_errno); fd >= 0) {
      // A copy listens: it takes the message or this launch ends; it never becomes a second copy.
      if (wire.size() > kMaxInstanceMessage) {
        ::close(fd);
        throw HandOverError(too_long_text(wire.size()));
      }
      if (deliver(fd, wire)) return Role::Secondary;
      throw HandOverError("the running copy did not acknowledge this launch's arguments");
    }

    const LockState lock = lock_fd_ >= 0 ? LockState::Held : take_lock(instance_lock_path(socket_path), lock_fd_);
    if (lock == LockState::Busy) {
      // Another copy is between its bind and its listen, or is ending: it listens or ends soon.
      step_hook()(InstanceStep::PrimaryBusy);
      if (std::chrono::steady_clock::now() >= deadline)
        throw HandOverError("another copy holds the single-instance lock and neither listens nor ends");
      std::this_thread::sleep_for(kPrimaryPoll);
      continue;
    }
    // Held: every copy that listens holds the lock, so a socket file here is a crashed one's.
    // Unsupported: a socket nobody listens on is taken for one left over.
    if (lock == LockState::Held || connect_errno == ECONNREFUSED) ::unlink(socket_path.c_str());
    if (listen_here(socket_path)) {
      callback_ = std::move(on_message);
      thread_ = std::thread([this] { serve(); });
      return Role::Primary;
    }
    // Bound meanwhile by a launch that takes no lock: hand over to it.
    if (++bind_attempts >= kBindAttempts)
      throw std::system_error(EADDRINUSE, std::generic_category(), "single-instance socket busy");
  }
}

// Binds and listens at `socket_path`. false: the address is taken (EADDRINUSE).
bool SingleInstance::listen_here(const std::filesystem::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_un addr = make_addr(socket_path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) return false;
    throw std::system_error(e, std::generic_category(), "bind " + socket_path.string());
  }
  step_hook()(InstanceStep::BoundNotListening);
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
  return true;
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
    auto text = read_to_end(conn, kMaxInstanceMessage);
    if (text && text->empty()) {  // a launch that found its message too long and said nothing
      ::close(conn);
      continue;
    }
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
