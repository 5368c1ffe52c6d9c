// The test agent: runs the back end (the start-up task with every service that exists) behind a
// scripted shell. Standard input carries one JSON object per line:
//   {"id": 1, "cmd": "rdp_connect", "args": {...}}
// and standard output carries one JSON object per line:
//   {"id": 1, "ok": true, "result": ...}  or  {"id": 1, "ok": false, "error": "..."}
//   {"event": "notify", "payload": {...}}           every "notify" the back end emits
//   {"window": "show", "label": "pair-confirm"}     window operations of the back end
// Log lines of the back end also reach standard output; they never begin with "{".
//
// A few commands belong to the agent itself:
//   agent.info        {"device_id", "session_id", "host_name"}
//   agent.state       the session record: {"peer_addr", "peer_device_id", "role", "active", "dir",
//                     "initiator", "contact_age_ms" (null when absent), "discovery": bool,
//                     "pairing": {"addr", "outgoing"} or null}
//   agent.send_raw    {"dest": "a.b.c.d:port", "text": "..."} one datagram through the endpoint
//   agent.batch_round_trips  {"record": bool} (optional: turns the sender's record on or off) ->
//                     {"window_bytes", "round_trips_us": [...]} the batch round trips recorded
//                     since the last call (benchmark)
//   agent.hook_keys, agent.drop_init, agent.drop_release, agent.input_state, agent.trace, agent.trace_take,
//   agent.dropped, agent.log_every: input sharing and its log (agent_input.h)
// The agent ends when its standard input closes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent_input.h"
#include "commands/dispatcher.h"
#include "commands/register.h"
#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/hid.h"
#include "platform/screen_locker.h"
#include "service/init/install.h"
#include "service/init/startup.h"
#include "service/remote_desk/files/sender.h"
#include "service/remote_desk/session/discovery.h"
#include "service/remote_desk/session/identity.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/session_commands.h"
#include "service/remote_desk/session/state.h"
#include "service/tcp/udp_server.h"
#include "utils/log.h"

