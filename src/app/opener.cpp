#include "app/opener.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace app {

std::optional<std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return std::string("no program given");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and its own session-independent mask.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")";
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

bool is_openable_url(std::string_view url, const std::vector<std::string>& schemes) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme;
  for (char c : url.substr(0, sep)) scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  bool known = false;
  for (const auto& s : schemes) known = known || s == scheme;
  if (!known) return false;
  if (url.size() == sep + 3) return false;  // no host
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

std::optional<std::string> open_url(std::string_view url, const std::vector<std::string>& schemes) {
  if (!is_openable_url(url, schemes)) return std::string("Not allowed to open url ") + std::string(url);
  return spawn_detached({"xdg-open", std::string(url)});
}

}  // namespace app
