#pragma once
// The start-up task: starts every background service in a fixed order, once per process, and ends.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <utility>

namespace service::init {

// Steps owned by services that join the start-up as they are built. An empty step is skipped.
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
void set_startup_steps(StartupSteps steps);
StartupSteps startup_steps();

// Wires the session engine to the process endpoints: session messages leave through the UDP
// endpoint, the pairing code stops discovery through the discovery switch, and the endpoint notes
// contact from the current peer as datagrams arrive. Idempotent.
void install_session_seams();

// The task itself (what the setup hook spawns).
boost::asio::awaitable<void> startup_task();

// Hands startup_task to the desktop shell's setup hook.
void install_startup_task();

}  // namespace service::init
