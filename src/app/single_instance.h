#pragma once
// One running instance per user: the first one listens on a Unix socket (mode 0600, in
// $XDG_RUNTIME_DIR or the data folder); a later launch hands it its arguments and ends. The
// listener accepts only peers of its own user.
//
// Who is the first: the launch that holds an exclusive flock on the lock file, taken before
// anything is done with the socket and held for the life of the process (the kernel drops it at the
// process's end or at the exec of a restart). The lock sits in the data folder
// ("<identifier>.lock"), one place per account whatever the environment, so a launch without
// $XDG_RUNTIME_DIR (su -, ssh -X, sudo -u, cron) meets the lock of a copy started in the desktop
// session. The copy that holds it writes where it listens into the lock file (one line, the
// socket's path), and a launch that meets the lock held hands over there: to a socket of ours in a
// folder of ours that nobody else may enter, else to the socket at its own place. So a launch that
// meets no listener while the lock is held (another copy is between its lock and its listen, or
// has stopped listening and is still ending, with its ports) waits for that copy to listen or to
// end, and never becomes a second copy; nor does it when the first copy has no socket at all (a
// path the socket cannot take): the lock holds whatever the socket can do. Every step of a
// hand-over has a time limit, so a copy that is stopped or hung holds no launch for long.
//
// Where the data folder's file system refuses locks (NFS without its lock manager, some FUSE
// folders) the lock sits beside the socket, as there the runtime folder usually grants one; where
// that one is refused too, the rule is the one without a lock: a socket nobody listens on is taken
// for a stale one; launches at the very same moment may then both run.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace app {

struct InstanceMessage {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

// The longest launch message the listener takes (its JSON form: a backslash or a quote of an
// argument takes two bytes, a control character six).
inline constexpr std::size_t kMaxInstanceMessage = 256 * 1024;

// Another copy runs, and this launch could not hand it its arguments (they are too long for the
// channel, the copy did not acknowledge them, or it neither listened nor ended in time). The
// launch ends with what() and a non-zero status; it never runs as a second copy.
class HandOverError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lock file beside `socket_path` ("<name>.lock" for "<name>.sock").
std::filesystem::path instance_lock_path(const std::filesystem::path& socket_path);

// Where a launch looks for the running copy.
struct InstancePlace {
  std::filesystem::path socket;  // where this launch listens if it becomes the first
  std::filesystem::path lock;    // the lock every launch of the account meets
};

// The place for `identifier`: the socket in $XDG_RUNTIME_DIR when it is a folder of ours with no
// access for others, else in the data folder; the lock in the data folder (beside the socket when
// there is none). nullopt when neither folder exists.
std::optional<InstancePlace> instance_place(const std::string& identifier);

class SingleInstance {
 public:
  using Callback = std::function<void(InstanceMessage)>;
  enum class Role { Primary, Secondary };

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Hands `message` to a running instance (Secondary) or becomes the one that listens (Primary),
  // the latter only when no other copy holds the lock. Throws HandOverError when another copy runs
  // and did not take the message (see above); std::system_error when this launch is the first but
  // its socket cannot be set up at all (it then runs without one, and the lock stays held).
  Role acquire(const InstancePlace& place, const InstanceMessage& message, Callback on_message);
  // The same with the lock beside the socket (instance_lock_path).
  Role acquire(const std::filesystem::path& socket_path, const InstanceMessage& message, Callback on_message) {
    return acquire(InstancePlace{socket_path, instance_lock_path(socket_path)}, message, std::move(on_message));
  }

  // Stops listening and removes the socket (before a restart, and at exit). The lock stays held
  // until the object is destroyed (or the process ends, after keep_lock_until_exit).
  void release();

  // The lock is left to the process: destroying the object no longer drops it, so no launch
  // becomes the first while this process still holds its ports on its way out.
  void keep_lock_until_exit() { keep_lock_ = true; }

 private:
  void serve();
  bool listen_here(const std::filesystem::path& socket_path);
  void record_socket(const std::filesystem::path& socket_path);

  std::filesystem::path path_;
  int lock_fd_ = -1;
  bool keep_lock_ = false;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
  Callback callback_;
};

// The wire form, one JSON object; exposed for tests.
std::string encode_instance_message(const InstanceMessage& m);
std::optional<InstanceMessage> decode_instance_message(std::string_view text);

// Tests only: points of acquire where a test holds a launch, the longest wait for a copy that
// holds the lock to listen or end (5 s unless set), and the limit of one hand-over: connecting,
// sending and the acknowledgement together (3 s unless set).
enum class InstanceStep {
  BoundNotListening,  // the socket is bound and nobody can connect yet
  PrimaryBusy,        // nobody listens, another copy holds the lock: waiting for it
};
void set_instance_step_hook_for_tests(std::function<void(InstanceStep)> hook);
void set_primary_wait_for_tests(std::chrono::milliseconds wait);
void set_hand_over_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace app
