// The settings step runs first; its stopping message ends start-up with a failure status before
// anything else is built.
#include <gtest/gtest.h>

#include "app/run.h"
#include "app/shell_logic.h"

namespace {

TEST(SettingsStep, FailureStopsStartUpWithItsMessageBeforeTheShell) {
  app::set_settings_step([] { return lib::Status(lib::fail("创建目录失败: Not a directory (os error 20)")); });
  bool shell_made = false;
  char arg0[] = "orvantis-screen";
  char* argv[] = {arg0, nullptr};
  int argc = 1;
  char** argvp = argv;
  app::EmbeddedContext embedded{};
  testing::internal::CaptureStderr();
  int code = app::run(argc, argvp, embedded, [&](int&, char**&) -> std::unique_ptr<app::Shell> {
    shell_made = true;
    return nullptr;
  });
  const std::string err = testing::internal::GetCapturedStderr();
  app::set_settings_step(nullptr);
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(shell_made);
  EXPECT_EQ(err, "创建目录失败: Not a directory (os error 20)\n");
}

}  // namespace
