#include "platform/screen_locker.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <thread>

#include "platform/opener.h"

namespace platform {

std::vector<std::vector<std::string>> lock_command_candidates() {
  std::vector<std::vector<std::string>> out;
  if (const char* custom = std::getenv(kLockCommandEnv)) {
    std::istringstream words{std::string(custom)};
    std::vector<std::string> argv;
    for (std::string w; words >> w;) argv.push_back(w);
    if (!argv.empty()) {
      out.push_back(std::move(argv));
      return out;
    }
  }
  out.push_back({"loginctl", "lock-session"});
  out.push_back({"xdg-screensaver", "lock"});
  return out;
}

namespace {

bool exited_ok(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class CommandScreenLocker : public ScreenLocker {
 public:
  void lock() override {
    std::vector<std::vector<std::string>> candidates;
    try {
      candidates = lock_command_candidates();
    } catch (const std::exception&) {
      return;  // out of memory reading the setting: nothing to start
    }
    // The caller (the session loop or the key tap) never waits for the locker: a helper thread
    // starts it, reaps it, and falls back to the next locker when one fails.
    try {
      std::thread([candidates = std::move(candidates)] {
        for (const auto& argv : candidates) {
          // Started without a session of its own: it locks the session we belong to.
          auto pid = spawn_process(argv, false);
          if (!pid.ok()) continue;
          if (exited_ok(*pid)) return;
        }
      }).detach();
    } catch (const std::exception&) {
      // no thread could be started: the screen stays unlocked, as when no locker exists
    }
  }
};

}  // namespace

std::shared_ptr<ScreenLocker> make_command_screen_locker() { return std::make_shared<CommandScreenLocker>(); }

}  // namespace platform
