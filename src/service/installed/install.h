#pragma once
// How the quick-start services join the program (called from service::init::install_services).
namespace service::installed {

// The settings step that runs before the shell is built; the SysCmd handler; the keyboard and
// system-access probes; the QuickStart family, taken before the endpoint listens (ws_families),
// and its handler (start-up's quick_start slot); the commands.
void install_quick_start();

// The start-up scan of the installed applications, in the quick_start slot. Its own installer, so
// services whose quick_start step must run before the scan (the key-press watcher) are installed
// between the two.
void install_app_scan();

}  // namespace service::installed
