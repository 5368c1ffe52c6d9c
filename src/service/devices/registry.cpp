#include "service/devices/registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "build_config.h"

namespace utils::orvantis_device {

namespace {
// The watcher sleeps until the system reports a change or it is stopped (which wakes the stream);
// the timeout is only a safety net, long enough to cost nothing when idle.
constexpr auto kIdleWait = std::chrono::seconds(30);

std::mutex g_ids_mutex;
VendorIds g_ids{static_cast<std::uint16_t>(APP_MAKER_VENDOR_ID_1), static_cast<std::uint16_t>(APP_MAKER_VENDOR_ID_2)};

// The watcher thread lives as long as the process: its holder is never destroyed, so no joinable
// thread is left to a static destructor at exit.
struct Watch {
  std::mutex m;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<platform::HidEventStream> stream;  // woken to stop
};
Watch& watch_state() {
  static auto* w = new Watch;
  return *w;
}

std::uint32_t vp_id_of(std::uint16_t vid, std::uint16_t pid) { return static_cast<std::uint32_t>(vid) << 16 | pid; }
}  // namespace

VendorIds maker_vendor_ids() {
  std::lock_guard lk(g_ids_mutex);
  return g_ids;
}

void set_maker_vendor_ids(VendorIds ids) {
  std::lock_guard lk(g_ids_mutex);
  g_ids = ids;
}

bool is_maker_vendor(std::uint16_t vendor_id, const VendorIds& ids) {
  return vendor_id != 0 && (vendor_id == ids[0] || vendor_id == ids[1]);
}

void merge_interfaces(std::vector<types::OrvantisDeviceInfo>& list,
                      const std::vector<platform::HidInterfaceInfo>& interfaces, const VendorIds& vendor_ids) {
  for (const auto& i : interfaces) {
    if (!is_maker_vendor(i.vendor_id, vendor_ids)) continue;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.device_name == i.product_name; });
    if (it == list.end()) {
      types::OrvantisDeviceInfo r;
      r.vid = i.vendor_id;
      r.pid = i.product_id;
      r.vp_id = vp_id_of(i.vendor_id, i.product_id);
      r.device_name = i.product_name;
      list.push_back(std::move(r));
      it = std::prev(list.end());
    }
    const std::string id_text = std::to_string(i.entry_id);
    if (std::find(it->id.begin(), it->id.end(), id_text) == it->id.end()) it->add_id(i.entry_id);
    if (i.usage_page == 0x0C && i.usage == 1) it->support_50_key = true;
    if (i.usage_page == 0x01 && i.usage == 2) it->support_mouse_key = true;
  }
}

std::optional<Removal> remove_interface(std::vector<types::OrvantisDeviceInfo>& list, std::uint64_t entry_id) {
  const std::string id_text = std::to_string(entry_id);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (std::find(it->id.begin(), it->id.end(), id_text) == it->id.end()) continue;
    std::erase(it->id, id_text);
    Removal r{it->vp_id, it->id.empty()};
    if (r.record_removed) list.erase(it);
    return r;
  }
  return std::nullopt;
}

void scan_device() {
  auto backend = platform::hid_backend();
  if (!backend) return;
  auto interfaces = backend->enumerate();
  if (!interfaces) return;
  const VendorIds ids = maker_vendor_ids();
  types::CONNECTED_DEVICES().write([&](auto& list) { merge_interfaces(list, *interfaces, ids); });
}

std::vector<types::OrvantisDeviceInfo> get_connected_km_list() { return types::CONNECTED_DEVICES().snapshot(); }

void handle_hid_event(const platform::HidEvent& event) {
  if (event.kind == platform::HidEvent::Kind::Arrived) {
    scan_device();
    types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_added(std::to_string(event.entry_id)));
    return;
  }
  // The list stays locked until the removal is published, so a reader of the list never sees the
  // record gone before the event that says so is on the channel.
  types::CONNECTED_DEVICES().write([&](auto& list) {
    if (auto r = remove_interface(list, event.entry_id))
      types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_removed(r->vp_id));
  });
}

bool watch_device_event() {
  auto& w = watch_state();
  std::lock_guard lk(w.m);
  if (w.thread.joinable()) return true;
  auto backend = platform::hid_backend();
  if (!backend) return false;
  std::shared_ptr<platform::HidEventStream> stream = backend->watch();
  if (!stream) return false;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  w.stop = stop;
  w.stream = stream;
  w.thread = std::thread([stream, stop] {
    while (!stop->load()) {
      auto [status, event] = stream->next(kIdleWait);
      if (status == platform::HidEventStream::Status::Ended) return;
      if (status == platform::HidEventStream::Status::Event) handle_hid_event(event);
    }
  });
  return true;
}

void stop_watch_for_tests() {
  std::thread t;
  {
    auto& w = watch_state();
    std::lock_guard lk(w.m);
    if (w.stop) w.stop->store(true);
    if (w.stream) w.stream->wake();
    t = std::move(w.thread);
    w.stop.reset();
    w.stream.reset();
  }
  if (t.joinable()) t.join();
}

}  // namespace utils::orvantis_device
