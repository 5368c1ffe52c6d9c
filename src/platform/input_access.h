#pragma once
// Whether this program can capture and inject keyboard and mouse input here (on Linux: the X
// server offers XInput2 and XTest). The desktop shell installs the real probe at start; core code
// asks through this seam and never includes an X11 header.
#include <functional>

namespace platform {

// Installs the probe (an empty function removes it). Safe from any thread.
void set_input_access_probe(std::function<bool()> probe);

// The probe's answer; false while no probe is installed or when the probe throws.
bool input_access_available();

}  // namespace platform
