#pragma once
// The desktop shell over GTK 3 and WebKitGTK: windows from the configuration, the app:// scheme,
// the page bridge, the tray, native dialogs. No GTK type appears in this header.
#include <memory>

#include "app/run.h"

namespace platform::linux_shell {

std::unique_ptr<app::Shell> make_gtk_shell(int& argc, char**& argv);

}  // namespace platform::linux_shell
