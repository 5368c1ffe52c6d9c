#pragma once

namespace platform::linux_shell {

// True when the X server offers what input sharing needs: XInput 2 (capture) and XTest
// (injection). Opens its own display connection for the question and closes it. The system form
// of platform::InputAccess (make_system_input_access) answers with it.
bool x11_input_access_available();

}  // namespace platform::linux_shell
