#include "unit/protocol/test_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "global/globals.h"

namespace protocol_test {

namespace {
struct Setup {
  std::filesystem::path dir;  // this process's data folder
  std::shared_ptr<platform::fake::FakeDisplays> displays;
  std::shared_ptr<platform::fake::FakeCursor> cursor = std::make_shared<platform::fake::FakeCursor>();
  Setup() {
    // Made new: a folder named after the process id may be one a process of the same id left.
    std::string tmpl = (std::filesystem::temp_directory_path() / "protocol-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    dir = tmpl;
    global::set_data_dir_for_tests(dir);
    displays = std::make_shared<platform::fake::FakeDisplays>(
        std::vector<platform::DisplayInfo>{{1920.7, 1080, false, 0, 0}, {1440, 900, true, 1920, 0}});
    platform::set_displays(displays);
    platform::set_cursor(cursor);
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
Setup& setup() {
  static Setup s;
  return s;
}
// Installed before any test runs.
const bool kInstalled = (setup(), true);
}  // namespace

std::shared_ptr<platform::fake::FakeDisplays> displays() { return setup().displays; }
std::shared_ptr<platform::fake::FakeCursor> cursor() { return setup().cursor; }

}  // namespace protocol_test
