#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "global/globals.h"
#include "support/files.h"
#include "support/gate.h"
#include "support/temp_dir.h"
#include "utils/log.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Every test of this executable writes into one private data folder.
class DataDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { global::set_data_dir_for_tests(dir_.path() / ".Orvantis_Screen"); }
  testsupport::TempDir dir_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DataDirEnvironment);

// The log file once its writer has written every line handed so far.
std::string written(const fs::path& file = *global::log_file_path()) {
  EXPECT_TRUE(utils::flush_log(std::chrono::seconds(30)));
  return testsupport::read_all(file);
}

TEST(Log, LineFormat) {
  using utils::LogCategory;
  using utils::LogLevel;
  EXPECT_EQ(utils::format_log_line(LogLevel::INFO, 1700000000, LogCategory::Common, "abc"),
            "[INFO][1700000000][Common]: abc\n");
  EXPECT_EQ(utils::format_log_line(LogLevel::WARNING, 0, LogCategory::QuickStart, ""), "[WARNING][0][QuickStart]: \n");
  EXPECT_EQ(utils::format_log_line(LogLevel::ERROR, -5, LogCategory::ReVuv, "a b"), "[ERROR][0][ReVuv]: a b\n");
  EXPECT_EQ(utils::format_log_line(LogLevel::INFO, 12, LogCategory::SysCmd, "x"), "[INFO][12][SysCmd]: x\n");
  EXPECT_EQ(utils::format_log_line(LogLevel::INFO, 12, LogCategory::Mos, "x"), "[INFO][12][Mos]: x\n");
}

// A message is one line whatever it holds (a peer's file id or name may hold any bytes): control
// characters are escaped, so no caller can write a second, forged line; other text is kept.
TEST(Log, EveryCallWritesOneLineWhateverTheMessageHolds) {
  using utils::LogCategory;
  using utils::LogLevel;
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"id\n[ERROR][1700000000][Common]: forged", "id\\n[ERROR][1700000000][Common]: forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0bell\a esc\x1b del\x7f", 19), "nul\\x00bell\\x07 esc\\x1b del\\x7f"},
      {"next line\xc2\x85here", "next line\\x85here"},  // U+0085, a line break to some readers
      // U+2028 and U+2029 break lines for the same readers; a cut or other E2 80 sequence is kept.
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"last \u2028", "last \\u2028"},  // as the very last character too
      {"last \u2029", "last \\u2029"},
      {"last \xc2\x85", "last \\x85"},
      {"\xe2\x80\xa7 \xe2\x80\xaa \xe2\x80", "\xe2\x80\xa7 \xe2\x80\xaa \xe2\x80"},
      {"\xc2\xa0kept \xe2\x80\x94 中文 back\\slash \xff", "\xc2\xa0kept \xe2\x80\x94 中文 back\\slash \xff"},
      {"ends with \xc2", "ends with \xc2"},
  };
  for (const auto& c : cases) {
    const std::string line = utils::format_log_line(LogLevel::WARNING, 7, LogCategory::Common, c.message);
    EXPECT_EQ(line, "[WARNING][7][Common]: " + c.written + "\n") << c.written;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.written;
    EXPECT_EQ(line.find('\r'), std::string::npos) << c.written;
  }
  utils::clear_log();
  utils::print_log(LogLevel::WARNING, LogCategory::Common, "refusing incoming file x\n[INFO][1][Common]: forged");
  const std::string log = written();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(log.find("\n[INFO]"), std::string::npos) << log;
}

