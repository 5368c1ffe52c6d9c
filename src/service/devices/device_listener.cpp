#include "service/devices/device_listener.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "lib/test_hook.h"
#include "service/devices/hid_reports.h"
#include "service/devices/registry.h"
#include "service/devices/report_descriptor.h"
#include "types/inside_event.h"
#include "utils/log.h"

namespace service::device_listener {

namespace {
using utils::LogCategory;
using utils::LogLevel;

constexpr auto kReadPoll = std::chrono::milliseconds(100);
// The listeners sleep until an event comes or they are stopped (which wakes them); the timeout is
// only a safety net, long enough to cost nothing when idle.
constexpr auto kListenWait = std::chrono::seconds(30);

struct Reader {
  std::uint64_t entry_id = 0;
  std::uint32_t vp_id = 0;
  std::string device;  // the record's device_name
  std::string path;
  std::atomic<bool> stop{false};
  std::atomic<ReaderState> state{ReaderState::Running};
  std::thread thread;
};

// Readers by interface entry id. The holders are never destroyed: threads of the process's own
// readers run until exit.
struct ReaderMap {
  std::mutex m;
  std::map<std::uint64_t, std::shared_ptr<Reader>> readers;
};
ReaderMap& map_of(ReaderKind kind) {
  static auto* keyboards = new ReaderMap;
  static auto* mice = new ReaderMap;
  return kind == ReaderKind::Keyboard ? *keyboards : *mice;
}

struct Listener {
  std::mutex m;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<lib::BroadcastReceiver<types::SharedInsideEvent>> rx;  // woken to stop
};
Listener& listener_of(ReaderKind kind) {
  static auto* keyboards = new Listener;
  static auto* mice = new Listener;
  return kind == ReaderKind::Keyboard ? *keyboards : *mice;
}

lib::TestHook<std::uint32_t, std::string> g_before_mouse_key;

std::string hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
  return buf;
}

// Which reports of its node a reader acts on: every reader of a node receives the reports of all
// its collections. The mouse reader takes its mouse collection's; the keyboard reader takes every
// other report, so a node's hot keys, system control, wireless radio and vendor pages stay bindable
// while the pointer's reports are left to the mouse reader. A descriptor that cannot be read or
// makes no sense leaves every report to both, as a node with one collection has.
ReportFilter filter_for(platform::HidBackend& backend, const platform::HidInterfaceInfo& info, bool keyboard) {
  auto bytes = backend.report_descriptor(info);
  std::optional<HidDescriptorInfo> descriptor;
  if (bytes) descriptor = parse_report_descriptor(*bytes);
  if (!descriptor) {
    utils::print_log(LogLevel::WARNING, LogCategory::Common,
                     "Cannot read the report descriptor of " + info.path + ": reading every report of it");
    return ReportFilter::all();
  }
  if (keyboard) return ReportFilter::excluding_collection(*descriptor, kMouseUsagePage, kMouseUsage);
  return ReportFilter::for_collection(*descriptor, kMouseUsagePage, kMouseUsage);
}

void read_keyboard(platform::HidReader& dev, Reader& r, const ReportFilter& filter) {
  std::array<std::uint8_t, kKeyboardReportBytes> buf{};
  while (!r.stop.load()) {
    auto res = dev.read(buf, kReadPoll);
    if (res.status == platform::HidReader::Status::Closed) {
      r.state = ReaderState::Closed;
      return;
    }
    if (res.status != platform::HidReader::Status::Report) continue;
    const std::span<const std::uint8_t> report(buf.data(), res.length);
    if (!filter.accepts(report)) continue;
    if (auto code = keyboard_key_code(report))
      types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::hid_key(r.vp_id, *code));
  }
}

