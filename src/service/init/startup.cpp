/*
 * Keeps the services' start-up contributions and settings steps in two process-wide lists behind
 * one mutex, and runs them. startup_task copies the contributions once and then runs each slot
 * across all of them in a fixed order, awaiting the asynchronous slots, between opening the
 * WebSocket and UDP endpoints and spawning the session's loops. Each step is wrapped so that a
 * thrown std::exception is logged and the other steps still run. Contributions must be added
 * before startup_task takes its copy, because that run never sees later ones.
 */
#include "service/init/startup.h"

#include <mutex>

#include "lib/runtime.h"
#include "service/remote_desk/session/discovery.h"
#include "service/remote_desk/session/event_loop.h"
#include "service/remote_desk/session/liveness.h"
#include "service/tcp/common_handler.h"
#include "service/tcp/udp_server.h"
#include "service/tcp/ws_server.h"
#include "utils/log.h"

namespace service::init {

namespace asio = boost::asio;
using utils::LogCategory;
using utils::LogLevel;

namespace {
// One mutex guards both lists. Readers copy under it and run steps unlocked, so a step that adds a
// contribution does not deadlock.
std::mutex g_steps_mutex;
std::vector<StartupSteps> g_steps;
std::vector<SettingsStep> g_settings_steps;

// An empty slot is skipped. Only std::exception is caught and logged with the step's name;
// anything else thrown propagates to the caller.
void run_step(const std::function<void()>& step, const char* name) {
  if (!step) return;
  try {
    step();
  } catch (const std::exception& e) {
    utils::print_log(LogLevel::WARNING, LogCategory::Common, std::string(name) + " failed to start: " + e.what());
  }
}

// The coroutine's exception surfaces at the co_await, so it is caught and logged here like a
// synchronous step's.
asio::awaitable<void> await_step(const std::function<asio::awaitable<void>()>& step, const char* name) {
  if (!step) co_return;
  try {
    co_await step();
  } catch (const std::exception& e) {
    utils::print_log(LogLevel::WARNING, LogCategory::Common, std::string(name) + " failed: " + e.what());
  }
}
}  // namespace

void add_startup_steps(StartupSteps steps) {
  std::lock_guard lk(g_steps_mutex);
  g_steps.push_back(std::move(steps));
}

// Returns a copy, so the caller iterates without holding the lock while steps run.
std::vector<StartupSteps> startup_steps() {
  std::lock_guard lk(g_steps_mutex);
  return g_steps;
}

void clear_startup_steps_for_tests() {
  std::lock_guard lk(g_steps_mutex);
  g_steps.clear();
}

void add_settings_step(SettingsStep step) {
  // Empty steps are dropped here, so run_settings_steps calls every stored step without checking
  // it.
  if (!step) return;
  std::lock_guard lk(g_steps_mutex);
  g_settings_steps.push_back(std::move(step));
}

// The first status that is not ok is returned as is, and the steps after it do not run. With no
// steps stored, the default-constructed status is returned.
lib::Status run_settings_steps() {
  std::vector<SettingsStep> steps;
  {
    std::lock_guard lk(g_steps_mutex);
    steps = g_settings_steps;
  }
  for (const auto& step : steps)
    if (auto st = step(); !st.ok()) return st;
  return {};
}

void clear_settings_steps_for_tests() {
  std::lock_guard lk(g_steps_mutex);
  g_settings_steps.clear();
}

// slot is a pointer to member, so s.*slot picks the same field of each contribution. For example,
// &StartupSteps::leftovers runs every service's leftovers step in contribution order.
void run_slot(const std::vector<StartupSteps>& all, std::function<void()> StartupSteps::*slot, const char* name) {
  for (const auto& s : all) run_step(s.*slot, name);
}

asio::awaitable<void> await_slot(const std::vector<StartupSteps>& all,
                                 std::function<asio::awaitable<void>()> StartupSteps::*slot, const char* name) {
  // Each step is awaited before the next starts, so the asynchronous steps of one slot never
  // overlap.
  for (const auto& s : all) co_await await_step(s.*slot, name);
}

bool keyboard_tap_allowed(const std::vector<StartupSteps>& all) {
  // This starts false, so with no probe at all the answer is false. For probes answering true,
  // false, true, the second sets false and breaks, and the third is never asked.
  bool may_observe_keys = false;
  for (const auto& s : all) {
    if (!s.keyboard_tap_probe) continue;
    try {
      may_observe_keys = s.keyboard_tap_probe();
    } catch (const std::exception& e) {
      utils::print_log(LogLevel::WARNING, LogCategory::Common, std::string("keyboard probe failed: ") + e.what());
      // A probe that throws counts as a refusal and stops the loop like a false answer.
      may_observe_keys = false;
    }
    if (!may_observe_keys) break;
  }
  return may_observe_keys;
}

std::pair<bool, bool> combined_system_access(const std::vector<StartupSteps>& all) {
  std::pair<bool, bool> access{false, false};
  // any_access records whether a contribution has been seen. The first one seeds access with its
  // own pair, and later ones are ANDed in by component, so (true, true) then (true, false) gives
  // (true, false).
  bool any_access = false;
  for (const auto& s : all) {
    if (!s.system_access) continue;
    std::pair<bool, bool> one{false, false};
    try {
      one = s.system_access();
    } catch (const std::exception& e) {
      utils::print_log(LogLevel::WARNING, LogCategory::Common, std::string("system access probe failed: ") + e.what());
    }
    access = any_access ? std::pair{access.first && one.first, access.second && one.second} : one;
    any_access = true;
  }
  return access;
}

// Contributions' families are taken first and Common last, all before run(). When run() fails,
// false is returned and the Common handler never starts, but the families already taken stay
// taken.
bool open_ws_endpoint(tcp::WsServer& ws, const std::vector<StartupSteps>& all) {
  // Each family is served before the endpoint listens, so no early request is published instead.
  for (const auto& s : all) {
    if (!s.ws_families) continue;
    try {
      s.ws_families(ws);
    } catch (const std::exception& e) {
      utils::print_log(LogLevel::WARNING, LogCategory::Common, std::string("WebSocket families failed: ") + e.what());
    }
  }
  auto common_requests = ws.serve_family(types::GlobalWsEventType::Common);
  if (!ws.run().ok()) return false;
  start_common_handler(ws, std::move(common_requests));
  return true;
}

// The order below is the order services rely on: leftovers, the command handler and the device
// scan come before the input hooks, and both endpoints come before quick start and the session
// loops.
asio::awaitable<void> startup_task() {
  const std::vector<StartupSteps> steps = startup_steps();

  utils::ensure_log_file_exists();
  utils::print_log(LogLevel::INFO, LogCategory::Common, "-------- Mervid Started ---------");
  run_slot(steps, &StartupSteps::leftovers, "clean-up of leftovers");

  run_slot(steps, &StartupSteps::sys_cmd_handler, "SysCmd handler");
  co_await await_slot(steps, &StartupSteps::device_scan, "device scan");

  // When any probe refuses, the whole input_hooks slot is skipped for this run.
  if (keyboard_tap_allowed(steps)) co_await await_slot(steps, &StartupSteps::input_hooks, "input hooks");

  // WebSocket endpoint: its own bind decides; the Common handler only serves a listening endpoint.
  // Each consumer subscribes before its endpoint listens, so no early message is lost: a request
  // of a family whose handler starts later (QuickStart) waits for it.
  (void)open_ws_endpoint(tcp::GLOBAL_WS_CHANNEL(), steps);

  // UDP endpoint: gated by its own bind as well (the probe cannot see a UDP holder of the port).
  auto peer_datagrams = tcp::GLOBAL_UDP_CHANNEL().subscribe_peer();
  // Both datagram streams are taken before the UDP endpoint runs. Datagrams that arrive before the
  // session event loop is spawned are therefore not lost. run()'s result is ignored.
  auto stranger_datagrams = tcp::GLOBAL_UDP_CHANNEL().strangers_intake();
  (void)tcp::GLOBAL_UDP_CHANNEL().run();

  // The combined access is only logged here; nothing below depends on it.
  const std::pair<bool, bool> access = combined_system_access(steps);
  utils::print_log(
      LogLevel::INFO, LogCategory::QuickStart,
      std::string("System Access, ") + (access.first ? "true" : "false") + ", " + (access.second ? "true" : "false"));

  co_await await_slot(steps, &StartupSteps::quick_start, "quick-start services");

  // Cross-screen services.
  run_slot(steps, &StartupSteps::input_injection_thread, "input injection");
  // The event loop owns both streams and runs on the global runtime after this task has returned.
  lib::Runtime::global().spawn(remote_desk::watch_udp_evt(std::move(peer_datagrams), std::move(stranger_datagrams)),
                               "session event loop");
  run_slot(steps, &StartupSteps::event_tap_thread, "event tap");
  run_slot(steps, &StartupSteps::input_sender, "input sender");
  remote_desk::spawn_heartbeat_sender();
  remote_desk::spawn_peer_watchdog();
  run_slot(steps, &StartupSteps::chord_listener, "chord listener");
  remote_desk::spawn_network_change_watcher();
  // LAN discovery waits for the interface to switch it on.
}

}  // namespace service::init
