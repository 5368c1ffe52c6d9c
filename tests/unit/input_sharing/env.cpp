#include "env.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "global/globals.h"
#include "platform/fake/fake_displays.h"

namespace input_sharing_test {
namespace {
struct Setup {
  std::shared_ptr<platform::fake::FakeCursor> cursor = std::make_shared<platform::fake::FakeCursor>();
  Setup() {
    auto dir = std::filesystem::temp_directory_path() / ("input-sharing-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    global::set_data_dir_for_tests(dir);
    platform::set_displays(
        std::make_shared<platform::fake::FakeDisplays>(std::vector<platform::DisplayInfo>{{1920, 1080, true}}));
    platform::set_cursor(cursor);
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(
        std::filesystem::temp_directory_path() / ("input-sharing-test-" + std::to_string(::getpid())), ec);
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