void read_mouse(platform::HidReader& dev, Reader& r, const ReportFilter& filter) {
  std::array<std::uint8_t, kMouseReportBytes> buf{};
  MouseReportState state;
  while (!r.stop.load()) {
    auto res = dev.read(buf, kReadPoll);
    if (res.status == platform::HidReader::Status::Closed) {
      r.state = ReaderState::Closed;
      return;
    }
    if (res.status != platform::HidReader::Status::Report) continue;
    const std::span<const std::uint8_t> report(buf.data(), res.length);
    if (!filter.accepts(report)) continue;
    for (auto name : mouse_report_keys(state, report)) emit_mouse_key(r.vp_id, std::string(name));
  }
}

void stop_and_join(std::vector<std::shared_ptr<Reader>>& gone) {
  for (auto& r : gone) r->stop = true;
  for (auto& r : gone) {
    if (r->thread.joinable()) r->thread.join();
    if (r->state == ReaderState::Running) r->state = ReaderState::Stopped;
  }
}

void find(ReaderKind kind) {
  const bool keyboard = kind == ReaderKind::Keyboard;
  const std::uint16_t page = keyboard ? 0x0C : kMouseUsagePage;
  const std::uint16_t usage = keyboard ? 1 : kMouseUsage;

  auto list = utils::orvantis_device::get_connected_km_list();
  std::erase_if(list, [&](const auto& d) { return keyboard ? !d.support_50_key : !d.support_mouse_key; });
  if (list.empty()) return;
  auto backend = platform::hid_backend();
  if (!backend) return;
  auto interfaces = backend->enumerate();  // never under the map's lock
  if (!interfaces) return;

  auto& map = map_of(kind);
  std::vector<std::shared_ptr<Reader>> replaced;
  // Written once the map's lock is let go: the blocker's press path asks the map, and a log write can
  // wait on the disk.
  std::vector<std::string> started;
  for (const auto& d : list) {
    for (const auto& i : *interfaces) {
      if (i.vendor_id != d.vid || i.product_id != d.pid || i.usage_page != page || i.usage != usage) continue;
      const std::string id_text = std::to_string(i.entry_id);
      if (std::find(d.id.begin(), d.id.end(), id_text) == d.id.end()) continue;

      std::lock_guard lk(map.m);
      auto& slot = map.readers[i.entry_id];
      if (slot && (slot->state == ReaderState::Running || slot->state == ReaderState::OpenFailed)) continue;
      if (slot) replaced.push_back(slot);  // it ended when its interface closed: start afresh

      started.push_back(std::string(keyboard ? "Listen To Device name: " : "Listen To Mouse name: ") + i.product_name +
                        ", pid: " + hex4(i.product_id) + ", vid: " + hex4(i.vendor_id));
      auto r = std::make_shared<Reader>();
      r->entry_id = i.entry_id;
      r->vp_id = d.vp_id;
      r->device = d.device_name;
      r->path = i.path;
      r->thread = std::thread([backend, info = i, r, keyboard] {
        auto dev = backend->open(info);
        if (!dev) {
          // Usually permissions: hidraw nodes are root's unless the udev rule gives them to the user.
          utils::print_log(
              LogLevel::WARNING, LogCategory::Common,
              "Cannot read " + info.product_name + " at " + info.path + " (is the udev rule of `make run` installed?)");
          r->state = ReaderState::OpenFailed;
          return;
        }
        const ReportFilter filter = filter_for(*backend, info, keyboard);
        if (keyboard)
          read_keyboard(*dev, *r, filter);
        else
          read_mouse(*dev, *r, filter);
      });
      slot = std::move(r);
    }
  }
  for (const auto& line : started) utils::print_log(LogLevel::INFO, LogCategory::Common, line);
  stop_and_join(replaced);
}

