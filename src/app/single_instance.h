#pragma once
// One running instance per user: the first one listens on a Unix socket (mode 0600, in
// $XDG_RUNTIME_DIR or the data folder); a later launch hands it its arguments and ends. The
// listener accepts only peers of its own user.
//
// Who is the first: the launch that holds an exclusive flock on the lock file beside the socket
// ("<identifier>.lock"), taken before the socket is bound and held for the life of the process (the
// kernel drops it at the process's end or at the exec of a restart). So a launch that meets no
// listener while the lock is held (another copy is between its bind and its listen, or has
// stopped listening and is still ending, with its ports) waits for that copy to listen or to end,
// and never becomes a second copy. Where the file system refuses locks (NFS without its lock
// manager, some FUSE folders) the rule is the one without a lock: a socket nobody listens on is
// taken for a stale one; launches at the very same moment may then both run.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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

// Where the socket lives for `identifier`: $XDG_RUNTIME_DIR when it is a folder of ours with no
// access for others, else the data folder. nullopt when neither exists.
std::optional<std::filesystem::path> instance_socket_path(const std::string& identifier);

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
  // and did not take the message (see above), std::system_error when the socket cannot be set up
  // at all.
  Role acquire(const std::filesystem::path& socket_path, const InstanceMessage& message, Callback on_message);

  // Stops listening and removes the socket (before a restart, and at exit). The lock stays held
  // until the object is destroyed (or the process ends, after keep_lock_until_exit).
  void release();

  // The lock is left to the process: destroying the object no longer drops it, so no launch
  // becomes the first while this process still holds its ports on its way out.
  void keep_lock_until_exit() { keep_lock_ = true; }

 private:
  void serve();
  bool listen_here(const std::filesystem::path& socket_path);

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

// The lock file beside `socket_path` ("<name>.lock" for "<name>.sock").
std::filesystem::path instance_lock_path(const std::filesystem::path& socket_path);

// Tests only: points of acquire where a test holds a launch, and the longest wait for a copy that
// holds the lock to listen or end (5 s unless set).
enum class InstanceStep {
  BoundNotListening,  // the socket is bound and nobody can connect yet
  PrimaryBusy,        // nobody listens, another copy holds the lock: waiting for it
};
void set_instance_step_hook_for_tests(std::function<void(InstanceStep)> hook);
void set_primary_wait_for_tests(std::chrono::milliseconds wait);

}  // namespace app
