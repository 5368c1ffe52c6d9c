#include "env.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "global/globals.h"
#include "platform/fake/fake_displays.h"

namespace input_sharing_test {
namespace {
struct Setup {
  std::filesystem::path dir;  // this process's data folder
  std::shared_ptr<platform::fake::FakeCursor> cursor = std::make_shared<platform::fake::FakeCursor>();
  Setup() {
    // Made new: a folder named after the process id may be one a process of the same id left.
    std::string tmpl = (std::filesystem::temp_directory_path() / "input-sharing-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    dir = tmpl;
    global::set_data_dir_for_tests(dir);
    platform::set_displays(
        std::make_shared<platform::fake::FakeDisplays>(std::vector<platform::DisplayInfo>{{1920, 1080, true}}));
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
const bool kInstalled = (setup(), true);
}  // namespace

std::shared_ptr<platform::fake::FakeCursor> cursor() { return setup().cursor; }
}  // namespace input_sharing_test
