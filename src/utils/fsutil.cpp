#include "utils/fsutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "global/globals.h"

namespace utils {

namespace fs = std::filesystem;

bool create_private_dirs(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  // An empty path counts as done; for a relative path this is where the climb through parents
  // ends.
  if (dir.empty()) return true;
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    ec = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  // The root is its own parent, which stops the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (!create_private_dirs(dir.parent_path(), ec)) return false;
  }
  // EEXIST is accepted because the folder may appear between the stat above and this mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  return true;
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// When the process `pid` started, in seconds since the Unix epoch; nullopt when it does not run
// (or its start cannot be read).
std::optional<double> process_start_time(long pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses: fields restart after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  // Counting resumes at field 3 after the ')'. Field 22 is the start time in clock ticks since
  // boot; stoull may throw, and writer_is_gone catches it.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start_ticks = std::stoull(field);
  }
  if (start_ticks == 0) return std::nullopt;
  std::ifstream sys_stat("/proc/stat");
  unsigned long long boot = 0;
  while (std::getline(sys_stat, line)) {
    // btime is boot time in whole seconds. Example: btime 1000 and 250 ticks at 100 per second
    // give a start of 1002.5.
    if (line.rfind("btime ", 0) == 0) {
      boot = std::stoull(line.substr(6));
      break;
    }
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (boot == 0 || ticks <= 0) return std::nullopt;
  return static_cast<double>(boot) + static_cast<double>(start_ticks) / static_cast<double>(ticks);
}

bool writer_is_gone(long pid, const struct stat& st) {
  // A pid of 0 or below would address process groups in kill, so such names count as gone.
  if (pid <= 0) return true;
  // Signal 0 only probes. EPERM means the process exists, so it falls through to the start-time
  // check.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  // A process of that number runs. It wrote the file only if it started before the file was
  // last written (btime is whole seconds: allow one second).
  std::optional<double> started;
  try {
    started = process_start_time(pid);
  } catch (const std::exception&) {
    // unreadable /proc entry: the start time stays unknown and the file is kept below
  }
  if (!started) return false;  // cannot tell: keep it
  const double written = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  // Example: a file written at 1000.4 and a process started at 1002 gives 1001.4 < 1002, so the
  // file is gone; a start at 1001 keeps it.
  return written + 1.0 < *started;
}

std::size_t remove_stale_in(const fs::path& dir, int depth) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    struct stat st {};
    // lstat does not follow links, so a link is neither followed as a folder nor passes S_ISREG
    // below.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // depth is the number of levels still allowed below this one.
      if (depth > 0) removed += remove_stale_in(p, depth - 1);
      continue;
    }
    long pid = 0;
    if (!S_ISREG(st.st_mode) || !is_temporary_name(p.filename().string(), &pid)) continue;
    // A failed unlink is not counted.
    if (writer_is_gone(pid, st) && ::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

bool is_temporary_name(std::string_view name, long* pid) {
  // ".<file>.tmp-<pid>-<n>", as atomic_write names them.
  if (name.size() < 2 || name.front() != '.') return false;
  const auto mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos || mark == 0) return false;
  const std::string_view rest = name.substr(mark + 5);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view pid_text = rest.substr(0, dash);
  if (!all_digits(pid_text) || pid_text.size() > 9 || !all_digits(rest.substr(dash + 1))) return false;
  if (pid) *pid = std::stol(std::string(pid_text));
  return true;
}

std::size_t remove_stale_temporaries(const fs::path& dir) { return remove_stale_in(dir, 2); }

bool ensure_data_dir() {
  auto dir = global::data_dir();
  if (!dir) return false;
  std::error_code ec;
  struct stat st {};
  bool ready = false;
  if (::stat(dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // Group and other bits are stripped from an existing folder; a failed chmod still counts as
    // ready.
    if ((st.st_mode & 0077) != 0) ::chmod(dir->c_str(), 0700);
    ready = true;
  } else {
    ready = create_private_dirs(*dir, ec);
  }
  if (ready) {
    // Once per folder and process: what a crash left behind goes before anything is written. Never
    // destroyed: a runtime thread may still log (and so get here) while the process exits.
    static std::mutex& cleaned_mutex = *new std::mutex;
    static std::set<fs::path>& cleaned = *new std::set<fs::path>;
    std::lock_guard lk(cleaned_mutex);
    // insert reports true only the first time, so each folder is swept once.
    if (cleaned.insert(*dir).second) remove_stale_temporaries(*dir);
  }
  return ready;
}

void atomic_write(const fs::path& path, std::string_view content) {
  // The pid and this counter make names unique across processes and threads; O_EXCL below refuses
  // any existing file.
  static std::atomic<unsigned> counter{0};
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::ostringstream name;
  name << "." << path.filename().string() << ".tmp-" << ::getpid() << "-" << counter.fetch_add(1);
  const fs::path tmp = dir / name.str();

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), tmp.string());
  // fail closes the descriptor, removes the temporary and throws, naming the target path.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), path.string());
  };
  std::string_view rest = content;
  while (!rest.empty()) {
    // Short writes loop on the remainder; EINTR retries.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data reaches the disk before the rename makes it visible under the target name.
  if (::fsync(fd) != 0) fail(errno);
  // fail is not used here because the descriptor is already closed.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), path.string());
  }
  // rename swaps the target in one step, so readers see either the old or the new content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), path.string());
  }
  // Syncing the folder makes the rename durable. A failure is ignored because the file is already
  // in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file gives nullopt; any other open error throws.
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string io_error_text(const std::error_code& ec) {
  // Other categories use their own message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

}  // namespace utils
