#pragma once
// One running instance per user: the first one listens on a Unix socket (mode 0600, in
// $XDG_RUNTIME_DIR or the data folder); a later launch hands it its arguments and ends. The
// listener accepts only peers of its own user.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace app {

struct InstanceMessage {
  std::vector<std::string> args;  // program path first
  std::string cwd;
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

  // Hands `message` to a running instance (Secondary) or becomes the one that listens (Primary).
  // Throws std::system_error when the socket cannot be set up at all.
  Role acquire(const std::filesystem::path& socket_path, const InstanceMessage& message, Callback on_message);

  // Stops listening and removes the socket (before a restart, and at exit).
  void release();

 private:
  void serve();

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
  Callback callback_;
};

// The wire form, one JSON object; exposed for tests.
std::string encode_instance_message(const InstanceMessage& m);
std::optional<InstanceMessage> decode_instance_message(std::string_view text);

}  // namespace app
