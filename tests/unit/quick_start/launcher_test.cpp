// The desktop launcher's decisions: which argument vector starts which kind of path, which are
// refused, the URL opener, the settings programs and the bounded wait.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/launcher.h"
#include "support/temp_dir.h"
#include "unit/quick_start/fixtures.h"

namespace {

namespace fs = std::filesystem;
using platform::app_command;
using testsupport::write_all;

// owner_all gives the owner read, write and execute and clears every other permission bit, so the
// file counts as an executable program. The default body is a shell script that exits 0.
void make_exec(const fs::path& p, const std::string& content = "#!/bin/sh\nexit 0\n") {
  write_all(p, content);
  fs::permissions(p, fs::perms::owner_all);
}

// Each test gets a fresh temporary folder whose bin holds executable gio and xdg-open scripts; bin
// is passed as the search list, so only these are found.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.path() / "bin";
    make_exec(bin_ / "gio");
    make_exec(bin_ / "xdg-open");
  }
  testsupport::TempDir tmp_;
  fs::path bin_;
};

// The second argument is the list of folders searched for helper programs such as gio.
TEST_F(Launcher, EachKindOfApplicationPathGetsItsCommand) {
  const std::string path_list = bin_.string();
  // Desktop entry: through gio launch, waited for.
  write_all(tmp_.path() / "editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nExec=true\n");
  auto entry = app_command((tmp_.path() / "editor.desktop").string(), path_list);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->argv,
            (std::vector<std::string>{(bin_ / "gio").string(), "launch", (tmp_.path() / "editor.desktop").string()}));
  // Desktop entries are waited for, while plain executables and bundle executables run detached.
  EXPECT_FALSE(entry->detached);
  // Executable: itself, detached.
  make_exec(tmp_.path() / "tool");
  auto exe = app_command((tmp_.path() / "tool").string(), path_list);
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->argv, (std::vector<std::string>{(tmp_.path() / "tool").string()}));
  EXPECT_TRUE(exe->detached);
  // Bundle (binary information file): its named executable.
  auto bundle = qs_test::make_bundle(tmp_.path(), "Maps.app",
                                     qs_test::make_plist({{"CFBundleExecutable", std::string("Maps")}}, true));
  // The bundle's program lives under Contents/MacOS under the name given by CFBundleExecutable,
  // here read from a binary property list.
  make_exec(bundle / "Contents" / "MacOS" / "Maps");
  auto b = app_command(bundle.string(), path_list);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->argv, (std::vector<std::string>{(bundle / "Contents" / "MacOS" / "Maps").string()}));
  EXPECT_TRUE(b->detached);
}

TEST_F(Launcher, PathsThatStartNothingAreRefused) {
  const std::string path_list = bin_.string();
  write_all(tmp_.path() / "notes.txt", "text");
  ::mkfifo((tmp_.path() / "fifo.desktop").c_str(), 0600);
  // "../../tool" leads out of the bundle to a real executable made just below, so this refusal
  // comes from the path leaving the bundle, not from a missing file.
  auto escaping = qs_test::make_bundle(tmp_.path(), "Evil.app",
                                       qs_test::make_plist({{"CFBundleExecutable", std::string("../../tool")}}, false));
  make_exec(tmp_.path() / "tool");
  // No CFBundleExecutable key, so there is no program to name.
  auto no_exe =
      qs_test::make_bundle(tmp_.path(), "Empty.app", qs_test::make_plist({{"CFBundleName", std::string("E")}}, false));
  write_all(tmp_.path() / "x.desktop", "[Desktop Entry]\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"relative path", "tool"},
      {"missing", (tmp_.path() / "missing").string()},
      {"plain file", (tmp_.path() / "notes.txt").string()},
      {"fifo", (tmp_.path() / "fifo.desktop").string()},
      {"executable outside the bundle", escaping.string()},
      {"bundle without executable", no_exe.string()},
      {"folder without information file", tmp_.path().string()},
      {"empty", ""},
  };
  // Each of these gives an empty result rather than a command.
  for (const auto& [what, p] : cases) EXPECT_FALSE(app_command(p, path_list)) << what;
  // A desktop entry needs gio.
  EXPECT_FALSE(app_command((tmp_.path() / "x.desktop").string(), (tmp_.path() / "nowhere").string()));
}

// xdg-open is preferred for URLs, gio open is the fallback, and no command results when neither is
// on the list.
TEST_F(Launcher, UrlAndSettingsPrograms) {
  EXPECT_EQ(platform::url_command("https://a.example/", bin_.string()),
            (std::vector<std::string>{(bin_ / "xdg-open").string(), "https://a.example/"}));
  fs::remove(bin_ / "xdg-open");
  EXPECT_EQ(platform::url_command("https://a.example/", bin_.string()),
            (std::vector<std::string>{(bin_ / "gio").string(), "open", "https://a.example/"}));
  EXPECT_FALSE(platform::url_command("https://a.example/", (tmp_.path() / "nowhere").string()));

  // With both programs present, gnome-control-center wins for the keyboard pane. Once it is
  // removed, the keyboard falls back to xfce4-keyboard-settings, while accessibility has no
  // fallback and gives nothing.
  make_exec(bin_ / "xfce4-keyboard-settings");
  make_exec(bin_ / "gnome-control-center");
  EXPECT_EQ(platform::settings_command(platform::SettingsPane::Keyboard, bin_.string()),
            (std::vector<std::string>{(bin_ / "gnome-control-center").string(), "keyboard"}));
  EXPECT_EQ(platform::settings_command(platform::SettingsPane::Accessibility, bin_.string()),
            (std::vector<std::string>{(bin_ / "gnome-control-center").string(), "universal-access"}));
  fs::remove(bin_ / "gnome-control-center");
  EXPECT_EQ(platform::settings_command(platform::SettingsPane::Keyboard, bin_.string()),
            (std::vector<std::string>{(bin_ / "xfce4-keyboard-settings").string()}));
  EXPECT_FALSE(platform::settings_command(platform::SettingsPane::Accessibility, bin_.string()));
}

TEST_F(Launcher, BoundedWaitTellsExitStatusOrGivesUpWaiting) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(platform::run_bounded({"/bin/sh", "-c", "exit 0"}, 10s).ok());
  auto failed = platform::run_bounded({"/bin/sh", "-c", "exit 3"}, 10s);
  EXPECT_FALSE(failed.ok());
  // A non-zero exit is reported as this exact text.
  EXPECT_EQ(failed.error(), "exit status 3");
  // Still running when the wait ends: it started, and is reaped later.
  EXPECT_TRUE(platform::run_bounded({"/bin/sh", "-c", "sleep 2"}, 1ms).ok());
  auto missing = platform::run_bounded({(tmp_.path() / "missing").string()}, 10s);
  EXPECT_FALSE(missing.ok());
  // A program that cannot be started fails with some text, whose wording is not fixed here.
  EXPECT_NE(missing.error(), "");
}

}  // namespace
