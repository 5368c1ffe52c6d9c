#include "service/installed/quick_start_service.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <mutex>

#include "commands/dispatcher.h"
#include "lib/runtime.h"
#include "platform/app_windows.h"
#include "platform/input_access.h"
#include "platform/launcher.h"
#include "platform/notify.h"
#include "service/installed/apps.h"
#include "service/installed/receiver_map.h"
#include "service/installed/settings.h"
#include "service/tcp/ws_server.h"
#include "utils/log.h"
#include "utils/usage_key_mapper.h"

namespace service::installed {

namespace asio = boost::asio;
using types::Installed;
using utils::LogCategory;
using utils::LogLevel;

namespace {

constexpr const char* kSaveFailedText = "the settings file could not be saved";

struct ListWorkHook {
  std::mutex m;
  std::function<void()> fn;
};
ListWorkHook& list_work_hook() {
  static auto* h = new ListWorkHook();
  return *h;
}
void run_list_work_hook() {
  std::function<void()> fn;
  {
    std::lock_guard lk(list_work_hook().m);
    fn = list_work_hook().fn;
  }
  if (fn) fn();
}

void answer(tcp::WsServer& server, QuickStartWsCmd cmd, ResultCode code) {
  server.send_str(quick_start_text_of(cmd, code));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

bool list_ready() {
  if (scan_in_progress()) return false;
  return scans_completed() > 0 || !types::INSTALLED_APPS().read([](const auto& l) { return l.empty(); });
}

// SelectAppByNative's accepted picks: an application bundle (the last component ends in "app") or
// a desktop entry. The name is the file stem.
std::optional<Installed> picked_application(const std::string& picked) {
  if (picked.empty() || picked.front() != '/') return std::nullopt;  // a URL form is no path
  const std::string text = sjson::lossy_utf8(picked);
  const std::string last = text.substr(text.rfind('/') + 1);
  const bool bundle = last.size() >= 3 && last.compare(last.size() - 3, 3, "app") == 0;
  const bool entry = last.size() > 8 && last.compare(last.size() - 8, 8, ".desktop") == 0;
  if (!bundle && !entry) return std::nullopt;
  std::string name = std::filesystem::path(picked).stem().string();
  if (!sjson::is_valid_utf8(name)) name = sjson::is_valid_utf8(picked) ? picked : std::string();
  return Installed{name, text, "", ""};
}

asio::awaitable<void> handle_select_app_by_native(tcp::WsServer& server) {
  auto picked = co_await lib::Runtime::global().run_blocking([] { return platform::open_file_selector(); });
  if (!picked) co_return;
  auto app = picked_application(*picked);
  if (!app) co_return;
  co_await lib::Runtime::global().run_blocking([&] { return handle_app_add(*app, true, server); });
  platform::notify_of(types::NotifyEventType::InstalledAppUpdate, std::string());
}

// The requests that read or write the settings file (or decode icons): run on the blocking pool.
void handle_file_message(const QuickStartWsMsg& msg, tcp::WsServer& server) {
  switch (msg.cmd) {
    case QuickStartWsCmd::RemoveApp:
      if (msg.data.is_string()) handle_app_remove(msg.data.get<std::string>(), server);
      break;
    case QuickStartWsCmd::AddApp:
      handle_app_add(parse_installed(msg.data), true, server);
      break;
    case QuickStartWsCmd::AddKeyBind:
      handle_key_bind_add(parse_key_bind(msg.data), false, server);
      break;
    case QuickStartWsCmd::RemoveKeyBind:
      handle_key_bind_remove(parse_key_bind(msg.data));
      break;
    case QuickStartWsCmd::UpdateKeyBind:
      handle_key_bind_update(parse_key_bind(msg.data), server);
      break;
    case QuickStartWsCmd::GetKeyBinds:
      if (auto vp = parse_device_data(msg.data)) handle_gey_key_binds(*vp, server);
      break;
    case QuickStartWsCmd::ClearKeyBind:
      if (auto vp = parse_device_data(msg.data)) clear_device_key_binds(*vp);
      break;
    case QuickStartWsCmd::SetReceiverVpidMap:
      // Answered only when refused: the map is full (a mapping taken is answered by nothing, as
      // the configurator knows it).
      if (set_receiver_vpid_map(parse_receiver_vpid_map(msg.data)) == ReceiverMapChange::Full)
        answer(server, QuickStartWsCmd::SetReceiverVpidMap, ResultCode::CommandFailed);
      break;
    case QuickStartWsCmd::ClearReceiverVpidMap:
      clear_receiver_vpid_map(parse_clear_receiver_vpid_map(msg.data).receiver_vpid);
      break;
    default:
      break;
  }
}

asio::awaitable<void> handle_message(const QuickStartWsMsg& msg, tcp::WsServer& server, const QuickStartOptions& opt) {
  switch (msg.cmd) {
    case QuickStartWsCmd::Get:
      co_await handle_app_get(server, opt);
      break;
    case QuickStartWsCmd::FetchStart:
    case QuickStartWsCmd::Fetch:
    case QuickStartWsCmd::FetchEnd:
    case QuickStartWsCmd::InstalledAppUpdate:
      break;
    case QuickStartWsCmd::SelectAppByNative:
      co_await handle_select_app_by_native(server);
      break;
    default:
      // Awaited: the next message is taken only once this one is answered, so every client reads
      // the answers in the order it sent its requests.
      co_await lib::Runtime::global().run_blocking([&] { handle_file_message(msg, server); });
      break;
  }
}

}  // namespace

asio::awaitable<void> serve_quick_start(tcp::WsServer::FamilyRequests requests, tcp::WsServer& server,
                                        QuickStartOptions options) {
  for (;;) {
    // Held while it is answered, so the asker's connection stays open (a picker, a paced list).
    auto r = co_await requests.next();
    if (!r) co_return;
    // A record that gives a key twice is invalid, sent as an object (whose untyped data kept the
    // last of the two) as much as sent as a JSON text (whose record reader refuses it).
    if (r->event.repeated_key) continue;
    std::optional<QuickStartWsMsg> msg;
    try {
      msg = parse_quick_start_msg(r->event.evt_data);
    } catch (const sjson::Error&) {
      continue;  // not a QuickStart message: skipped
    }
    try {
      co_await handle_message(*msg, server, options);
    } catch (const sjson::Error&) {
      // A request whose data does not read: skipped, nothing answered.
    } catch (const std::exception& e) {
      utils::print_log_throttled(LogLevel::ERROR, LogCategory::QuickStart, "ws-quick-start-failed",
                                 std::string("QuickStart request failed: ") + e.what());
    }
  }
}

void init_ws(tcp::WsServer& server, tcp::WsServer::FamilyRequests requests) {
  lib::Runtime::global().spawn(serve_quick_start(std::move(requests), server), "QuickStart handler");
  utils::print_log(LogLevel::INFO, LogCategory::QuickStart, "Ws Service Started");
}

void init_ws() {
  auto& server = tcp::GLOBAL_WS_CHANNEL();
  init_ws(server, server.serve_family(types::GlobalWsEventType::QuickStart));
}

asio::awaitable<void> handle_app_get(tcp::WsServer& server, QuickStartOptions opt) {
  // Wait for the running (or first) scan, never without a bound.
  const auto deadline = std::chrono::steady_clock::now() + opt.get_wait;
  while (!list_ready() && std::chrono::steady_clock::now() < deadline)
    co_await sleep_for(std::chrono::milliseconds(20));

  // The version current now, kept whole for the stream (a writer's later change makes a new one).
  const auto version = types::INSTALLED_APPS().load();
  const std::vector<Installed>& list = *version;
  const auto n = static_cast<std::uint32_t>(list.size());
  server.send_str(quick_start_text_of(QuickStartWsCmd::Get, QuickStartFetchEvent{QuickStartWsCmd::FetchStart, n, {}}));
  const MervidKeyJsonConf conf =
      co_await lib::Runtime::global().run_blocking([] { return MervidKeyJsonConf::read_from_file(); });
  for (std::uint32_t i = 0; i < n; ++i) {
    if (conf.ignored.count(list[i].name)) continue;
    // Icons make these messages large: keep every reading client well within its queue bounds.
    const auto pace_end = std::chrono::steady_clock::now() + opt.pace_limit;
    while (server.max_backlog_ratio() > opt.pace_ratio && std::chrono::steady_clock::now() < pace_end)
      co_await sleep_for(opt.pace_step);
    server.send_str(
        quick_start_text_of(QuickStartWsCmd::Get, QuickStartFetchEvent{QuickStartWsCmd::Fetch, i, list[i]}));
  }
  server.send_str(quick_start_text_of(QuickStartWsCmd::Get, QuickStartFetchEvent{QuickStartWsCmd::FetchEnd, n, {}}));
}

ResultCode handle_app_remove(const std::string& name, tcp::WsServer& server) {
  // One writer of the list at a time, across the settings write; readers (Get) go on meanwhile and
  // see the change once it is published, before it is answered.
  auto turn = types::INSTALLED_APPS().edit();
  std::vector<Installed>& list = turn.draft();
  auto same = [&](const Installed& a) { return a.name == name; };
  ResultCode code;
  if (std::none_of(list.begin(), list.end(), same)) {
    code = ResultCode::AppNotFound;
  } else {
    run_list_work_hook();
    auto saved = update_quick_start([&](MervidKeyJsonConf& conf) {
      conf.ignored[name] = "";
      conf.custom.erase(std::remove_if(conf.custom.begin(), conf.custom.end(), same), conf.custom.end());
      return true;
    });
    if (saved == UpdateResult::Saved) {
      list.erase(std::remove_if(list.begin(), list.end(), same), list.end());
      turn.publish();
      code = ResultCode::Success;
    } else {
      code = ResultCode::CommandFailed;
    }
  }
  answer(server, QuickStartWsCmd::RemoveApp, code);
  return code;
}

ResultCode handle_app_add(Installed app, bool reply, tcp::WsServer& server) {
  // As handle_app_remove: the icon is read and the settings written inside this writer's turn,
  // never under the lock Get reads through.
  auto turn = types::INSTALLED_APPS().edit();
  std::vector<Installed>& list = turn.draft();
  if (std::any_of(list.begin(), list.end(),
                  [&](const Installed& a) { return a.name == app.name && a.path == app.path; })) {
    if (reply) answer(server, QuickStartWsCmd::AddApp, ResultCode::AppExist);
    return ResultCode::AppExist;
  }
  run_list_work_hook();
  app.icon = get_icon_by_path(app.path);  // the request's icon is never stored
  auto saved = update_quick_start([&](MervidKeyJsonConf& conf) {
    conf.custom.push_back(app);
    conf.ignored.erase(app.name);
    return true;
  });
  if (saved != UpdateResult::Saved) {
    if (reply) answer(server, QuickStartWsCmd::AddApp, ResultCode::CommandFailed);
    return ResultCode::CommandFailed;
  }
  list.insert(list.begin(), std::move(app));
  turn.publish();
  if (reply)
    answer(server, QuickStartWsCmd::AddApp, ResultCode::Success);
  else
    server.send_str(quick_start_text_of(QuickStartWsCmd::InstalledAppUpdate, std::string()));
  return ResultCode::Success;
}

ResultCode handle_key_bind_add(const KeyBindWsMsg& request, bool update, tcp::WsServer& server) {
  const QuickStartWsCmd cmd = update ? QuickStartWsCmd::UpdateKeyBind : QuickStartWsCmd::AddKeyBind;
  ResultCode code = ResultCode::NotExist;
  if (request.vp_id != 0) {
    const std::string key = utils::usage_key_mapper::keycode_2_usage(request.key);
    bool duplicate = false;
    // The check and the store are one change under the store's lock with one save: two requests
    // for one key never both succeed, and a refused save leaves the file as it was.
    auto saved = update_settings([&](GlobalJson& g) {
      auto dev = g.quick_start.keys.find(request.vp_id);
      const bool bound = dev != g.quick_start.keys.end() && dev->second.count(key);
      const bool ai_key = std::any_of(g.ai_key.list.begin(), g.ai_key.list.end(),
                                      [&](const ReVuvConf& e) { return e.key == key && e.vp_id == request.vp_id; });
      duplicate = ai_key || (bound && !update);
      if (!duplicate) {
        g.quick_start.keys[request.vp_id][key] = {request.bind};
        return true;
      }
      // An update of a key an AI-key entry holds drops the quick-start binding and is refused.
      if (!update || !bound) return false;
      dev->second.erase(key);
      return true;
    });
    code = saved == UpdateResult::Failed ? ResultCode::CommandFailed
           : duplicate                   ? ResultCode::KeyDuplicate
                                         : ResultCode::Success;
  }
  answer(server, cmd, code);
  return code;
}

void handle_key_bind_remove(const KeyBindWsMsg& request) {
  if (request.vp_id == 0) return;
  const std::string key = utils::usage_key_mapper::keycode_2_usage(request.key);
  update_quick_start([&](MervidKeyJsonConf& conf) {
    auto dev = conf.keys.find(request.vp_id);
    if (dev == conf.keys.end()) return false;
    dev->second.erase(key);  // an emptied device stays, as an empty map
    return true;
  });
}

ResultCode handle_key_bind_update(const KeyBindWsMsg& request, tcp::WsServer& server) {
  return handle_key_bind_add(request, true, server);
}

void handle_gey_key_binds(std::uint32_t vp_id, tcp::WsServer& server) {
  const MervidKeyJsonConf conf = MervidKeyJsonConf::read_from_file();
  std::vector<KeyBinds> out;
  if (auto dev = conf.keys.find(vp_id); dev != conf.keys.end()) out.push_back(dev->second);
  server.send_str(quick_start_text_of(QuickStartWsCmd::GetKeyBinds, out));
}

bool clear_device_key_binds(std::uint32_t vp_id) {
  return update_quick_start([&](MervidKeyJsonConf& conf) {
           conf.keys.erase(vp_id);
           return true;  // written also when there was nothing to remove
         }) == UpdateResult::Saved;
}

void set_app_list_work_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lk(list_work_hook().m);
  list_work_hook().fn = std::move(hook);
}

void register_quick_start_commands() {
  using commands::Args;
  using commands::CommandResult;
  lib::Runtime* rt = &lib::Runtime::global();
  commands::register_task("get_installed", [rt](Args a) -> asio::awaitable<CommandResult> {
    const bool refresh = a.required<bool>("refresh");
    auto list = co_await rt->run_blocking([&] { return get_installed(refresh); });
    co_return CommandResult::of(list);
  });
  commands::register_task("installed_app_add", [rt](Args a) -> asio::awaitable<CommandResult> {
    auto app = a.required<Installed>("installed");
    auto code = co_await rt->run_blocking([&] { return handle_app_add(app, false, tcp::GLOBAL_WS_CHANNEL()); });
    co_return code == ResultCode::CommandFailed ? CommandResult::error(kSaveFailedText) : CommandResult::null();
  });
  commands::register_task("installed_app_remove", [rt](Args a) -> asio::awaitable<CommandResult> {
    auto name = a.required<std::string>("name");
    auto code = co_await rt->run_blocking([&] { return handle_app_remove(name, tcp::GLOBAL_WS_CHANNEL()); });
    co_return code == ResultCode::CommandFailed ? CommandResult::error(kSaveFailedText) : CommandResult::null();
  });
  commands::register_task("clear_key_bind", [rt](Args a) -> asio::awaitable<CommandResult> {
    const auto vp_id = a.required<std::uint32_t>("vpId");
    const bool saved = co_await rt->run_blocking([&] { return clear_device_key_binds(vp_id); });
    co_return saved ? CommandResult::null() : CommandResult::error(kSaveFailedText);
  });
  commands::register_inline("check_input_permission",
                            [](const Args&) { return CommandResult::of(platform::input_access_available()); });
  auto open_pane = [](platform::SettingsPane pane) {
    if (auto l = platform::launcher())
      l->open_settings(pane);
    else
      utils::print_log(LogLevel::WARNING, LogCategory::Common, "open settings: no launcher is installed");
    return CommandResult::null();
  };
  commands::register_inline("open_input_permission",
                            [open_pane](const Args&) { return open_pane(platform::SettingsPane::Keyboard); });
  commands::register_inline("open_accessibility_settings",
                            [open_pane](const Args&) { return open_pane(platform::SettingsPane::Accessibility); });
}

}  // namespace service::installed
