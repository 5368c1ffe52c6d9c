#pragma once
// One place that attaches every command body to the dispatcher. The program calls
// register_all_commands() once before the shell starts dispatching; calling it again is harmless
// (bodies are replaced by equal ones).
//
// The command layer registers its own bodies (thin commands, the language, settings and history
// stores). A service's bodies live beside the service, which hands its registration function to
// add_command_bodies() from its installer (service::init::install_services), so this layer never
// depends on a service.

namespace commands {

using CommandBodies = void (*)();

// Adds a service's registration function; it runs, in the order added, after the command layer's
// own bodies each time register_all_commands() runs. Adding the same function again changes
// nothing. Thread-safe.
void add_command_bodies(CommandBodies registrar);

void register_all_commands();

}  // namespace commands
