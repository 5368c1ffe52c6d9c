#pragma once
// Opening and closing the X connections of the system services. libXext keeps each extension's
// per-connection records (XInput, XTest, XRandR, generic events) in process-wide lists: a list is
// made without a lock on its first use, and XCloseDisplay on one thread frees a record that another
// thread may be adding or looking up. The capture, key-hook and injection threads and the access
// probe all open connections at start, so every connection of ours is opened, has its extensions
// queried the first time, and is closed under one process-wide lock. Calls on a connection that is
// set up need no lock.
#include <X11/Xlib.h>

#include <mutex>

namespace platform::linux_shell {

// Held while a connection is opened and its extensions are queried for the first time.
std::unique_lock<std::mutex> x11_setup_lock();

// XCloseDisplay under the same lock; null is ignored.
void close_x11_display(Display* dpy);

}  // namespace platform::linux_shell
