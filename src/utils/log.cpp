#include "utils/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "global/globals.h"
#include "lib/test_hook.h"
#include "utils/fsutil.h"
#include "utils/log_throttle.h"

namespace utils {

namespace {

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

std::atomic<std::size_t> g_size_bound{kLogSizeBound};

std::filesystem::path rotated_path(const std::filesystem::path& log) {
  auto p = log;
  p += rotated_log_suffix();
  return p;
}

// On the file's writer: when the file at `path` is larger than the bound, its newest `bound` bytes are
// kept, split at a line start near their middle: the older part replaces "log.json.1", the newer
// one stays as the log. Anything older than that (a file grown far beyond the bound before) goes.
void split_if_over_bound(const std::filesystem::path& path) {
  const std::size_t bound = std::max<std::size_t>(g_size_bound.load(), 2);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) <= bound) {
    ::close(fd);
    return;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string window(bound, '\0');
  std::size_t got = 0;
  while (got < bound) {
    const ssize_t n = ::pread(fd, window.data() + got, bound - got, static_cast<off_t>(size - bound + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  window.resize(got);
  if (window.empty()) return;
  // The older part starts at a line start (the window began inside a line), the newer one at
  // the first line start of the second half (in the middle of a line longer than half the bound).
  const std::size_t first_line = [&] {
    const auto nl = window.find('\n');
    return nl == std::string::npos ? 0 : nl + 1;
  }();
  const std::size_t mid = window.size() / 2;
  const auto nl = window.find('\n', mid == 0 ? 0 : mid - 1);
  const std::size_t cut = nl == std::string::npos || nl + 1 >= window.size() ? mid : nl + 1;
  const std::string_view all(window);
  const std::string_view older = first_line < cut ? all.substr(first_line, cut - first_line) : std::string_view{};
  try {
    atomic_write(rotated_path(path), older);
    atomic_write(path, all.substr(cut));
  } catch (const std::exception&) {
    // The log cannot report its own failure; the next line written tries again.
  }
}

// The throttle of print_log_throttled: one LogThrottle per key. Keys are fixed texts of call
// sites, so the map stays small.
struct Throttle {
  std::mutex m;
  std::map<std::string, LogThrottle, std::less<>> entries;
  std::function<std::chrono::steady_clock::time_point()> clock;
};
Throttle& throttle() {
  static Throttle* t = new Throttle;  // never destroyed: threads may log while statics go
  return *t;
}

// Appends `text` with its control characters escaped, so a message is always one line whatever a
// caller put in it (a peer's file id or name may hold any bytes): "\n", "\r" and "\t" as such,
// the other C0 controls, DEL and the C1 controls (U+0080 to U+009F, NEL among them) as "\xNN".
// Everything else, other UTF-8 included, is kept as it is.
void append_escaped(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [&](unsigned char c) {
    line += "\\x";
    line += kHex[c >> 4];
    line += kHex[c & 0xf];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      hex(static_cast<unsigned char>(text[++i]));  // a C1 control, written by its code point
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // U+2028 and U+2029, the line and paragraph separators: the readers that break at U+0085
      // break here too.
      line += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      line += static_cast<char>(c);
    }
  }
}

}  // namespace

const char* rotated_log_suffix() { return ".1"; }

std::size_t set_log_size_bound_for_tests(std::size_t bytes) { return g_size_bound.exchange(bytes); }

void set_log_throttle_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
  auto& t = throttle();
  std::lock_guard lk(t.m);
  t.clock = std::move(clock);
  t.entries.clear();
}

void print_log_throttled(LogLevel level, LogCategory category, std::string_view key, std::string message) {
  auto& t = throttle();
  {
    std::lock_guard lk(t.m);
    const auto now = t.clock ? t.clock() : std::chrono::steady_clock::now();
    auto it = t.entries.find(key);
    if (it == t.entries.end()) it = t.entries.emplace(std::string(key), LogThrottle(kThrottledLogInterval)).first;
    const auto silent = it->second.admit(now);
    if (!silent) return;
    if (*silent > 0) message += " (" + std::to_string(*silent) + " more like it not logged)";
  }
  print_log(level, category, std::move(message));
}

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
  append_escaped(line, message);
  line += '\n';
  return line;
}

namespace {

lib::TestHook<std::string_view>& log_write_hook() {
  static lib::TestHook<std::string_view> hook;
  return hook;
}

lib::TestHook<LogOutput, std::string_view>& log_output_hook() {
  static lib::TestHook<LogOutput, std::string_view> hook;
  return hook;
}

long long unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// One output of the log and its writer: a thread of its own (started with the first line) that
// writes the lines handed to it in order, runs of them in one write, and runs the file's own
// steps between the lines handed before and after them.
class LogWriter {
 public:
  using Write = void (*)(std::string_view lines);

  LogWriter(LogOutput output, const char* thread_name, Write write)
      : output_(output), thread_name_(thread_name), write_(write) {}

  // Never waits on the output; a line beyond the bound is dropped and counted.
  void line(std::string text) {
    std::lock_guard lk(m_);
    if (waiting_lines_ >= kLogQueueLines || (waiting_lines_ > 0 && waiting_bytes_ + text.size() > kLogQueueBytes)) {
      ++dropped_;
      return;
    }
    push({std::move(text), nullptr});
  }

