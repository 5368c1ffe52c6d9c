/*
 * Implements the system file opener and the file URI encoder. Opening a folder starts xdg-open
 * detached. Revealing a file asks the file manager over D-Bus through gdbus and waits for its
 * exit, falling back to opening the parent folder. file_opener() prefers an installed service and
 * otherwise returns one shared system instance.
 */
#include "platform/file_opener.h"

#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/opener.h"

namespace platform {

namespace {

class SystemFileOpener : public FileOpener {
 public:
  lib::Status open_directory(const std::string& path) override {
    auto pid = spawn_detached({"xdg-open", path});
    // An empty spawn error is replaced by a message naming the program.
    if (!pid.ok()) return lib::fail(pid.error().empty() ? "xdg-open could not be started" : pid.error());
    return {};
  }

  lib::Status reveal_file(const std::string& path) override {
    // absolute() resolves a relative path against the current working directory, so the URI
    // carries a full path.
    const std::string uri = file_uri(std::filesystem::absolute(path).string());
    // The URI holds no quote or backslash (percent-encoded), so it stands as it is in the GVariant text.
    const std::vector<std::string> argv = {"gdbus",
                                           "call",
                                           "--session",
                                           "--timeout",
                                           "3",
                                           "--dest",
                                           "org.freedesktop.FileManager1",
                                           "--object-path",
                                           "/org/freedesktop/FileManager1",
                                           "--method",
                                           "org.freedesktop.FileManager1.ShowItems",
                                           "['" + uri + "']",
                                           ""};
    if (auto pid = spawn_process(argv, true); pid.ok()) {
      int status = 0;
      // Retries the wait when a signal interrupts it.
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      // A nonzero exit, a signal or a failed spawn falls through to opening the folder instead.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    }
    return open_directory(std::filesystem::path(path).parent_path().string());
  }
};

}  // namespace

std::string file_uri(std::string_view absolute_path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute_path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Example: a space (0x20) gives c >> 4 = 2 and c & 15 = 0, so it becomes %20.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::shared_ptr<FileOpener> make_system_file_opener() { return std::make_shared<SystemFileOpener>(); }

std::shared_ptr<FileOpener> file_opener() {
  if (auto o = ServiceSlot<FileOpener>::get()) return o;
  // Built on the first call that finds no installed opener, then shared by every later such call.
  static const std::shared_ptr<FileOpener> system = make_system_file_opener();
  return system;
}

}  // namespace platform
