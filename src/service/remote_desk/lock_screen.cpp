#include "service/remote_desk/lock_screen.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <thread>

#include "platform/opener.h"

namespace service::remote_desk {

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

}  // namespace

void lock_system_screen() {
  std::vector<std::vector<std::string>> candidates;
  try {
    candidates = lock_command_candidates();
  } catch (const std::exception&) {
    return;
  }
  // The caller (the session loop or the key tap) never waits for the locker: a helper thread
  // starts it, reaps it, and falls back to the next locker when one fails.
  try {
    std::thread([candidates = std::move(candidates)] {
      for (const auto& argv : candidates) {
        // Started without a session of its own: it locks the session we belong to.
        auto pid = platform::spawn_process(argv, false);
        if (!pid) continue;
        if (exited_ok(*pid)) return;
      }
    }).detach();
  } catch (const std::exception&) {
  }
}

}  // namespace service::remote_desk
