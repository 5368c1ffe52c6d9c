/*
 * Tests the small command bodies through the dispatcher, and the platform opener that finds and
 * starts a mouse settings program. Each test gets its own temporary folder from DataDirTest.
 * Command tests send JSON argument text through call and compare the answered body text exactly.
 * Opener tests write small shell scripts under "<tmp>/bin", start them detached, and then poll for
 * a marker file. Each script writes its marker under a ".tmp" name and renames it, so the poll
 * never reads a half-written file.
 */
#include <fcntl.h>
#include <unistd.h>
#include <sstream>
// the thin bodies.
#include <chrono>
#include <thread>

#include "platform/fake/fake_input_access.h"
#include "platform/input_access.h"
#include "platform/opener.h"
#include "test_support.h"
#include "utils/log.h"

namespace {

using namespace cmdtest;

class ThinCommands : public DataDirTest {};

// The expected text carries quotes, so the platform name is answered as a JSON string, not as bare
// text.
TEST_F(ThinCommands, GetPlatAnswersTheRealPlatform) { EXPECT_ANSWER(call("get_plat"), "\"Linux\""); }

TEST_F(ThinCommands, TransferFileExists) {
  auto file = root() / "a.txt";
  write_all(file, "x");
  fs::create_directory(root() / "folder");
  fs::create_symlink(file, root() / "link-to-file");
  fs::create_symlink(root() / "folder", root() / "link-to-folder");
  fs::create_symlink(root() / "gone", root() / "dangling");
  // The path goes through sjson::dump, so quotes or backslashes in the temporary folder's name are
  // escaped in the argument text.
  auto q = [](const fs::path& p) { return std::string(R"({"path":)") + sjson::dump(sjson::OJson(p.string())) + "}"; };
  EXPECT_ANSWER(call("transfer_file_exists", q(file)), "true");
  EXPECT_ANSWER(call("transfer_file_exists", q(root() / "folder")), "false");
  EXPECT_ANSWER(call("transfer_file_exists", q(root() / "missing")), "false");
  // Symlinks are followed: a link to a file counts, while a link to a folder or to nothing does
  // not.
  EXPECT_ANSWER(call("transfer_file_exists", q(root() / "link-to-file")), "true");
  EXPECT_ANSWER(call("transfer_file_exists", q(root() / "link-to-folder")), "false");
  EXPECT_ANSWER(call("transfer_file_exists", q(root() / "dangling")), "false");
  // A path that continues below a regular file still answers false rather than rejecting the call.
  EXPECT_ANSWER(call("transfer_file_exists", q(file / "below-a-file")), "false");
  EXPECT_ANSWER(call("transfer_file_exists", R"({"path":""})"), "false");
  // A NUL byte does not cut the path short (it would name the existing file before it).
  EXPECT_ANSWER(
      call("transfer_file_exists",
           std::string(R"({"path":)") + sjson::dump(sjson::OJson(file.string() + std::string(1, '\0') + "x")) + "}"),
      "false");
  // Keys other than "path" are ignored, whatever their position.
  EXPECT_ANSWER(
      call("transfer_file_exists", std::string(R"({"x":1,"path":)") + sjson::dump(sjson::OJson(file.string())) + "}"),
      "true");
}

TEST_F(ThinCommands, CheckAccessibilitySettingsAsksTheInstalledProbe) {
  // With no probe installed the answer is false. A probe that throws also gives false (checked
  // below), so this command always answers and never rejects.
  platform::set_input_access(nullptr);
  EXPECT_ANSWER(call("check_accessibility_settings"), "false");
  auto probe = std::make_shared<platform::fake::FakeInputAccess>(true);
  platform::set_input_access(probe);
  EXPECT_ANSWER(call("check_accessibility_settings"), "true");
  probe->set_answer(false);
  EXPECT_ANSWER(call("check_accessibility_settings"), "false");
  probe->set_answer(true);
  probe->set_throws(true);
  EXPECT_ANSWER(call("check_accessibility_settings"), "false");
  platform::set_input_access(nullptr);
  EXPECT_ANSWER(call("check_accessibility_settings"), "false");
}

// Clearing a log that does not exist answers null and leaves no file behind. Unknown argument keys
// are ignored.
TEST_F(ThinCommands, ClearAppLogEmptiesTheLogAndCreatesNothing) {
  auto log = data() / "log.json";
  EXPECT_ANSWER(call("clear_app_log"), "null");
  EXPECT_FALSE(fs::exists(log));
  write_all(log, "[INFO][1][Common]: hello\n");
  EXPECT_ANSWER(call("clear_app_log", R"({"extra":true})"), "null");
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log), 0u);
}

