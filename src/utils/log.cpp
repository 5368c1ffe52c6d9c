#include "utils/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "global/globals.h"
#include "utils/fsutil.h"

namespace utils {

namespace {

// Serialises writers inside this process so a line is never split by another thread's line.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

const char* log_level_text(LogLevel level) {
  switch (level) {
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::ERROR:
      return "ERROR";
  }
  return "INFO";
}

const char* log_category_name(LogCategory category) {
  switch (category) {
    case LogCategory::QuickStart:
      return "QuickStart";
    case LogCategory::Mos:
      return "Mos";
    case LogCategory::ReVuv:
      return "ReVuv";
    case LogCategory::SysCmd:
      return "SysCmd";
    case LogCategory::Common:
      return "Common";
  }
  return "Common";
}

std::string format_log_line(LogLevel level, long long unix_seconds, LogCategory category, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 48);
  line += '[';
  line += log_level_text(level);
  line += "][";
  line += std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  line += "][";
  line += log_category_name(category);
  line += "]: ";
  line += message;
  line += '\n';
  return line;
}

void print_log(LogLevel level, LogCategory category, std::string message) {
  using namespace std::chrono;
  const long long secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const std::string line = format_log_line(level, secs, category, message);
  std::lock_guard lk(log_mutex());
  write_all(STDOUT_FILENO, line);
  auto path = global::log_file_path();
  if (!path || !ensure_data_dir()) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, line);
  ::close(fd);
}

void print_info_log(std::string message, LogCategory category) {
  print_log(LogLevel::INFO, category, std::move(message));
}

void ensure_log_file_exists() {
  auto path = global::log_file_path();
  if (!path || !ensure_data_dir()) return;
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void clear_log() {
  auto path = global::log_file_path();
  if (!path) return;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return;
  std::lock_guard lk(log_mutex());
  int fd = ::open(path->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace utils
