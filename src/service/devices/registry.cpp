#include "service/devices/registry.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "build_config.h"
#include "utils/log.h"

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
  std::condition_variable cv;  // wakes a wait between two attempts to open a stream
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<platform::HidEventStream> stream;  // woken to stop
  std::chrono::milliseconds retry{std::chrono::seconds(5)};
};
Watch& watch_state() {
  static auto* w = new Watch;
  return *w;
}

std::uint32_t vp_id_of(std::uint16_t vid, std::uint16_t pid) { return static_cast<std::uint32_t>(vid) << 16 | pid; }

// The vendor and product ids each listed entry id had when the list last took it in, by the id's
// text. A rescan after lost events compares the node now at that number with it: hidraw hands a
// freed number to the next node, which may be another device. Guarded by CONNECTED_DEVICES()'s
// write lock (touched only inside its write()).
std::map<std::string, std::uint32_t>& seen_nodes() {
  static auto* seen = new std::map<std::string, std::uint32_t>;
  return *seen;
}
void note_nodes(const std::vector<platform::HidInterfaceInfo>& interfaces, const VendorIds& ids) {
  for (const auto& i : interfaces)
    if (is_maker_vendor(i.vendor_id, ids))
      seen_nodes()[std::to_string(i.entry_id)] = vp_id_of(i.vendor_id, i.product_id);
}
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
  types::CONNECTED_DEVICES().write([&](auto& list) {
    merge_interfaces(list, *interfaces, ids);
    note_nodes(*interfaces, ids);
  });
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
    seen_nodes().erase(std::to_string(event.entry_id));
    if (auto r = remove_interface(list, event.entry_id))
      types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_removed(r->vp_id));
  });
}

void rescan_after_lost_events() {
  auto backend = platform::hid_backend();
  if (!backend) return;
  auto interfaces = backend->enumerate();
  if (!interfaces) return;  // no answer now is no removal
  const VendorIds ids = maker_vendor_ids();
  std::vector<std::string> present;  // the maker's nodes attached now, each once
  types::CONNECTED_DEVICES().write([&](auto& list) {
    std::map<std::string, const platform::HidInterfaceInfo*> now;
    for (const auto& i : *interfaces) {
      if (!is_maker_vendor(i.vendor_id, ids)) continue;
      std::string id_text = std::to_string(i.entry_id);
      if (now.emplace(id_text, &i).second) present.push_back(std::move(id_text));
    }
    // An id whose node is gone, or is now a node with another name, vendor or product, is removed
    // as a removal event would (and a changed one arrives again below). As a removal event does,
    // each is published while the list stays locked.
    auto& seen = seen_nodes();
    for (auto r = list.begin(); r != list.end();) {
      const bool had_ids = !r->id.empty();
      std::erase_if(r->id, [&](const std::string& id_text) {
        auto it = now.find(id_text);
        auto noted = seen.find(id_text);
        const bool same =
            it != now.end() && it->second->product_name == r->device_name &&
            (noted == seen.end() || noted->second == vp_id_of(it->second->vendor_id, it->second->product_id));
        if (same) return false;
        seen.erase(id_text);
        types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_removed(r->vp_id));
        return true;
      });
      r = had_ids && r->id.empty() ? list.erase(r) : std::next(r);
    }
    merge_interfaces(list, *interfaces, ids);
    note_nodes(*interfaces, ids);
  });
  // Every present node, new or known: a known one may have left and come back at its old number
  // while the events were lost, and its readers saw it close.
  for (auto& id_text : present) types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::device_added(id_text));
}

namespace {
// A fresh stream from `backend`, installed where a stop wakes it; tries again after the retry wait
// while none can be made. Null once stopped.
std::shared_ptr<platform::HidEventStream> reopen(platform::HidBackend& backend, const std::atomic<bool>& stop) {
  auto& w = watch_state();
  bool told = false;
  for (;;) {
    std::shared_ptr<platform::HidEventStream> stream = backend.watch();
    std::unique_lock lk(w.m);
    if (stop.load()) return nullptr;
    if (stream) {
      w.stream = stream;
      return stream;
    }
    if (!std::exchange(told, true))
      utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                       "Cannot watch device arrivals and removals again; trying again");
    w.cv.wait_for(lk, w.retry, [&] { return stop.load(); });
  }
}

void run_watcher(std::shared_ptr<platform::HidBackend> backend, std::shared_ptr<platform::HidEventStream> stream,
                 std::shared_ptr<std::atomic<bool>> stop) {
  using Status = platform::HidEventStream::Status;
  while (!stop->load()) {
    auto [status, event] = stream->next(kIdleWait);
    if (status == Status::Ended) return;
    if (status == Status::Event) handle_hid_event(event);
    if (status != Status::Lost) continue;
    utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                     "Device arrivals and removals were lost (the system's event buffer overflowed); "
                     "watching again and rescanning the devices");
    stream.reset();
    stream = reopen(*backend, *stop);
    if (!stream) return;
    rescan_after_lost_events();  // after the fresh stream is open, so nothing falls in between
  }
}
}  // namespace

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
  w.thread = std::thread(run_watcher, backend, stream, stop);
  return true;
}

void clear_for_tests() {
  types::CONNECTED_DEVICES().write([](auto& list) {
    list.clear();
    seen_nodes().clear();
  });
}

void set_watch_retry_for_tests(std::chrono::milliseconds wait) {
  auto& w = watch_state();
  std::lock_guard lk(w.m);
  w.retry = wait;
}

void stop_watch_for_tests() {
  std::thread t;
  {
    auto& w = watch_state();
    std::lock_guard lk(w.m);
    if (w.stop) w.stop->store(true);
    if (w.stream) w.stream->wake();
    w.cv.notify_all();
    t = std::move(w.thread);
    w.stop.reset();
    w.stream.reset();
  }
  if (t.joinable()) t.join();
}

}  // namespace utils::orvantis_device
