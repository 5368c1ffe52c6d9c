#include "service/devices/device_listener.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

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

// What a reader knows of its node's report descriptor. Every reader of a node receives the reports
// of all its collections, and only the descriptor tells them apart: until it reads, the reader acts
// on no report (taking them all, a receiver's volume key would press mouse buttons and its pointer
// a hot key). A read that fails (the node was just replaced, a moment's I/O error) is tried again at
// the reader's next report or idle poll; a descriptor that reads but makes no sense, which the
// kernel would have refused, is not read again.
class NodeDescriptor {
 public:
  struct Known {
    HidDescriptorInfo descriptor;
    ReportFilter filter;  // the reports this reader acts on
  };

  NodeDescriptor(platform::HidBackend& backend, platform::HidInterfaceInfo info, bool keyboard)
      : backend_(backend), info_(std::move(info)), keyboard_(keyboard) {}

  // Null while the descriptor is unknown.
  const Known* get() {
    if (known_ || malformed_) return known_ ? &*known_ : nullptr;
    auto bytes = backend_.report_descriptor(info_);
    if (!bytes) {
      if (!std::exchange(unread_told_, true))
        utils::print_log(LogLevel::WARNING, LogCategory::Common,
                         "Cannot read the report descriptor of " + info_.path +
                             ": its reports are left unread until it can be read");
      return nullptr;
    }
    auto descriptor = parse_report_descriptor(*bytes);
    if (!descriptor) {
      malformed_ = true;
      utils::print_log(LogLevel::WARNING, LogCategory::Common,
                       "The report descriptor of " + info_.path + " makes no sense: its reports are left unread");
      return nullptr;
    }
    if (unread_told_)
      utils::print_log(LogLevel::INFO, LogCategory::Common, "Read the report descriptor of " + info_.path);
    ReportFilter filter = keyboard_ ? ReportFilter::for_keys(*descriptor)
                                    : ReportFilter::for_collection(*descriptor, kMouseUsagePage, kMouseUsage);
    known_.emplace(Known{std::move(*descriptor), filter});
    return &*known_;
  }

 private:
  platform::HidBackend& backend_;
  const platform::HidInterfaceInfo info_;
  const bool keyboard_;
  std::optional<Known> known_;
  bool malformed_ = false;
  bool unread_told_ = false;
};

void read_keyboard(platform::HidReader& dev, Reader& r, NodeDescriptor& node) {
  std::array<std::uint8_t, kKeyboardReportBytes> buf{};
  while (!r.stop.load()) {
    auto res = dev.read(buf, kReadPoll);
    if (res.status == platform::HidReader::Status::Closed) {
      r.state = ReaderState::Closed;
      return;
    }
    const auto* known = node.get();
    if (res.status != platform::HidReader::Status::Report || !known) continue;
    const std::span<const std::uint8_t> report(buf.data(), res.length);
    if (!known->filter.accepts(report)) continue;
    if (auto code = keyboard_key_code(report))
      types::GLOBAL_EVT_CHANNEL().send(types::GlobalInsideEvent::hid_key(r.vp_id, *code));
  }
}

void read_mouse(platform::HidReader& dev, Reader& r, NodeDescriptor& node) {
  std::array<std::uint8_t, kMouseReportBytes> buf{};
  MouseReportState state;
  while (!r.stop.load()) {
    auto res = dev.read(buf, kReadPoll);
    if (res.status == platform::HidReader::Status::Closed) {
      r.state = ReaderState::Closed;
      return;
    }
    const auto* known = node.get();
    if (res.status != platform::HidReader::Status::Report || !known) continue;
    const std::span<const std::uint8_t> report(buf.data(), res.length);
    if (!known->filter.accepts(report)) continue;
    // Where the descriptor lays the report out; by its length only where it lays out no mouse
    // field at all.
    const bool numbered = known->descriptor.numbered;
    const auto layout = known->descriptor.mouse_layouts.find(numbered ? report[0] : 0);
    const bool laid_out = layout != known->descriptor.mouse_layouts.end() && (numbered || !layout->second.empty());
    std::vector<std::string_view> names;
    if (laid_out)
      names = laid_out_mouse_report_keys(state, report, layout->second, numbered);
    else if (!numbered)
      names = mouse_report_keys(state, report);
    for (auto name : names) emit_mouse_key(r.vp_id, std::string(name));
  }
}

void stop_and_join(std::vector<std::shared_ptr<Reader>>& gone) {
  for (auto& r : gone) r->stop = true;
  for (auto& r : gone) {
    if (r->thread.joinable()) r->thread.join();
    if (r->state == ReaderState::Running) r->state = ReaderState::Stopped;
  }
}

// The nodes whose reader could not open them that a search opens again: the node just announced
// (an arrival, or the rescan after lost events), or every one when the announcements were missed.
// A plain search leaves them: an open that failed for want of permission would fail again.
struct OpenAgain {
  bool every = false;
  std::optional<std::uint64_t> node;
  bool covers(std::uint64_t entry_id) const { return every || node == entry_id; }
};

// The node a DeviceAdded announces (its entry id's decimal text).
std::optional<std::uint64_t> announced_node(const types::GlobalInsideEvent& e) {
  const auto* text = std::get_if<std::string>(&e.payload);
  if (!text) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return id;
}

void find(ReaderKind kind, OpenAgain open_again = {}) {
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
      if (slot && slot->state == ReaderState::Running) continue;
      if (slot && slot->state == ReaderState::OpenFailed && !open_again.covers(i.entry_id)) continue;
      if (slot) replaced.push_back(slot);  // it ended, or never opened its interface: start afresh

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
        NodeDescriptor node(*backend, info, keyboard);
        if (keyboard)
          read_keyboard(*dev, *r, node);
        else
          read_mouse(*dev, *r, node);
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
        find(kind, OpenAgain{true, std::nullopt});
        continue;
      }
      if (got.status != lib::RecvStatus::Value || !*got.value) continue;
      switch ((*got.value)->kind) {
        case types::GlobalInsideEvtType::DeviceAdded:
          find(kind, OpenAgain{false, announced_node(**got.value)});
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
