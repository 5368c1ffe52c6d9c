/*
 * Sets up the test agent's side of input sharing and answers its agent.* commands. The drop
 * switches and their counters are atomics, set by handle() and read by the wrapped session sender.
 * The HookKey list is filled by a detached thread and read under g_keys_mutex by agent.hook_keys.
 */
#include "agent_input.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/stage_trace.h"
#include "platform/cursor.h"
#include "platform/displays.h"
#include "platform/input_access.h"
#include "platform/input_capture.h"
#include "platform/input_injector.h"
#include "platform/key_hook.h"
#include "platform/socket_owner.h"
#include "service/remote_desk/input/capture.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/state.h"
#include "service/tcp/udp_server.h"
#include "types/inside_event.h"
#include "utils/log.h"

namespace agent_input {

namespace {
// The drop switches are off at start; handle() flips them and the session sender reads them. The
// counters only ever grow, one per dropped datagram.
std::atomic<bool> g_drop_init{false};
std::atomic<bool> g_drop_release{false};
std::atomic<int> g_dropped_init{0};
std::atomic<int> g_dropped_release{0};
// g_keys grows for the life of the process: agent.hook_keys copies it and never clears it.
std::mutex g_keys_mutex;
std::vector<nlohmann::ordered_json> g_keys;
}  // namespace

void install_platform() {
  // The local WebSocket endpoint serves only this user's programs, as in the application.
  platform::set_socket_owner(platform::make_system_socket_owner());
#ifdef AGENT_HAS_X11
  const char* display = std::getenv("DISPLAY");
  // With DISPLAY unset or empty, or without AGENT_HAS_X11, only the socket owner is installed.
  if (!display || !*display) return;
  platform::set_input_access(platform::make_system_input_access());
  platform::set_displays(platform::make_system_displays());
  platform::set_cursor(platform::make_system_cursor());
  platform::set_capture_source(platform::make_system_capture_source());
  platform::set_input_injector(platform::make_system_input_injector());
  platform::set_key_hook_source(platform::make_system_key_hook_source());
#endif
}

void install_after_services() {
  using namespace service::remote_desk;
  set_session_sender([](std::string dest, std::string datagram) -> boost::asio::awaitable<lib::Status> {
    // A datagram is matched by a substring of its text. A dropped one is answered with an empty
    // Status, so the caller sees it as sent.
    if (g_drop_init.load() && datagram.find("\"RequestToC\",\"evt_data\":{\"Init\"") != std::string::npos) {
      utils::print_log(utils::LogLevel::INFO, utils::LogCategory::Common, "[agent] Init to " + dest + " dropped");
      ++g_dropped_init;
      co_return lib::Status{};
    }
    if (g_drop_release.load() && datagram.find("\"RequestToC\",\"evt_data\":{\"Release\"") != std::string::npos) {
      utils::print_log(utils::LogLevel::INFO, utils::LogCategory::Common, "[agent] Release to " + dest + " dropped");
      ++g_dropped_release;
      co_return lib::Status{};
    }
    // Any datagram not dropped goes out through the global UDP channel.
    auto r = co_await service::tcp::GLOBAL_UDP_CHANNEL().send_str_to(std::move(dest), std::move(datagram));
    co_return r;
  });
  // Records what the key hook publishes.
  std::thread([rx = types::GLOBAL_EVT_CHANNEL().subscribe()]() mutable {
    for (;;) {
      // Waits at most one second for each event. A timeout loops again, and a closed channel ends
      // the thread.
      auto r = rx.recv_for(std::chrono::seconds(1));
      if (r.status == lib::RecvStatus::Closed) return;
      // Timeouts, empty results and null events are skipped.
      if (r.status != lib::RecvStatus::Value || !r.value || !*r.value) continue;
      const auto& ev = **r.value;
      if (ev.kind != types::GlobalInsideEvtType::HookKey) continue;
      const auto& k = std::get<types::HookKeyPayload>(ev.payload);
      std::lock_guard lk(g_keys_mutex);
      g_keys.push_back({{"key", k.key}, {"released", k.released}});
    }
  }).detach();
}

bool handle(const std::string& cmd, const nlohmann::ordered_json& args, nlohmann::ordered_json& result) {
  if (cmd == "agent.hook_keys") {
    std::lock_guard lk(g_keys_mutex);
    result = nlohmann::ordered_json::array();
    for (const auto& k : g_keys) result.push_back(k);
    return true;
  }
  if (cmd == "agent.drop_init") {
    // A missing "on" turns the switch off.
    g_drop_init.store(args.value("on", false));
    result = true;
    return true;
  }
  if (cmd == "agent.drop_release") {
    g_drop_release.store(args.value("on", false));
    result = true;
    return true;
  }
  if (cmd == "agent.dropped") {
    result = {{"init", g_dropped_init.load()}, {"release", g_dropped_release.load()}};
    return true;
  }
  if (cmd == "agent.log_every") {
    // Every throttled log line is written (the throttle's clock moves a whole interval per line), so
    // a scenario's log shows each hand-over, not the first of every ten seconds.
    if (args.value("on", false)) {
      // Each reading of this clock moves it a whole interval on, so the throttle always sees an
      // interval passed since its last line.
      utils::set_log_throttle_clock_for_tests([] {
        static auto t = std::chrono::steady_clock::now();
        t += utils::kThrottledLogInterval;
        return t;
      });
    } else {
      utils::set_log_throttle_clock_for_tests(nullptr);
    }
    result = true;
    return true;
  }
  if (cmd == "agent.trace") {
    lib::trace::enable(args.value("on", false));
    result = true;
    return true;
  }
  if (cmd == "agent.trace_take") {
    result = nlohmann::ordered_json::array();
    // Each stamp becomes a pair [stage as an int, ns].
    for (const auto& [stage, ns] : lib::trace::take()) result.push_back({static_cast<int>(stage), ns});
    return true;
  }
  if (cmd == "agent.input_state") {
    // Reports whether the peer is controlled with a grab, and the current remote state by name.
    result = {{"grab", service::remote_desk::controls_peer_with_grab()},
              {"state", service::remote_desk::remote_state_name(service::remote_desk::get_current_state())}};
    return true;
  }
  return false;
}

}  // namespace agent_input
