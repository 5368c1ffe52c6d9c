#pragma once
// The start-up task: starts every background service in a fixed order, once per process, and ends.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <utility>
#include <vector>

namespace service::init {

// One service's contribution to the start-up task. Every field is optional: an empty one adds
// nothing. Contributions are kept in the order they were added; several services may fill the same
// slot (each step runs, in order), and no contribution ever replaces another's.
// keyboard_tap_probe: the hooks run when every contributed probe answers true.
// system_access: each component is true when every contribution says so.
struct StartupSteps {
  std::function<void()> sys_cmd_handler;                   // subscribes before the WebSocket endpoint listens
  std::function<boost::asio::awaitable<void>()> device_scan;  // awaited, then the hot-plug watcher
  std::function<bool()> keyboard_tap_probe;                // may the process observe keyboard input?
  std::function<boost::asio::awaitable<void>()> input_hooks;  // only when the probe succeeded
  std::function<std::pair<bool, bool>()> system_access;   // (accessibility trust, input monitoring)
  std::function<boost::asio::awaitable<void>()> quick_start;  // handler, key-press watcher, app scan
  std::function<void()> input_injection_thread;
  std::function<void()> event_tap_thread;
  std::function<void()> input_sender;
  std::function<void()> chord_listener;
};
void add_startup_steps(StartupSteps steps);
// Every contribution so far, in order.
std::vector<StartupSteps> startup_steps();
// Tests only: forget every contribution.
void clear_startup_steps_for_tests();

// Wires the session engine to the process endpoints: session messages leave through the UDP
// endpoint, the pairing code stops discovery through the discovery switch, and the endpoint notes
// contact from the current peer as datagrams arrive. Idempotent.
void install_session_seams();

// The task itself (what the setup hook spawns).
boost::asio::awaitable<void> startup_task();

// Hands startup_task to the desktop shell's setup hook.
void install_startup_task();

}  // namespace service::init