TEST(Log, FileLifecycle) {
  const fs::path dir = *global::data_dir();
  const fs::path file = *global::log_file_path();
  fs::remove_all(dir);

  utils::clear_log();  // no file: nothing is created
  EXPECT_FALSE(fs::exists(dir));

  utils::print_log(utils::LogLevel::INFO, utils::LogCategory::Common, "first");
  const std::string content = written(file);
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(content.rfind("[INFO][", 0), 0u);
  EXPECT_NE(content.find("][Common]: first\n"), std::string::npos);

  utils::ensure_log_file_exists();  // never truncates
  EXPECT_EQ(testsupport::read_all(file), content);

  utils::clear_log();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);

  utils::print_info_log("second", utils::LogCategory::QuickStart);
  EXPECT_NE(written(file).find("][QuickStart]: second\n"), std::string::npos);

  // A line handed before the clear goes with it, whenever its writer gets to it.
  utils::print_log(utils::LogLevel::INFO, utils::LogCategory::Common, "just before the clear");
  utils::clear_log();
  EXPECT_EQ(written(file), "");

  fs::remove(file);
  utils::ensure_log_file_exists();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
}

// Points at the process's standard output something else for as long as it lives.
class StandardOutputAs {
 public:
  explicit StandardOutputAs(int fd) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StandardOutputAs() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// The numbered lines "line <i>" of a log text, and the other lines as they are.
std::vector<std::string> bodies(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("]: ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 3));
  }
  return out;
}

// The disk stops answering: standard output goes to /dev/null, and the file's writer stays inside
// its write of the line "stuck here" until release(). end() (or the end of the scope) lets it go,
// takes the hook away and gives standard output back.
class StuckDisk {
 public:
  StuckDisk() {
    utils::clear_log();
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    quiet_.emplace(null);
    ::close(null);
    utils::set_log_output_hook_for_tests([this](utils::LogOutput output, std::string_view lines) {
      if (output == utils::LogOutput::File && lines.find("stuck here") != std::string_view::npos) gate_.pass();
    });
    utils::print_log(utils::LogLevel::INFO, utils::LogCategory::Common, "stuck here");
  }
  ~StuckDisk() { end(); }
  bool stuck() { return gate_.wait_until_inside(); }
  void release() { gate_.release(); }
  void end() {
    gate_.release();
    utils::set_log_output_hook_for_tests(nullptr);
    quiet_.reset();
  }

