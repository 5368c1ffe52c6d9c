#include "service/remote_desk/lock_screen.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <thread>

extern char** environ;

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

// Starts one program with an argument vector; -1 when it cannot be started. The locker gets no
// descriptor of ours beyond standard output and error: our sockets are not close-on-exec, and a
// locker that leaves a daemon behind would otherwise keep the session ports after we exit.
pid_t start_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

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
        pid_t pid = start_program(argv);
        if (pid < 0) continue;
        if (exited_ok(pid)) return;
      }
    }).detach();
  } catch (const std::exception&) {
  }
}

}  // namespace service::remote_desk
