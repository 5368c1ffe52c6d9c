#pragma once
// The settings refresher: brings a change another program makes to the settings file (a backup
// restored with `cp`, an edit by hand) into the settings key presses look up (published_settings(),
// settings.h) within one look, whatever else runs: with or without the button blocker (no X display),
// while this computer controls its peer or not. A thread of its own looks at the file every
// kSettingsLookEvery; the button blocker's refresh looks too before it takes the bound buttons, so
// its grabs follow the file as soon as the presses do.
//
// A look opens the file and asks its status (open and fstat: on a network file system the open makes
// the client ask the server again; nothing is read). The file is read (read_and_publish_settings:
// under the store's lock, by its rules, so a file that is not the settings meets the read's own
// rules; the refresher never writes) unless the look shows it unchanged since the look made before
// the last read that published, and that read could tell a later rewrite from none. Read when:
// - the path, the file's device, inode, size, modification or change time differ, or it came or
//   went; or the look failed (other than a missing file);
// - that read's times were within kSettingsTimesUnsureFor of the clock (or ahead of it): times may
//   count whole seconds (two on FAT), so a rewrite of the same size in place within the same second
//   keeps them, and a file server's clock may be off a little;
// - that read published nothing (the file could not be read just now): every look reads again;
// - kSettingsReadAtLeastEvery passed since that read, or the clock went back (a file server whose
//   clock lags by more than the margin).
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace service::installed {

inline constexpr std::chrono::milliseconds kSettingsLookEvery{500};
inline constexpr std::chrono::seconds kSettingsTimesUnsureFor{3};
inline constexpr std::chrono::seconds kSettingsReadAtLeastEvery{10};

// What one look saw of the settings file.
struct SettingsLook {
  std::filesystem::path path;
  bool present = false;  // false: no file at the path (the other fields stay zero)
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const SettingsLook& a, const SettingsLook& b);
};

// The system's look: open (read-only, non-blocking) and fstat. nullopt when it fails for any reason
// other than a missing file (or folder).
std::optional<SettingsLook> look_at_settings_file(const std::filesystem::path& path);

// The look-and-read steps and what the last read that published left to compare with. Thread-safe:
// one step at a time.
class SettingsRefresh {
 public:
  using Look = std::function<std::optional<SettingsLook>(const std::filesystem::path&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit SettingsRefresh(Look look = look_at_settings_file, Clock clock = std::chrono::system_clock::now);

  // One look, and the read when the look cannot tell the file unchanged (see above). True when it
  // read. Nothing without a home directory, or once the watch ended.
  bool step();

 private:
  std::mutex m_;
  Look look_;
  Clock clock_;
  std::optional<SettingsLook> last_;  // the look before the last read that published; none: read
  bool last_sure_ = false;            // that read's times were settled: a later rewrite changes them
  std::chrono::system_clock::time_point last_read_{};
};

// The process's refresher (the blocker's refresh and the refresher thread share it).
SettingsRefresh& settings_refresh();

// Starts the refresher thread (later calls do nothing while it runs, and once the watch ended).
// Started with the key-press watcher.
void start_settings_refresh();
// Stops the thread, waiting at most `limit` for a look in progress (a read may wait on a disk that
// is stuck: the thread is then left to end on its own). Start may be called again afterwards.
void stop_settings_refresh(std::chrono::milliseconds limit = std::chrono::seconds(1));
// The program's end of the settings watch, part of its shutdown step: stops the thread as
// stop_settings_refresh does, and from then on nothing of the watch runs again: a start (the
// start-up task may reach its quick-start step after a quit) does nothing, and every step(), the
// button blocker's too, looks at nothing, so no look outlives the program's end.
void end_settings_refresh(std::chrono::milliseconds limit = std::chrono::seconds(1));
// Tests only: the watch may start again after end_settings_refresh.
void reopen_settings_refresh_for_tests();

// Tests only: has the running thread make one look now (one that begins after this call) and waits
// for it. False when no thread runs.
bool settings_refresh_look_now_for_tests();

}  // namespace service::installed