// Stops the readers of interfaces the registry no longer lists for the device they were started
// for: an entry id that now belongs to another device (hidraw hands a freed number to the next
// node) is another device's interface, even when the reader never opened it.
void reconcile(ReaderKind kind) {
  using Key = std::tuple<std::string, std::uint32_t, std::string>;  // device name, vp_id, entry id
  std::set<Key> attached;
  for (const auto& d : utils::orvantis_device::get_connected_km_list())
    for (const auto& id : d.id) attached.emplace(d.device_name, d.vp_id, id);
  auto& map = map_of(kind);
  std::vector<std::shared_ptr<Reader>> gone;
  {
    std::lock_guard lk(map.m);
    for (auto it = map.readers.begin(); it != map.readers.end();) {
      if (attached.count(Key{it->second->device, it->second->vp_id, std::to_string(it->first)})) {
        ++it;
        continue;
      }
      gone.push_back(it->second);
      it = map.readers.erase(it);
    }
  }
  stop_and_join(gone);
}

void listen(ReaderKind kind) {
  auto& l = listener_of(kind);
  std::lock_guard lk(l.m);
  if (l.thread.joinable()) return;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  l.stop = stop;
  auto rx = std::make_shared<lib::BroadcastReceiver<types::SharedInsideEvent>>(types::GLOBAL_EVT_CHANNEL().subscribe());
  l.rx = rx;
  l.thread = std::thread([kind, stop, rx] {
    while (!stop->load()) {
      auto got = rx->recv_for(kListenWait, *stop);
      if (got.status == lib::RecvStatus::Closed) return;
      if (got.status == lib::RecvStatus::Lagged) {
        // Arrivals and removals may be among the events skipped: look again, as both would.
        reconcile(kind);
        find(kind);
        continue;
      }
      if (got.status != lib::RecvStatus::Value || !*got.value) continue;
      switch ((*got.value)->kind) {
        case types::GlobalInsideEvtType::DeviceAdded:
          find(kind);
          break;
        case types::GlobalInsideEvtType::DeviceRemoved:
          reconcile(kind);
          break;
        default:
          break;
      }
    }
  });
}
}  // namespace

void find_device() { find(ReaderKind::Keyboard); }
void find_mouse_device() { find(ReaderKind::Mouse); }
void listen_device_event() { listen(ReaderKind::Keyboard); }
void listen_mouse_device_event() { listen(ReaderKind::Mouse); }

void set_before_mouse_key(std::function<void(std::uint32_t, const std::string&)> hook) {
  g_before_mouse_key.set(std::move(hook));
}

void emit_mouse_key(std::uint32_t vp_id, const std::string& name) {
  g_before_mouse_key(vp_id, name);
  types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::hid_mouse_key(vp_id, name));
}

void emit_mouse_side_key(std::uint32_t vp_id, bool flag) { emit_mouse_key(vp_id, flag ? "MOUSE_5" : "MOUSE_4"); }

std::vector<ReaderInfo> readers(ReaderKind kind) {
  auto& map = map_of(kind);
  std::lock_guard lk(map.m);
  std::vector<ReaderInfo> out;
  for (const auto& [id, r] : map.readers) out.push_back({id, r->vp_id, r->path, r->state.load()});
  return out;
}

bool mouse_reader_running() {
  auto& map = map_of(ReaderKind::Mouse);
  std::lock_guard lk(map.m);
  for (const auto& [id, r] : map.readers)
    if (r->state == ReaderState::Running) return true;
  return false;
}

void stop_all_for_tests() {
  for (auto kind : {ReaderKind::Keyboard, ReaderKind::Mouse}) {
    auto& l = listener_of(kind);
    std::thread t;
    {
      std::lock_guard lk(l.m);
      if (l.stop) l.stop->store(true);
      if (l.rx) l.rx->wake_waiting_threads();
      t = std::move(l.thread);
      l.stop.reset();
      l.rx.reset();
    }
    if (t.joinable()) t.join();
    auto& map = map_of(kind);
    std::vector<std::shared_ptr<Reader>> all;
    {
      std::lock_guard lk(map.m);
      for (auto& [id, r] : map.readers) all.push_back(r);
      map.readers.clear();
    }
    stop_and_join(all);
  }
}

}  // namespace service::device_listener