  // Runs `step` on the writer after what was handed before (never dropped); waits for it at most
  // `within`. True when it ran in time.
  bool step(std::function<void()> step, std::chrono::milliseconds within) {
    std::unique_lock lk(m_);
    push({std::string(), std::move(step)});
    return wait_written(lk, handed_, within);
  }

  bool flush(std::chrono::milliseconds within) {
    std::unique_lock lk(m_);
    return wait_written(lk, handed_, within);
  }

 private:
  struct Item {
    std::string text;            // whole lines
    std::function<void()> step;  // or a step of the file's
  };

  // Under m_.
  void push(Item item) {
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // No thread now: what is handed waits, and the next line tries again.
      }
    }
    if (!item.step) {
      ++waiting_lines_;
      waiting_bytes_ += item.text.size();
    }
    queue_.push_back(std::move(item));
    ++handed_;
    wake_.notify_one();
  }
  // Under m_: the count of the lines dropped, as a line of its own.
  void note_drops() {
    if (dropped_ == 0) return;
    const std::string note =
        "log: " + std::to_string(dropped_) + " lines dropped: the log could not be written in time";
    dropped_ = 0;
    push({format_log_line(LogLevel::WARNING, unix_seconds_now(), LogCategory::Common, note), nullptr});
  }
  bool wait_written(std::unique_lock<std::mutex>& lk, std::uint64_t upto, std::chrono::milliseconds within) {
    return written_cv_.wait_for(lk, within, [&] { return written_ >= upto; });
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), thread_name_);
    std::deque<Item> taken;
    std::string run_of_lines;
    for (;;) {
      {
        std::unique_lock lk(m_);
        wake_.wait(lk, [&] { return !queue_.empty(); });
        taken.swap(queue_);
        waiting_lines_ = 0;
        waiting_bytes_ = 0;
        // Every line taken came before any that was dropped, and those handed from now on come after.
        note_drops();
      }
      for (auto& item : taken) {
        if (item.step) {
          write_lines(run_of_lines);
          item.step();
        } else {
          run_of_lines += item.text;
        }
      }
      write_lines(run_of_lines);
      std::lock_guard lk(m_);
      written_ += taken.size();
      taken.clear();
      written_cv_.notify_all();
    }
  }
  void write_lines(std::string& lines) {
    if (lines.empty()) return;
    log_output_hook()(output_, lines);
    write_(lines);
    lines.clear();
  }

  const LogOutput output_;
  const char* const thread_name_;
  const Write write_;
  std::mutex m_;
  bool started_ = false;
  std::condition_variable wake_;
  std::condition_variable written_cv_;
  std::deque<Item> queue_;
  std::size_t waiting_lines_ = 0;
  std::size_t waiting_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t handed_ = 0;   // lines and steps handed, notes included
  std::uint64_t written_ = 0;  // of them, written or run
};

void write_standard_output(std::string_view lines) { write_all(STDOUT_FILENO, lines); }

void append_to_file(std::string_view lines) {
  auto path = global::log_file_path();
  if (!path || !ensure_data_dir()) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, lines);
  struct stat st {};
  const bool over = ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) > g_size_bound.load();
  ::close(fd);
  if (over) split_if_over_bound(*path);
}

// Never destroyed: threads may log while statics go, and the writers outlive them.
struct LogWriters {
  LogWriter standard_output{LogOutput::StandardOutput, "log-stdout", write_standard_output};
  LogWriter file{LogOutput::File, "log-file", append_to_file};
};
LogWriters& writers() {
  static LogWriters* w = [] {
    auto* made = new LogWriters;
    std::atexit([] { (void)flush_log(kLogExitWait); });
    return made;
  }();
  return *w;
}

}  // namespace

void set_log_write_hook_for_tests(std::function<void(std::string_view message)> hook) {
  log_write_hook().set(std::move(hook));
}

void set_log_output_hook_for_tests(std::function<void(LogOutput output, std::string_view lines)> hook) {
  log_output_hook().set(std::move(hook));
}

void print_log(LogLevel level, LogCategory category, std::string message) {
  log_write_hook()(message);
  std::string line = format_log_line(level, unix_seconds_now(), category, message);
  auto& w = writers();
  w.standard_output.line(line);
  w.file.line(std::move(line));
}

void print_info_log(std::string message, LogCategory category) {
  print_log(LogLevel::INFO, category, std::move(message));
}

bool flush_log(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  auto& w = writers();
  const bool out = w.standard_output.flush(within);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return w.file.flush(std::max(left, std::chrono::milliseconds(0))) && out;
}

void ensure_log_file_exists() {
  (void)writers().file.step(
      [] {
        auto path = global::log_file_path();
        if (!path || !ensure_data_dir()) return;
        struct stat st {};
        if (::stat(path->c_str(), &st) == 0) {
          split_if_over_bound(*path);
          return;
        }
        int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
      },
      kLogStepWait);
}

void clear_log() {
  (void)writers().file.step(
      [] {
        auto path = global::log_file_path();
        if (!path) return;
        struct stat st {};
        if (::stat(path->c_str(), &st) != 0) return;
        int fd = ::open(path->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        ::unlink(rotated_path(*path).c_str());
      },
      kLogStepWait);
}

}  // namespace utils
