#pragma once
// Shared helpers of the command-layer tests: a private data folder per test and dispatch helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "commands/register.h"
#include "global/globals.h"
#include "service/init/install.h"
#include "support/files.h"
#include "utils/sjson.h"

namespace cmdtest {

namespace fs = std::filesystem;

// A fresh temporary folder; the data folder points at "<tmp>/data" (not created yet).
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cmdtest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    data_ = root_ / "data";
    global::set_data_dir_for_tests(data_);
    service::init::install_command_bodies();
    commands::register_all_commands();
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }
  const fs::path& data() const { return data_; }

  fs::path root_;
  fs::path data_;
};

inline sjson::OJson args(std::string_view json_text) { return sjson::parse_raw(json_text); }

// Dispatches and waits; fails the test when the name is not handled.
inline commands::CommandResult call(std::string_view name, std::string_view json_args = "{}") {
  auto r = commands::invoke_blocking(name, args(json_args));
  EXPECT_TRUE(r.has_value()) << name << " was not handled";
  return r.value_or(commands::CommandResult::error("<not handled>"));
}

using testsupport::read_all;
using testsupport::write_all;

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline ::testing::AssertionResult answered(const commands::CommandResult& r, const std::string& text, bool ok) {
  if (r.ok == ok && r.body == text) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (r.ok ? "answered " : "rejected with ") << r.body << "\n  expected "
                                       << (ok ? "answer " : "rejection ") << text;
}

}  // namespace cmdtest

// The call answered `text` / was rejected with `text`.
#define EXPECT_ANSWER(result, text) EXPECT_TRUE(::cmdtest::answered((result), (text), true))
#define EXPECT_REJECTED(result, text) EXPECT_TRUE(::cmdtest::answered((result), (text), false))
