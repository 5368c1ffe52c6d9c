#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

#include "global/globals.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "utils/log.h"

namespace {

namespace fs = std::filesystem;

// Every test of this executable writes into one private data folder.
class DataDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { global::set_data_dir_for_tests(dir_.path() / ".Orvantis_Screen"); }
  testsupport::TempDir dir_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DataDirEnvironment);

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
  const std::string log = testsupport::read_all(*global::log_file_path());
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
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string content = testsupport::read_all(file);
  EXPECT_EQ(content.rfind("[INFO][", 0), 0u);
  EXPECT_NE(content.find("][Common]: first\n"), std::string::npos);

  utils::ensure_log_file_exists();  // never truncates
  EXPECT_EQ(testsupport::read_all(file), content);

  utils::clear_log();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);

  utils::print_info_log("second", utils::LogCategory::QuickStart);
  EXPECT_NE(testsupport::read_all(file).find("][QuickStart]: second\n"), std::string::npos);

  fs::remove(file);
  utils::ensure_log_file_exists();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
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
  std::istringstream in(testsupport::read_all(*global::log_file_path()));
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
  EXPECT_LE(fs::file_size(file), kBound);
  ASSERT_TRUE(fs::exists(older));
  EXPECT_LE(fs::file_size(older), kBound);
  // The older half ends right where the log begins, and the log ends with the newest line.
  const auto newer_numbers = numbers_in(testsupport::read_all(file));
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
  const std::string log = testsupport::read_all(*global::log_file_path());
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
