#pragma once
// The one place where services join the program: their start-up steps, reset hooks and session
// message handlers. The application and the test agent both call install_services(), so the agent
// runs what the program runs.
namespace service::init {

// Installs every service's wiring, once per process (later calls do nothing). Each service adds its
// contributions from its own installer, called from here in the order their steps must run:
//   service::init::add_startup_steps (startup.h)               steps of the start-up task
//   service::remote_desk::add_reset_hooks (reset.h)           clean-up when a session ends
//   service::remote_desk::add_session_message_handlers (session.h)  the peer's input / file messages
//   commands::add_command_bodies (commands/register.h)        the services' command bodies
// This is the only caller of those functions and of the session's seam setters.
void install_services();

// Hands every service's command bodies to the dispatcher's registration (commands::
// register_all_commands). Part of install_services(); tests that dispatch without the rest of the
// wiring call it alone. Calling it again changes nothing.
void install_command_bodies();

// What must finish before the process ends or restarts: every file transfer of both directions
// ends (partial files deleted, one "failed" record each saying the program quit), then the history
// records of the transfers that ended last are written (bounded; a write stuck on the disk is left
// behind); last the settings refresher stops (bounded the same way). The application runs
// it as its shutdown step, the test agent before it exits.
void shutdown_services();

}  // namespace service::init
