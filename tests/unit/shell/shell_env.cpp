// Points the data folder of the whole test binary at a private temporary folder before any
// test touches it (the setup hook prepares the log file there).
#include <gtest/gtest.h>

#include "global/globals.h"
#include "support/temp_dir.h"

namespace {

class ShellEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { global::set_data_dir_for_tests(dir_.path() / ".Orvantis_Screen"); }

 private:
  testsupport::TempDir dir_;
};

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

}  // namespace
