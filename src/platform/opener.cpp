#include "platform/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "utils/log.h"

extern char** environ;

namespace platform {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_program(std::string_view program, std::string_view path_list) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::string p(program);
    return is_executable_file(p) ? std::optional<std::string>(p) : std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string_view dir = path_list.substr(start, end - start);
    if (!dir.empty()) {  // an empty entry would mean the working directory: not searched
      std::string candidate = std::string(dir) + "/" + std::string(program);
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> mouse_settings_command(std::optional<std::string_view> env_program,
                                                               std::string_view path_list) {
  if (env_program && !env_program->empty()) {
    if (auto p = find_program(*env_program, path_list)) return std::vector<std::string>{*p};
    return std::nullopt;
  }
  static const std::vector<std::vector<std::string>> candidates = {
      {"gnome-control-center", "mouse"}, {"cinnamon-settings", "mouse"}, {"systemsettings", "kcm_mouse"},
      {"xfce4-mouse-settings"},          {"mate-mouse-properties"},      {"lxqt-config-input"}};
  for (const auto& c : candidates) {
    if (auto p = find_program(c[0], path_list)) {
      std::vector<std::string> argv = c;
      argv[0] = *p;
      return argv;
    }
  }
  return std::nullopt;
}

lib::Result<int> spawn_process(const std::vector<std::string>& argv, bool own_session) {
  if (argv.empty()) return lib::fail("empty argument vector");
  // A bare program name is looked up on PATH (the working directory is never searched).
  std::string program = argv.front();
  if (program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    auto found = find_program(program, path ? std::string_view(path) : std::string_view());
    if (!found) return lib::fail(program + ": not found");
    program = *found;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Our sockets and files must not reach the child: a program that outlives us would keep our
  // ports and the single-instance socket.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_SETSID
  if (own_session) flags |= POSIX_SPAWN_SETSID;  // it outlives us and ignores our terminal
#endif
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return lib::fail(std::strerror(rc));
  return static_cast<int>(pid);
}

lib::Result<int> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = spawn_process(argv, true);
  if (!pid.ok()) return pid;
  // Reap the child whenever it ends, so that it never lingers as a zombie.
  std::thread([pid = *pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

void open_mouse_setting() {
  const char* env = std::getenv(kMouseSettingsEnv);
  const char* path = std::getenv("PATH");
  std::optional<std::string_view> env_program;
  if (env) env_program = std::string_view(env);
  auto argv = mouse_settings_command(env_program, path ? std::string_view(path) : std::string_view());
  if (!argv) {
    utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                     env_program && !env_program->empty()
                         ? std::string("open_mouse_setting: ") + kMouseSettingsEnv + " names no executable program"
                         : std::string("open_mouse_setting: no mouse settings program is installed"));
    return;
  }
  if (auto pid = spawn_detached(*argv); !pid.ok()) {
    utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                     "Failed to open mouse setting: " + (*argv)[0] + ": " + pid.error());
  }
}

}  // namespace platform
