#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

using Clock = std::chrono::steady_clock;

// The listener's limit for one launch: its message and the acknowledgement.
constexpr auto kServeLimit = std::chrono::milliseconds(3000);
constexpr auto kRetryPause = std::chrono::milliseconds(20);
constexpr int kBindAttempts = 3;
// The longest record a lock file holds (one path and its newline).
constexpr std::size_t kMaxRecord = 4096;

std::atomic<std::int64_t> g_primary_wait_ms{5000};
std::atomic<std::int64_t> g_hand_over_ms{3000};

lib::TestHook<InstanceStep>& step_hook() {
  static auto* h = new lib::TestHook<InstanceStep>();
  return *h;
}

// A Unix socket address for a path. A path longer than sun_path allows is reached through its
// folder's descriptor ("/proc/self/fd/N/<name>"), kept open as long as the address is. error() is
// the errno when the path cannot be reached at all (0 when it can).
class SocketAddress {
 public:
  explicit SocketAddress(const std::filesystem::path& p) {
    addr_.sun_family = AF_UNIX;
    std::string s = p.string();
    if (s.size() >= sizeof addr_.sun_path) {
      dir_fd_ = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd_ < 0) {
        error_ = errno;
        return;
      }
      s = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + p.filename().string();
      if (s.size() >= sizeof addr_.sun_path) {
        error_ = ENAMETOOLONG;
        return;
      }
    }
    std::memcpy(addr_.sun_path, s.c_str(), s.size() + 1);
  }
  ~SocketAddress() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  int error() const { return error_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  sockaddr_un addr_{};
  int dir_fd_ = -1;
  int error_ = 0;
};

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<std::int64_t>(left, 60'000)) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, ms_until(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer shuts down its side; nullopt at the deadline, on error or past `limit`.
std::optional<std::string> read_to_end(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

std::string too_long_text(std::size_t bytes) {
  return "its arguments are too long for the single-instance channel (" + std::to_string(bytes) +
         " bytes as sent, at most " + std::to_string(kMaxInstanceMessage) + ")";
}

// Hands the message to whoever listens at `path`, every step within one limit: the connection
// (a full queue is tried again until the limit, never waited on), the message, the acknowledgement.
// true: acknowledged; false: nobody listens there (`no_listener_errno` says why). Throws
// HandOverError when a copy listens and did not take the message.
bool hand_over(const std::filesystem::path& path, const std::string& wire, int& no_listener_errno) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(g_hand_over_ms.load());
  const SocketAddress addr(path);
  if (addr.error()) {
    no_listener_errno = addr.error();
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    no_listener_errno = errno;
    return false;
  }
  while (::connect(fd, addr.get(), addr.size()) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && Clock::now() < deadline) {  // the listener's queue is full
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    ::close(fd);
    if (err == EAGAIN) throw HandOverError("the running copy did not take this launch's connection in time");
    no_listener_errno = err;
    return false;
  }
  // A copy listens: it takes the message or this launch ends; it never becomes a second copy.
  if (wire.size() > kMaxInstanceMessage) {
    ::close(fd);
    throw HandOverError(too_long_text(wire.size()));
  }
  const bool sent = write_all(fd, wire, deadline) && ::shutdown(fd, SHUT_WR) == 0;
  const std::optional<std::string> ack = sent ? read_to_end(fd, 64, deadline) : std::nullopt;
  ::close(fd);
  if (ack && *ack == "ok\n") return true;
  throw HandOverError("the running copy did not acknowledge this launch's arguments");
}

bool private_folder_of_ours(const char* dir) {
  struct stat st {};
  if (!dir || dir[0] != '/' || ::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Where the copy that holds the lock listens, from its lock file: a socket of ours in a folder of
// ours that nobody else may enter. nullopt while there is no such record (the copy does not listen
// yet, or the record is being written).
std::optional<std::filesystem::path> recorded_socket(const std::filesystem::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[kMaxRecord];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::filesystem::path socket(std::string(text.substr(0, end)));
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  if (!private_folder_of_ours(socket.parent_path().c_str())) return std::nullopt;
  return socket;
}

enum class LockState { Held, Busy, Unsupported };

// Takes the lock without waiting. Unsupported: the file cannot be opened or its file system
// refuses locks (ENOLCK, EOPNOTSUPP, ENOSYS, EINVAL...); `why` says which.
LockState take_lock(const std::filesystem::path& path, int& fd_out, std::string& why) {
  // Open for writing: where flock is emulated by a byte-range lock, an exclusive one needs it (and
  // the copy that holds the lock records its socket in the file).
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why = "open " + path.string() + ": " + std::strerror(errno);
    return LockState::Unsupported;
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_out = fd;
      return LockState::Held;
    }
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return LockState::Busy;
    why = "flock " + path.string() + ": " + std::strerror(err);
    return LockState::Unsupported;
  }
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

std::optional<InstancePlace> instance_place(const std::string& identifier) {
  std::optional<std::filesystem::path> data = global::data_dir();
  if (data && !utils::ensure_data_dir()) data.reset();
  std::filesystem::path socket;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); private_folder_of_ours(runtime))
    socket = std::filesystem::path(runtime) / (identifier + ".sock");
  else if (data)
    socket = *data / (identifier + ".sock");
  else
    return std::nullopt;
  return InstancePlace{socket, data ? *data / (identifier + ".lock") : instance_lock_path(socket)};
}

