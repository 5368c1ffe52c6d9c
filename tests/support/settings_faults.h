#pragma once
// The settings file's reads and writes, counted, and refused on demand with the system's error, as
// a process out of descriptors, a failing disk or a full one refuses them. Installed for the life
// of the object.
#include <atomic>
#include <cerrno>
#include <system_error>

#include "service/installed/settings.h"

namespace testsupport {

class SettingsFileFaults {
 public:
  using Step = service::installed::SettingsFileStep;

  SettingsFileFaults() {
    service::installed::set_settings_file_hook_for_tests([this](Step step) {
      if (step == Step::Parse) return;
      const bool read = step == Step::Read;
      ++(read ? reads : writes);
      if (const int err = (read ? read_error : write_error).load())
        throw std::system_error(err, std::generic_category());
    });
  }
  ~SettingsFileFaults() { service::installed::set_settings_file_hook_for_tests(nullptr); }
  SettingsFileFaults(const SettingsFileFaults&) = delete;
  SettingsFileFaults& operator=(const SettingsFileFaults&) = delete;

  std::atomic<int> read_error{0};   // errno each read fails with; 0: reads succeed
  std::atomic<int> write_error{0};  // the same for writes
  std::atomic<int> reads{0};        // reads of a file that is there
  std::atomic<int> writes{0};
};

}  // namespace testsupport
