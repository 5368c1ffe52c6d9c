#include "unit/protocol/test_env.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "global/globals.h"

namespace protocol_test {

namespace {
struct Setup {
  std::shared_ptr<platform::fake::FakeDisplays> displays;
  std::shared_ptr<platform::fake::FakeCursor> cursor = std::make_shared<platform::fake::FakeCursor>();
  Setup() {
    auto dir = std::filesystem::temp_directory_path() / ("protocol-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    global::set_data_dir_for_tests(dir);
    displays = std::make_shared<platform::fake::FakeDisplays>(
        std::vector<platform::DisplayInfo>{{1920.7, 1080, false, 0, 0}, {1440, 900, true, 1920, 0}});
    platform::set_displays(displays);
    platform::set_cursor(cursor);
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(
        std::filesystem::temp_directory_path() / ("protocol-test-" + std::to_string(::getpid())), ec);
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
