// The settings step runs first; its stopping message ends start-up with a failure status before
// anything else is built. The shutdown step runs once the shell's loop has ended, before the
// process ends or restarts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/assets.h"

#include "app/run.h"
#include "app/shell_logic.h"
#include "build_config.h"
#include "utils/fsutil.h"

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

// A shell with no windows whose loop ends at once; it notes what it did.
class EndingShell : public app::Shell {
 public:
  explicit EndingShell(std::vector<std::string>& trail) : trail_(trail) {}
  lib::Status build(const app::AppContext&) override {
    trail_.push_back("build");
    return {};
  }
  app::RunOutcome run(std::vector<std::string>) override {
    trail_.push_back("loop ended");
    return app::RunOutcome::Exit;
  }
  void second_instance(app::InstanceMessage) override {}

 private:
  std::vector<std::string>& trail_;
};

// The whole process life with that shell; prints the trail and ends with run()'s code.
[[noreturn]] void run_to_the_end() {
  // The program's configuration, with an identifier of this process alone: its single-instance
  // socket meets no other run.
  std::string config = utils::read_file(std::filesystem::path(APP_SOURCE_DIR) / "config" / "app.json").value();
  const std::string identifier = "\"com.orvantis.vuzozuzer\"";
  config.replace(config.find(identifier), identifier.size(),
                 "\"com.orvantis.vuzozuzer.shutdown-test-" + std::to_string(::getpid()) + "\"");
  static const app::AssetEntry index{"/index.html", nullptr, 0};
  static const app::AssetSet assets{&index, 1, nullptr, 0};
  std::vector<std::string> trail;
  app::set_shutdown_step([&] { trail.push_back("shutdown step"); });
  char arg0[] = "orvantis-screen";
  char* argv[] = {arg0, nullptr};
  int argc = 1;
  char** argvp = argv;
  const int code = app::run(argc, argvp, app::EmbeddedContext{config, &assets, {}},
                            [&](int&, char**&) { return std::make_unique<EndingShell>(trail); });
  std::string said;
  for (const auto& step : trail) said += step + ";";
  std::fprintf(stderr, "trail: %s\n", said.c_str());
  std::_Exit(code);
}

// Run in a child process: the end of run() stops the process's runtime.
TEST(ShutdownStep, RunsOnceTheLoopHasEndedBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_to_the_end(), testing::ExitedWithCode(0), "trail: build;loop ended;shutdown step;");
}

}  // namespace