class Opener : public DataDirTest {
 protected:
  // The mode is owner_all with no extra options, so it replaces the file's permissions and makes
  // the script executable by its owner.
  fs::path make_program(const std::string& name, const std::string& body = "exit 0") {
    auto p = root() / "bin" / name;
    write_all(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

TEST_F(Opener, FindsTheFirstInstalledMouseSettingsProgram) {
  const std::string bin = (root() / "bin").string();
  fs::create_directories(bin);
  // The search follows a colon-separated folder list, and a missing folder in it is skipped. The
  // built-in programs are ranked, not taken in install order: xfce4 beats mate, and
  // gnome-control-center (run with "mouse") beats both.
  EXPECT_FALSE(platform::mouse_settings_command(std::nullopt, bin));
  auto mate = make_program("mate-mouse-properties");
  EXPECT_EQ(*platform::mouse_settings_command(std::nullopt, "/nonexistent:" + bin),
            std::vector<std::string>{mate.string()});
  auto xfce = make_program("xfce4-mouse-settings");
  EXPECT_EQ(*platform::mouse_settings_command(std::nullopt, bin), std::vector<std::string>{xfce.string()});
  auto gnome = make_program("gnome-control-center");
  EXPECT_EQ(*platform::mouse_settings_command(std::nullopt, bin), (std::vector<std::string>{gnome.string(), "mouse"}));
  // The environment setting names the program, by name or path.
  auto own = make_program("my-mouse");
  // A bare name set in the environment is looked up in the folder list; a path is used even with
  // an empty list. An unknown program yields nothing and does not fall back to the built-in ones.
  EXPECT_EQ(*platform::mouse_settings_command("my-mouse", bin), std::vector<std::string>{own.string()});
  EXPECT_EQ(*platform::mouse_settings_command(own.string(), ""), std::vector<std::string>{own.string()});
  EXPECT_FALSE(platform::mouse_settings_command("not-there", bin));
  // An empty setting counts as unset; a file that is not executable is not a program.
  EXPECT_EQ(*platform::mouse_settings_command("", bin), (std::vector<std::string>{gnome.string(), "mouse"}));
  write_all(root() / "bin" / "plain", "x");
  fs::permissions(root() / "bin" / "plain", fs::perms::owner_read | fs::perms::owner_write);
  // Only executable regular files count as programs.
  EXPECT_FALSE(platform::find_program("plain", bin));
  EXPECT_FALSE(platform::find_program("bin", root().string()));  // a folder
}

TEST_F(Opener, StartsTheProgramWithAnArgumentVectorAndDoesNotWait) {
  auto marker = root() / "marker";
  // Arguments reach the program unchanged: no shell interprets them.
  auto prog = make_program("settings", "printf '%s|' \"$@\" > \"" + marker.string() + ".tmp\" && mv \"" +
                                           marker.string() + ".tmp\" \"" + marker.string() + "\"");
  // The space, the command substitution and the semicolon would each change a shell command line.
  // The marker shows they arrive as three untouched arguments.
  auto pid = platform::spawn_detached({prog.string(), "a b", "$(touch x)", ";"});
  ASSERT_TRUE(pid.ok()) << pid.error();
  // The child is not waited for, so the test polls for its marker for up to 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(read_all(marker), "a b|$(touch x)|;|");
  // A failed start is reported to the caller with a non-empty message.
  auto missing = platform::spawn_detached({(root() / "missing").string()});
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().empty());
}

TEST_F(Opener, ChildInheritsNoDescriptorOfOurs) {
  // A descriptor without close-on-exec, as the endpoints' sockets are.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Number 77 is taken without close-on-exec. The child lists its own /proc fd folder, and no
  // entry in it may be 77.
  ASSERT_EQ(::dup2(fd, 77), 77);
  ::close(fd);
  auto marker = root() / "fds";
  auto prog = make_program("lister", "ls /proc/$$/fd > \"" + marker.string() + ".tmp\" && mv \"" + marker.string() +
                                         ".tmp\" \"" + marker.string() + "\"");
  auto pid = platform::spawn_detached({prog.string()});
  ASSERT_TRUE(pid.ok()) << pid.error();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::close(77);
  ASSERT_TRUE(fs::exists(marker));
  std::istringstream in(read_all(marker));
  std::string entry;
  while (in >> entry) EXPECT_NE(entry, "77");
}

TEST_F(Opener, OpenMouseSettingCommandAnswersNullWhenNothingIsInstalled) {
  ::setenv(platform::kMouseSettingsEnv, (root() / "no-such-program").c_str(), 1);
  EXPECT_ANSWER(call("open_mouse_setting"), "null");
  ::unsetenv(platform::kMouseSettingsEnv);
}

}  // namespace