 private:
  testsupport::Gate gate_;
  std::optional<StandardOutputAs> quiet_;
};

// Logs "line 0" .. "line <n-1>" on a thread of its own; false when that took more than 30 s
// (a caller held by an output).
bool log_numbered(int n) {
  auto done = std::async(std::launch::async, [n] {
    for (int i = 0; i < n; ++i)
      utils::print_log(utils::LogLevel::INFO, utils::LogCategory::Common, "line " + std::to_string(i));
  });
  return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// The disk stops answering while the program logs on: nobody who logs waits for it. The lines
// beyond what the file's writer keeps are dropped and counted; once the disk answers, the file
// holds the lines in order, the count where the dropped ones went missing, and what came after.
TEST(Log, AStuckDiskHoldsNoOneWhoLogs) {
  StuckDisk disk;
  ASSERT_TRUE(disk.stuck());
  constexpr int kDropped = 100;
  const int lines = static_cast<int>(utils::kLogQueueLines) + kDropped;
  const bool returned = log_numbered(lines);
  EXPECT_FALSE(utils::flush_log(std::chrono::milliseconds(50)));  // the file's writer has not written them
  disk.release();
  ASSERT_TRUE(returned) << "a caller of print_log waited for the disk";
  ASSERT_TRUE(utils::flush_log(std::chrono::seconds(30)));
  utils::print_log(utils::LogLevel::INFO, utils::LogCategory::Common, "after");
  const auto got = bodies(written());
  disk.end();

  std::vector<std::string> expected{"stuck here"};
  for (std::size_t i = 0; i < utils::kLogQueueLines; ++i) expected.push_back("line " + std::to_string(i));
  expected.push_back("log: " + std::to_string(kDropped) + " lines dropped: the log could not be written in time");
  expected.push_back("after");
  EXPECT_EQ(got, expected);
}

// The bound in bytes, while the disk is stuck: a line longer than it still waits when nothing else
// does, and once it waits, the next line is dropped and counted.
TEST(Log, AStuckDiskKeepsAtMostItsBytesWaiting) {
  StuckDisk disk;
  ASSERT_TRUE(disk.stuck());
  const std::string big(utils::kLogQueueBytes, 'x');
  utils::print_log(utils::LogLevel::INFO, utils::LogCategory::Common, big);
  utils::print_log(utils::LogLevel::INFO, utils::LogCategory::Common, "small");
  disk.release();
  ASSERT_TRUE(utils::flush_log(std::chrono::seconds(30)));
  utils::print_log(utils::LogLevel::INFO, utils::LogCategory::Common, "after");
  auto got = bodies(written());
  disk.end();

  for (auto& body : got)
    if (body == big) body = "<the long line>";
  const std::vector<std::string> expected{"stuck here", "<the long line>",
                                          "log: 1 lines dropped: the log could not be written in time", "after"};
  EXPECT_EQ(got, expected);
}

// Standard output is a pipe nobody reads (a terminal on hold, a parent that stopped reading): nobody
// who logs waits for it, and the file gets every line.
TEST(Log, AStandardOutputNobodyReadsHoldsNoOneNorTheFile) {
  utils::clear_log();
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  (void)::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: a few dozen lines fill it
  std::optional<StandardOutputAs> blocked(std::in_place, pipe_fds[1]);
  // Far beyond what the pipe holds, and within what a writer keeps waiting: on a loaded machine the
  // file's writer may not run at all while they are handed, and still none of them is dropped.
  constexpr int kLines = 4000;
  static_assert(kLines < static_cast<int>(utils::kLogQueueLines));
  const bool returned = log_numbered(kLines);
  bool in_file = false;
  for (int i = 0; i < 3000 && !in_file; ++i) {
    in_file = testsupport::read_all(*global::log_file_path()).find("]: line 3999\n") != std::string::npos;
    if (!in_file) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Drained, standard output's writer goes on.
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(utils::flush_log(std::chrono::seconds(30)));
  blocked.reset();
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);
  ASSERT_TRUE(returned) << "a caller of print_log waited for standard output";
  EXPECT_TRUE(in_file) << "the file waited for standard output";
  const auto got = bodies(testsupport::read_all(*global::log_file_path()));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], "line " + std::to_string(i));
  EXPECT_NE(out.find("]: line 0\n"), std::string::npos);
}

