#pragma once
// Showing files to the user: opening a folder in the file manager and revealing one file in it.
// The system form starts programs with an argument vector (never a shell) and does not wait for
// the file manager; tests install a recording fake.
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "platform/service_slot.h"

namespace platform {

class FileOpener {
 public:
  virtual ~FileOpener() = default;
  // Opens the folder; fails with why the program could not be started.
  virtual lib::Status open_directory(const std::string& path) = 0;
  // Shows the file selected in its folder; falls back to opening the folder.
  virtual lib::Status reveal_file(const std::string& path) = 0;
};

// The installed opener, else the system one.
std::shared_ptr<FileOpener> file_opener();
inline void set_file_opener(std::shared_ptr<FileOpener> o) { ServiceSlot<FileOpener>::set(std::move(o)); }

// The system form: "xdg-open <folder>"; reveal asks the file manager over D-Bus
// (org.freedesktop.FileManager1.ShowItems) and opens the parent folder when nobody answers.
std::shared_ptr<FileOpener> make_system_file_opener();

// "file://" followed by the absolute path, every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(std::string_view absolute_path);

}  // namespace platform