namespace {

std::mutex g_out_mutex;
std::atomic<int> g_pending{0};  // commands not answered yet

void write_line(const nlohmann::ordered_json& j) {
  std::string text = j.dump();
  std::lock_guard lk(g_out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The scripted shell: the shared fake handle, writing out every emitted event and the window
// calls show, hide, focus and center as they happen.
std::shared_ptr<platform::fake::FakeAppHandle> make_agent_app_handle() {
  platform::fake::FakeAppHandle::Observer observer;
  observer.on_emit = [](const platform::fake::FakeAppHandle::Emitted& e) {
    nlohmann::ordered_json j;
    j["event"] = e.event;
    try {
      j["payload"] = nlohmann::ordered_json::parse(e.payload);
    } catch (const std::exception&) {
      j["payload_text"] = e.payload;
    }
    write_line(j);
  };
  observer.on_call = [](const std::string& call) {
    const auto colon = call.find(':');
    if (colon == std::string::npos) return;
    const std::string what = call.substr(0, colon);
    if (what != "show" && what != "hide" && what != "focus" && what != "center") return;
    nlohmann::ordered_json j;
    j["window"] = what;
    j["label"] = call.substr(colon + 1);
    write_line(j);
  };
  return std::make_shared<platform::fake::FakeAppHandle>(std::move(observer));
}

nlohmann::ordered_json agent_state() {
  using namespace service::remote_desk;
  const RdpConf c = RDP_CONF().snapshot();
  nlohmann::ordered_json j;
  j["peer_addr"] = c.peer.addr;
  j["peer_device_id"] = c.peer.device_id ? nlohmann::ordered_json(*c.peer.device_id) : nlohmann::ordered_json();
  j["role"] = c.role == RemoteRole::Master ? "Master" : "Slave";
  j["active"] = c.active;
  j["dir"] = dir_name(c.dir);
  j["initiator"] = INITIATOR().load();
  if (auto last = last_peer_contact()) {
    j["contact_age_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(mono_now() - *last).count();
  } else {
    j["contact_age_ms"] = nullptr;
  }
  j["discovery"] = discovery_running();
  if (auto p = pending_pairing()) {
    j["pairing"] = {{"addr", p->peer_addr}, {"outgoing", p->outgoing}};
  } else {
    j["pairing"] = nullptr;
  }
  return j;
}

void answer(const nlohmann::ordered_json& id, bool ok, nlohmann::ordered_json body) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["ok"] = ok;
  if (ok) {
    j["result"] = std::move(body);
  } else {
    j["error"] = std::move(body);
  }
  write_line(j);
}

void handle_line(const std::string& line) {
  nlohmann::ordered_json req;
  try {
    req = nlohmann::ordered_json::parse(line);
  } catch (const std::exception& e) {
    answer(nullptr, false, std::string("unreadable request: ") + e.what());
    return;
  }
  const auto id = req.contains("id") ? req["id"] : nlohmann::ordered_json();
  const std::string cmd = req.value("cmd", "");
  nlohmann::ordered_json args = req.contains("args") ? req["args"] : nlohmann::ordered_json::object();

  if (cmd == "agent.info") {
    answer(id, true,
           {{"device_id", global::DEVICE_ID()},
            {"session_id", service::remote_desk::PROCESS_SESSION_ID()},
            {"host_name", global::HOST_NAME()}});
    return;
  }
  if (cmd == "agent.state") {
    answer(id, true, agent_state());
    return;
  }
  if (nlohmann::ordered_json result; agent_input::handle(cmd, args, result)) {
    answer(id, true, std::move(result));
    return;
  }
  if (cmd == "agent.batch_round_trips") {
    namespace rd = service::remote_desk;
    auto samples = rd::take_batch_round_trips();
    if (args.contains("record") && args["record"].is_boolean())
      rd::record_batch_round_trips(args["record"].get<bool>());
    nlohmann::ordered_json us = nlohmann::ordered_json::array();
    for (auto d : samples) us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    answer(id, true, {{"window_bytes", rd::kFileWindowBytes}, {"round_trips_us", std::move(us)}});
    return;
  }
  if (cmd == "agent.send_raw") {
    auto r = service::tcp::GLOBAL_UDP_CHANNEL().send_str_to_now(args.value("dest", ""), args.value("text", ""));
    answer(id, true, r.ok());
    return;
  }

  ++g_pending;
  const bool handled = commands::command_dispatcher(cmd, args, [id](commands::CommandResult r) {
    struct Done {
      ~Done() { --g_pending; }
    } done;
    if (r.ok) {
      nlohmann::ordered_json body;
      try {
        body = nlohmann::ordered_json::parse(r.body);
      } catch (const std::exception&) {
        body = r.body;
      }
      answer(id, true, std::move(body));
    } else {
      answer(id, false, r.body);
    }
  });
  if (!handled) {
    --g_pending;
    answer(id, false, commands::not_found_text(cmd));
  }
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(true);
  global::set_GLOBAL_APP_HANDLE(make_agent_app_handle());
  // This machine's own screen locker (the rig points it at a marker program); no display here.
  platform::set_screen_locker(platform::make_command_screen_locker());
  // The machine's own HID devices, as the program sees them (none where there is no hidraw).
  platform::set_hid_backend(platform::make_system_hid_backend());
  agent_input::install_platform();
  service::init::install_services();
  agent_input::install_after_services();
  commands::register_all_commands();
  service::remote_desk::register_session_commands();

  // The start-up task as the setup hook runs it; the agent waits until it has started everything.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  boost::asio::co_spawn(
      lib::Runtime::global().io(), []() -> boost::asio::awaitable<void> { co_await service::init::startup_task(); }(),
      [done](std::exception_ptr) { done->set_value(); });
  finished.wait();
  write_line({{"ready", true}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    handle_line(line);
  }
  // Input closed: let the commands still running answer (bounded), then end.
  for (int i = 0; i < 500 && g_pending.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  service::init::shutdown_services();
  (void)utils::flush_log(utils::kLogExitWait);
  std::fflush(stdout);
  std::_Exit(0);
}
