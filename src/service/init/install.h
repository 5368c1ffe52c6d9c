#pragma once
// The one place where services join the program: their start-up steps, reset hooks and session
// message handlers. The application and the test agent both call install_services(), so the agent
// runs what the program runs.
namespace service::init {

// Installs every service's wiring, once per process (later calls do nothing). Each service adds its
// contributions (add_startup_steps, add_reset_hooks, its session message handler) from its own
// installer, called from here in the order their steps must run.
void install_services();

}  // namespace service::init
