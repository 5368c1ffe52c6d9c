#include "service/devices/key_press.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "service/devices/registry.h"
#include "service/installed/apps.h"
#include "service/installed/receiver_map.h"
#include "service/installed/settings.h"

namespace service::installed {

namespace {
// The watcher sleeps until a key event comes or it is stopped (which wakes it); the timeout is only
// a safety net, long enough to cost nothing when idle.
constexpr auto kIdleWait = std::chrono::seconds(30);

struct Watcher {
  std::mutex m;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<lib::BroadcastReceiver<types::SharedInsideEvent>> rx;  // woken to stop
};
Watcher& watcher() {
  static auto* w = new Watcher;  // the thread runs until exit: never destroyed
  return *w;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}
}  // namespace

std::optional<std::pair<std::uint32_t, std::string>> split_device_key(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos || comma == 0) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text.substr(0, comma)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  std::string_view rest = text.substr(comma + 1);
  rest = rest.substr(0, rest.find(','));
  return std::pair{static_cast<std::uint32_t>(v), std::string(rest)};
}

std::string hook_key_text(const types::HookKeyPayload& key) {
  // The hook names a key it has no name for "Unknown" (or leaves it empty) and gives its code.
  if (key.key.empty() || key.key == "Unknown") return "UNKNOWN(" + std::to_string(key.raw_code) + ")";
  return upper(key.key);
}

std::pair<bool, std::uint32_t> resolve_mouse_vpid(std::uint32_t vp_id, const std::string& key) {
  // The published settings, never the file: a press waits on no save and no disk.
  const auto settings = published_settings();
  std::optional<std::pair<bool, std::uint32_t>> mapped;
  // A mapped receiver is looked up while the map is read-locked, so a change of the mapping waits.
  with_mapped_device(vp_id, [&](std::optional<std::uint32_t> device) {
    if (device) mapped = std::pair{holds_key(settings->quick_start, key, *device), *device};
  });
  if (mapped) return *mapped;
  return {holds_key(settings->quick_start, key, vp_id), vp_id};
}

void invoke_kb_bind_key(std::uint32_t vp_id, std::string key) {
  const auto settings = published_settings();  // as resolve_mouse_vpid: never the file
  const MervidKeyJsonConf& conf = settings->quick_start;
  auto dev = conf.keys.find(vp_id);
  if (dev == conf.keys.end()) return;
  auto binds = dev->second.find(key);
  if (binds == dev->second.end() || binds->second.empty()) return;
  const MervidKeyBind first = binds->second.front();
  (void)handle_key_bind_opt(first);
}

void handle_key_event(const types::GlobalInsideEvent& event) {
  using types::GlobalInsideEvtType;
  switch (event.kind) {
    case GlobalInsideEvtType::HidMouseKey: {
      auto* text = std::get_if<std::string>(&event.payload);
      if (!text) return;
      auto parts = split_device_key(*text);
      if (!parts) return;
      auto [bound, vp_id] = resolve_mouse_vpid(parts->first, parts->second);
      if (bound) invoke_kb_bind_key(vp_id, parts->second);
      return;
    }
    case GlobalInsideEvtType::HidKey: {
      auto* text = std::get_if<std::string>(&event.payload);
      if (!text) return;
      auto parts = split_device_key(*text);
      if (!parts) return;
      invoke_kb_bind_key(parts->first, lower(parts->second));
      return;
    }
    case GlobalInsideEvtType::HookKey: {
      auto* key = std::get_if<types::HookKeyPayload>(&event.payload);
      if (!key || key->released) return;
      const std::string text = hook_key_text(*key);
      // One binding per device model: two records with the same vp_id run it once.
      std::set<std::uint32_t> done;
      for (const auto& d : utils::orvantis_device::get_connected_km_list()) {
        if (d.device_name.find("Controller") != std::string::npos) continue;
        if (!done.insert(d.vp_id).second) continue;
        invoke_kb_bind_key(d.vp_id, text);
      }
      return;
    }
    default:
      return;
  }
}

void watch_on_key_press(lib::BroadcastReceiver<types::SharedInsideEvent> rx) {
  auto& w = watcher();
  std::lock_guard lk(w.m);
  if (w.thread.joinable()) return;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  w.stop = stop;
  auto shared_rx = std::make_shared<lib::BroadcastReceiver<types::SharedInsideEvent>>(std::move(rx));
  w.rx = shared_rx;
  w.thread = std::thread([shared_rx, stop] {
    while (!stop->load()) {
      auto got = shared_rx->recv_for(kIdleWait, *stop);
      if (got.status == lib::RecvStatus::Closed) return;
      if (got.status != lib::RecvStatus::Value || !*got.value) continue;  // fell behind: go on
      handle_key_event(**got.value);
    }
  });
}

void stop_key_press_watcher_for_tests() {
  auto& w = watcher();
  std::thread t;
  {
    std::lock_guard lk(w.m);
    if (w.stop) w.stop->store(true);
    if (w.rx) w.rx->wake_waiting_threads();
    t = std::move(w.thread);
    w.stop.reset();
    w.rx.reset();
  }
  if (t.joinable()) t.join();
}

}  // namespace service::installed