std::filesystem::path instance_lock_path(const std::filesystem::path& socket_path) {
  std::filesystem::path p = socket_path;
  p.replace_extension(".lock");
  return p;
}

void set_instance_step_hook_for_tests(std::function<void(InstanceStep)> hook) { step_hook().set(std::move(hook)); }

void set_primary_wait_for_tests(std::chrono::milliseconds wait) { g_primary_wait_ms = wait.count(); }

void set_hand_over_limit_for_tests(std::chrono::milliseconds limit) { g_hand_over_ms = limit.count(); }

SingleInstance::~SingleInstance() {
  release();
  if (lock_fd_ >= 0 && !keep_lock_) ::close(lock_fd_);
  lock_fd_ = -1;
}

SingleInstance::Role SingleInstance::acquire(const InstancePlace& place, const InstanceMessage& message,
                                             Callback on_message) {
  static std::atomic<bool> logged{false};
  const std::string wire = encode_instance_message(message);
  const auto deadline = Clock::now() + std::chrono::milliseconds(g_primary_wait_ms.load());
  const std::filesystem::path beside_socket = instance_lock_path(place.socket);
  int bind_attempts = 0;
  for (;;) {
    // The lock first, whatever the socket can do.
    std::filesystem::path lock_path = place.lock;
    LockState lock = LockState::Held;
    if (lock_fd_ < 0) {
      std::string why;
      lock = take_lock(lock_path, lock_fd_, why);
      if (lock == LockState::Unsupported && beside_socket != lock_path) {
        lock_path = beside_socket;
        lock = take_lock(lock_path, lock_fd_, why);
      }
      if (lock == LockState::Unsupported && !logged.exchange(true))
        utils::print_log(
            utils::LogLevel::WARNING, utils::LogCategory::Common,
            "single-instance lock unavailable (" + why + "); a socket nobody listens on is taken for a stale one");
    }

    int no_listener = 0;
    if (lock == LockState::Busy) {
      // Another copy runs: hand over where it records that it listens, else at this launch's place.
      const std::optional<std::filesystem::path> recorded = recorded_socket(lock_path);
      if (recorded && hand_over(*recorded, wire, no_listener)) return Role::Secondary;
      if (recorded != place.socket && hand_over(place.socket, wire, no_listener)) return Role::Secondary;
      // It is between its lock and its listen, or is ending: it listens or ends soon.
      step_hook()(InstanceStep::PrimaryBusy);
      if (Clock::now() >= deadline)
        throw HandOverError("another copy holds the single-instance lock and neither listens nor ends");
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }

    // A copy that listens at this launch's place takes the message (one whose data folder differs,
    // or one started where locks are refused).
    if (hand_over(place.socket, wire, no_listener)) return Role::Secondary;
    // Held: every copy of this account that listens holds the lock, so a socket file here is a
    // crashed one's. Unsupported: a socket nobody listens on is taken for one left over.
    if (lock == LockState::Held || no_listener == ECONNREFUSED) ::unlink(place.socket.c_str());
    if (listen_here(place.socket)) {
      if (lock == LockState::Held) record_socket(place.socket);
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
  const SocketAddress addr(socket_path);
  if (addr.error()) throw std::system_error(addr.error(), std::generic_category(), "socket " + socket_path.string());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(fd, addr.get(), addr.size()) != 0) {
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

// Writes where this copy listens into the lock file it holds: the path and a newline, in place of
// what a copy before it left, so a reader meets the whole line or no newline (and tries again).
void SingleInstance::record_socket(const std::filesystem::path& socket_path) {
  const std::string line = socket_path.string() + "\n";
  if (::ftruncate(lock_fd_, 0) != 0 ||
      ::pwrite(lock_fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
    utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                     std::string("single-instance: the socket could not be recorded in the lock file (") +
                         std::strerror(errno) + "); a launch elsewhere finds this copy at its own place only");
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
    const auto deadline = Clock::now() + kServeLimit;
    auto text = read_to_end(conn, kMaxInstanceMessage, deadline);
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
    write_all(conn, "ok\n", deadline);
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