// The process ends right after a line while the disk is slow: the line is in the file.
TEST(Log, ALineLoggedRightBeforeTheProcessEndsIsWritten) {
  if (const char* dir = std::getenv("LOG_TEST_EXITING_IN")) {  // the process that ends
    global::set_data_dir_for_tests(dir);
    // The disk holds the line until the process is ending, and a little longer: nothing but the
    // wait at the end writes it, and that wait has the rest of its time for a loaded machine.
    static std::atomic<bool> exiting{false};
    utils::set_log_output_hook_for_tests([](utils::LogOutput output, std::string_view) {
      if (output != utils::LogOutput::File) return;
      for (int i = 0; i < 30000 && !exiting.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    utils::print_log(utils::LogLevel::INFO, utils::LogCategory::Common, "last words");
    // Registered after the log's own handler (its first line registers it), so it runs before it.
    std::atexit([] { exiting.store(true); });
    std::exit(0);
  }
  testsupport::TempDir home;
  const std::string env = "LOG_TEST_EXITING_IN=" + (home.path() / "data").string();
  std::vector<std::string> args = {"/proc/self/exe",
                                   "--gtest_filter=Log.ALineLoggedRightBeforeTheProcessEndsIsWritten"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, null, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(null);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(testsupport::read_all(home.path() / "data" / "log.json").find("]: last words\n"), std::string::npos);
}

TEST(Log, ConcurrentWritersNeverInterleave) {
  utils::clear_log();
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) utils::print_log(utils::LogLevel::INFO, utils::LogCategory::Common, body);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(written());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    auto pos = line.find("]: ");
    ASSERT_NE(pos, std::string::npos) << line;
    std::string body = line.substr(pos + 3);
    ASSERT_EQ(body.size(), 300u);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Log, FileBeyondItsBoundKeepsTheNewerHalfAndMovesTheOlderHalfAside) {
  const fs::path file = *global::log_file_path();
  fs::path older = file;
  older += utils::rotated_log_suffix();
  constexpr std::size_t kBound = 4096;
  const auto previous = utils::set_log_size_bound_for_tests(kBound);
  utils::clear_log();
  // Numbered lines of ~100 bytes: what a peer or a page knocking again and again would leave.
  auto line_of = [](int i) { return "knock " + std::to_string(i) + " " + std::string(80, 'k'); };
  auto numbers_in = [](const std::string& text) {
    std::vector<int> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find("]: knock ");
      EXPECT_NE(at, std::string::npos) << line;  // every line whole
      if (at != std::string::npos) out.push_back(std::stoi(line.substr(at + 9)));
    }
    return out;
  };
  constexpr int kLines = 500;  // ~12 times the bound
  for (int i = 0; i < kLines; ++i) utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common, line_of(i));
  const std::string newer = written(file);
  EXPECT_LE(fs::file_size(file), kBound);
  ASSERT_TRUE(fs::exists(older));
  EXPECT_LE(fs::file_size(older), kBound);
  // The older half ends right where the log begins, and the log ends with the newest line.
  const auto newer_numbers = numbers_in(newer);
  const auto older_numbers = numbers_in(testsupport::read_all(older));
  ASSERT_FALSE(newer_numbers.empty());
  ASSERT_FALSE(older_numbers.empty());
  EXPECT_EQ(newer_numbers.back(), kLines - 1);
  EXPECT_EQ(older_numbers.back() + 1, newer_numbers.front());
  for (std::size_t i = 1; i < newer_numbers.size(); ++i) EXPECT_EQ(newer_numbers[i], newer_numbers[i - 1] + 1);

  // A file grown far beyond the bound before this run is split at start-up.
  {
    std::string big;
    for (int i = 0; i < kLines; ++i)
      big += utils::format_log_line(utils::LogLevel::INFO, 1, utils::LogCategory::Common, line_of(i));
    testsupport::write_all(file, big);
  }
  utils::ensure_log_file_exists();
  EXPECT_LE(fs::file_size(file), kBound);
  EXPECT_EQ(numbers_in(testsupport::read_all(file)).back(), kLines - 1);

  // Clearing the log from the interface clears both.
  utils::clear_log();
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_FALSE(fs::exists(older));
  utils::set_log_size_bound_for_tests(previous);
}

TEST(Log, ThrottledLineAtMostOncePerIntervalPerKeyWithTheSilentCount) {
  auto ms = std::make_shared<std::atomic<std::int64_t>>(0);
  utils::set_log_throttle_clock_for_tests(
      [ms] { return std::chrono::steady_clock::time_point(std::chrono::hours(1) + std::chrono::milliseconds(*ms)); });
  utils::clear_log();
  for (int i = 0; i < 50; ++i)
    utils::print_log_throttled(utils::LogLevel::WARNING, utils::LogCategory::Common, "peer-init", "peer knocked");
  utils::print_log_throttled(utils::LogLevel::WARNING, utils::LogCategory::Common, "other", "other cause");
  *ms += std::chrono::milliseconds(utils::kThrottledLogInterval).count() - 1;
  utils::print_log_throttled(utils::LogLevel::WARNING, utils::LogCategory::Common, "peer-init", "peer knocked");
  *ms += 1;
  utils::print_log_throttled(utils::LogLevel::WARNING, utils::LogCategory::Common, "peer-init", "peer knocked again");
  const std::string log = written();
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("peer knocked\n"), 1u);
  EXPECT_EQ(count("other cause\n"), 1u);
  EXPECT_EQ(count("peer knocked again (50 more like it not logged)\n"), 1u);
  utils::set_log_throttle_clock_for_tests(nullptr);
}

}  // namespace
