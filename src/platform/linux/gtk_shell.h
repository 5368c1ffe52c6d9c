#pragma once
// The desktop shell over GTK 3 and WebKitGTK: windows from the configuration, the app:// scheme,
// the page bridge, the tray, native dialogs. No GTK type appears in this header.
#include <functional>
#include <memory>

#include "app/run.h"

namespace platform::linux_shell {

std::unique_ptr<app::Shell> make_gtk_shell(int& argc, char**& argv);

// Queues `fn` to run on the thread that runs the GTK loop. Safe from any thread; never runs `fn`
// on the calling thread, not even before the loop starts or after it ended (it then never runs).
void post_to_shell_thread(std::function<void()> fn);

}  // namespace platform::linux_shell
