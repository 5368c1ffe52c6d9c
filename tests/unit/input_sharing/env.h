#pragma once
// One 1920 x 1080 display and a fake cursor, installed before any test runs.
#include <memory>

#include "platform/fake/fake_cursor.h"

namespace input_sharing_test {
std::shared_ptr<platform::fake::FakeCursor> cursor();
}  // namespace input_sharing_test
