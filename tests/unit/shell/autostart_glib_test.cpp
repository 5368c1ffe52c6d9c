// The start-at-login switch against GLib's own reader of autostart entries (GDesktopAppInfo, which
// GNOME's session starts them with): for every entry of the table, the switch reads "on" exactly
// when GLib would start it. GLib is asked here, in the test, for the answer; the program itself
// does not link it.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/autostart.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// What GNOME's session does with the entry: GLib reads it (nullptr: refused), Hidden switches it
// off, and so does X-GNOME-Autostart-enabled when given and not true.
bool glib_starts(const fs::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return false;
  bool on = !g_desktop_app_info_get_is_hidden(info);
  if (g_desktop_app_info_has_key(info, "X-GNOME-Autostart-enabled"))
    on = on && g_desktop_app_info_get_boolean(info, "X-GNOME-Autostart-enabled");
  g_object_unref(info);
  return on;
}

// PATH for the life of the object.
class PathSet {
 public:
  explicit PathSet(const std::string& value) {
    if (const char* p = std::getenv("PATH")) saved_ = p;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathSet() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  PathSet(const PathSet&) = delete;
  PathSet& operator=(const PathSet&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(AutostartAsGLibReadsIt, TheSwitchIsOnExactlyWhenTheDesktopStartsTheEntry) {
  testsupport::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const auto program = [&](const fs::path& p, fs::perms perms) {
    fs::create_directories(p.parent_path());
    testsupport::write_all(p, "#!/bin/sh\n");
    fs::permissions(p, perms);
  };
  const fs::path prog = bin / "prog";
  program(prog, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  program(bin / "in-path", fs::perms::owner_all);
  program(bin / "plain", fs::perms::owner_read | fs::perms::owner_write);  // no execute bit
  program(dir.path() / "my dir" / "prog", fs::perms::owner_all);
  program(bin / "#x", fs::perms::owner_all);  // a comment to the shell
  program(bin / "back\\slash", fs::perms::owner_all);
  fs::create_directories(bin / "folder");
  PathSet path_set("/nowhere:" + bin.string());

  const std::string p = prog.string();
  const std::string spaced = (dir.path() / "my dir" / "prog").string();
  const std::string head = "[Desktop Entry]\nType=Application\nName=App\n";
  const std::string good = head + "Exec=" + p + "\n";
  struct Case {
    std::string text;
    bool starts;  // GLib's answer, checked too, so a row says what it means
  } cases[] = {
      {good, true},
      {app::autostart_entry_text("App", prog), true},  // the entry the switch writes
      {app::autostart_entry_text("App", spaced), true},
      // The program Exec names.
      {head + "Exec=" + (bin / "gone").string() + "\n", false},
      {head + "Exec=" + (bin / "folder").string() + "\n", false},
      {head + "Exec=" + (bin / "plain").string() + "\n", false},
      {head + "Exec=in-path --flag %U\n", true},
      {head + "Exec=not-in-path\n", false},
      {head + "Exec=\"" + spaced + "\" %f\n", true},
      {head + "Exec='" + spaced + "'\n", true},
      {head + "Exec=" + spaced + "\n", false},                                    // splits at the blank
      {head + "Exec=" + (dir.path() / "my\\sdir/prog").string() + "\n", false},   // the same
      {head + "Exec=" + (dir.path() / "my\\\\ dir/prog").string() + "\n", true},  // a shell escape
      {head + "Exec=\"" + p + "\n", false},                                       // a quote left open
      {head + "Exec='" + p + "\n", false},
      {head + "Exec=" + p + " 'x\n", false},
      {head + "Exec=" + p + " \"x\n", false},
      {head + "Exec=" + p + "\\\\\n", false},  // a backslash ends it
      {head + "Exec=" + p + "\\q\n", false},   // "\q" is q: another program
      {head + "Exec=#" + p + "\n", false},     // all comment
      {head + "Exec=#x\n", false},
      {head + "Exec=\"" + bin.string() + "/back\\\\\\\\slash\"\n", true},  // \\ in quotes is one
      {head + "Exec=" + bin.string() + "/pr\\\\\\nog\n", true},            // a backslash and a line break: none
      {head + "Exec=" + p + " # comment\n", true},
      {head + "Exec=FOO=1 " + p + "\n", false},  // no shell runs it
      {head + "Exec=  " + p + "  \n", true},
      {head + "Exec=\n", true},  // nothing to look for
      {head, true},
      {head + "Exec=" + p + " \\\n", true},  // the lone backslash dropped
      // TryExec.
      {good + "TryExec=" + (bin / "gone").string() + "\n", false},
      {good + "TryExec=" + p + "\n", true},
      {good + "TryExec=in-path\n", true},
      {good + "TryExec=not-in-path\n", false},
      {good + "TryExec=" + p + " \n", false},  // the blank is part of it
      {good + "TryExec=\n", true},
      {good + "TryExec=" + (bin / "gone").string() + "\\\n", false},  // a lone backslash at the end dropped
      {good + "TryExec=" + p + "\\\n", true},
      // Type.
      {"[Desktop Entry]\nType=Link\nName=App\nExec=" + p + "\n", false},
      {"[Desktop Entry]\nName=App\nExec=" + p + "\n", false},
      {"[Desktop Entry]\nType = Application\nName=App\nExec=" + p + "\n", true},
      {"[Desktop Entry]\nType=Application \nName=App\nExec=" + p + "\n", false},
      {"[Desktop Entry]\nType=application\nName=App\nExec=" + p + "\n", false},
      {good + "Type=Link\n", false},  // the last one holds
      // The first group, and lines the key-file reader refuses.
      {"[Desktop Action new]\nName=New\n" + good, false},
      {"Type=Application\n" + good, false},
      {"# comment\n\n  " + good, true},
      {good + "not a key\n", false},
      {good + "=value\n", false},
      {good + "[Desktop Entry] # x\n", false},
      {good + "[Desktop Entry\n", false},
      {good + "[]\n", false},
      {"\xef\xbb\xbf" + good, false},  // a byte-order mark
      {"[Desktop Entry] \t\n" + good.substr(16), true},
      {"[Desktop Entry]\r\nType=Application\r\nName=App\r\nExec=" + p + "\r\n", true},
      {good + "[a]b]\n", false},
      {good + "[Desktop Action new]\nExec=" + (bin / "gone").string() + "\n", true},
      // Switched off, kept as it worked.
      {good + "Hidden=true\n", false},
      {good + "Hidden\t=\ttrue  \r\n", false},
      {good + "Hidden=1\n", false},
      {good + "Hidden=yes\n", true},
      {good + "X-GNOME-Autostart-enabled=false\n", false},
      {good + "X-GNOME-Autostart-enabled = False\n", false},
      {good + "X-GNOME-Autostart-enabled=true\n", true},
      {good + "[Desktop Action new]\nHidden=true\n", true},
      {good + "[Other]\n[Desktop Entry]\nHidden=true\n", false},  // one group named twice
  };
  const fs::path entry = dir.path() / "autostart" / "orvantis-screen.desktop";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testsupport::write_all(entry, c.text);
    const bool glib = glib_starts(entry);
    EXPECT_EQ(glib, c.starts) << "GLib's answer";
    const auto ours = app::autostart_is_enabled(entry);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(*ours, glib);
  }

  // Turning it on answers what the desktop will then do: off for a program it cannot find, or whose
  // path holds a '%' (written "%%" as the entry's escapes want, which GLib looks for as it stands).
  program(dir.path() / "50%" / "prog", fs::perms::owner_all);
  for (const auto& [executable, starts] :
       {std::pair{prog, true}, std::pair{bin / "gone", false}, std::pair{dir.path() / "50%" / "prog", false}}) {
    SCOPED_TRACE(executable);
    const auto on = app::autostart_enable(entry, "App", executable);
    ASSERT_TRUE(on.ok());
    EXPECT_EQ(glib_starts(entry), starts) << "GLib's answer";
    EXPECT_EQ(*on, starts);
  }

  // A bare name in a PATH with an empty folder in it: the working folder.
  const fs::path here = fs::current_path();
  fs::current_path(bin);
  for (const char* path : {":/nowhere", "/nowhere:", "/nowhere::/x"}) {
    SCOPED_TRACE(path);
    PathSet empty_folder(path);
    testsupport::write_all(entry, head + "Exec=in-path\n");
    EXPECT_TRUE(glib_starts(entry));
    const auto ours = app::autostart_is_enabled(entry);
    EXPECT_TRUE(ours.ok() && *ours);
  }
  fs::current_path(here);
}

}  // namespace
