#pragma once
// Shared set-up of the protocol tests: a private data folder, a fixed fake display list (installed
// before anything reads MONITORS_INFO) and a fake cursor.
#include <memory>

#include "platform/fake/fake_cursor.h"
#include "platform/fake/fake_displays.h"

namespace protocol_test {

// Displays of the test process: 1920x1080 first, 1440x900 second and primary.
std::shared_ptr<platform::fake::FakeDisplays> displays();
std::shared_ptr<platform::fake::FakeCursor> cursor();

}  // namespace protocol_test
