#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_EQ(utils::format_log_line(LogLevel::ERROR, -5, LogCategory::ReVuv, "a\nb"), "[ERROR][0][ReVuv]: a\nb\n");
  EXPECT_EQ(utils::format_log_line(LogLevel::INFO, 12, LogCategory::SysCmd, "x"), "[INFO][12][SysCmd]: x\n");
  EXPECT_EQ(utils::format_log_line(LogLevel::INFO, 12, LogCategory::Mos, "x"), "[INFO][12][Mos]: x\n");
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

}  // namespace
