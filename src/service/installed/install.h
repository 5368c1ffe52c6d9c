#pragma once
// How the quick-start services join the program (called once from service::init::install_services):
// the settings step that runs before the shell is built, the SysCmd handler, the keyboard and
// system-access probes, the QuickStart handler and the installed-application scan.
namespace service::installed {

void install_quick_start();

}  // namespace service::installed
