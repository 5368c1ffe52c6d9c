#pragma once
// The start-up task: starts every background service in a fixed order, once per process, and ends.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace service::tcp {
class WsServer;
}

namespace service::init {

// One service's contribution to the start-up task. Every field is optional: an empty one adds
// nothing. Contributions are kept in the order they were added; several services may fill the same
// slot (each step runs, in order), and no contribution ever replaces another's.
// keyboard_tap_probe: the hooks run when every contributed probe answers true.
// system_access: each component is true when every contribution says so.
struct StartupSteps {
  std::function<void()> sys_cmd_handler;  // subscribes before the WebSocket endpoint listens
  // Takes the families of the endpoint the service serves (WsServer::serve_family) before it
  // listens, so a request that comes before the service's handler starts waits for it.
  std::function<void(tcp::WsServer&)> ws_families;
  std::function<boost::asio::awaitable<void>()> device_scan;  // awaited, then the hot-plug watcher
  std::function<bool()> keyboard_tap_probe;                   // may the process observe keyboard input?
  std::function<boost::asio::awaitable<void>()> input_hooks;  // only when the probe succeeded
  std::function<std::pair<bool, bool>()> system_access;       // (accessibility trust, input monitoring)
  std::function<boost::asio::awaitable<void>()> quick_start;  // handler, key-press watcher, app scan
  std::function<void()> input_injection_thread;
  std::function<void()> event_tap_thread;
  std::function<void()> input_sender;
  std::function<void()> chord_listener;
  std::function<void()> leftovers;  // what a past run left behind (files of an interrupted receive)
};
void add_startup_steps(StartupSteps steps);
// Every contribution so far, in order.
std::vector<StartupSteps> startup_steps();
// Tests only: forget every contribution.
void clear_startup_steps_for_tests();

// Runs one slot of every contribution, in the order the contributions were added; a step that
// throws is logged and the others still run.
void run_slot(const std::vector<StartupSteps>& all, std::function<void()> StartupSteps::*slot, const char* name);
boost::asio::awaitable<void> await_slot(const std::vector<StartupSteps>& all,
                                        std::function<boost::asio::awaitable<void>()> StartupSteps::*slot,
                                        const char* name);
// True when at least one probe was contributed and every contributed probe answers true (asked in
// order, stopping at the first false; a probe that throws answers false).
bool keyboard_tap_allowed(const std::vector<StartupSteps>& all);
// Each component true when every contribution says so; (false, false) without a contribution.
std::pair<bool, bool> combined_system_access(const std::vector<StartupSteps>& all);

// What runs before the shell is built (data folder, settings file). A step answers success to go
// on, or the failure whose text stops start-up. Steps run in the order they were added; the first
// failure ends the run and the later steps do not run.
using SettingsStep = std::function<lib::Status()>;
void add_settings_step(SettingsStep step);
// Runs the added steps (none added: nothing to do). The entry point hands it to the application's
// run (app::set_settings_step), which calls it before anything else.
lib::Status run_settings_steps();
// Tests only: forget every settings step.
void clear_settings_steps_for_tests();

// The WebSocket endpoint's start: every contribution's families taken, and Common, then `ws`
// listens; once it does, the Common handler starts. True when it listens.
bool open_ws_endpoint(tcp::WsServer& ws, const std::vector<StartupSteps>& all);

// The task itself. The entry point hands it to the shell's setup hook (app::set_startup_task); the
// test agent runs it directly. Runs what install_services() added.
boost::asio::awaitable<void> startup_task();

}  // namespace service::init
