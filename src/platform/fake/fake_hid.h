#pragma once
// A scripted HID backend that behaves as hidraw, hidapi and the udev monitor do at their worst. The
// test sets the attached interfaces, plugs and unplugs them (which queues arrival and removal
// events), and sends input reports per node path.
//
// What it models:
// - A node with several top-level collections is several interfaces with the same path and entry
//   id; it arrives and leaves with one event, as one hidraw node does. Its report descriptor is set
//   per path. A node whose descriptor is set is listed as hidapi lists it: once per collection that
//   carries a usage, nested collections included, each entry with the name, ids and path of the node
//   as attached; a node without one is listed as attached, and its descriptor has one top-level
//   collection per usage attached, each with one Input item on its own page, without report ids.
//   Reading a node's descriptor can be made to fail (fail_report_descriptor), as it does while the
//   node is being replaced.
// - Every open reader of a node receives its own copy of every report sent to the node after it
//   opened, whichever collection the report belongs to; a report sent while no reader is open is
//   lost. Each reader keeps at most 63 unread reports (hidraw's ring of 64); newer ones are dropped
//   for it. Readers wake as soon as a report comes or their node is unplugged; once unplugged, a
//   read answers Closed at once, so a report still unread then is never read (hidapi's read fails
//   on the hang-up before it looks at the queue).
// - Each open event stream gets the arrivals and removals that happen while it is open; those that
//   happen while none is open are lost, as a monitor socket sees only what comes after it opened.
// - The monitor's overflow: overflow() drops the events queued on every open stream and makes each
//   of them answer Lost once; the streams go on working afterwards.
// - An enumeration can be held (hold_next_enumeration) to keep its caller busy while a test
//   publishes behind its back; the opening of a stream likewise (hold_next_watch), to plug or unplug
//   while the watcher has no stream.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/hid.h"

namespace platform::fake {

class FakeHid : public HidBackend, public std::enable_shared_from_this<FakeHid> {
 public:
  // Unread reports an open reader keeps; newer ones are dropped for it.
  static constexpr std::size_t kReaderQueue = 63;

  // --- scripting ------------------------------------------------------------------------------------
  // Attaches interfaces without events (what is already plugged in at start).
  void attach(std::vector<HidInterfaceInfo> infos) {
    std::lock_guard lk(m_);
    for (auto& i : infos) attached_.push_back(std::move(i));
  }
  // Attaches interfaces and queues one arrival per node (per distinct entry id), as the system does.
  void plug(std::vector<HidInterfaceInfo> infos) {
    std::lock_guard lk(m_);
    std::set<std::uint64_t> queued;
    for (auto& i : infos) {
      if (queued.insert(i.entry_id).second) emit({HidEvent::Kind::Arrived, i.entry_id});
      attached_.push_back(std::move(i));
    }
    cv_.notify_all();
  }
  // Detaches every interface with one of these entry ids, queues one removal per id and hangs up
  // the readers of those nodes.
  void unplug(const std::vector<std::uint64_t>& entry_ids, bool with_events = true) {
    std::lock_guard lk(m_);
    for (auto id : entry_ids) {
      std::set<std::string> paths;
      std::erase_if(attached_, [&](const HidInterfaceInfo& i) {
        if (i.entry_id != id) return false;
        paths.insert(i.path);
        return true;
      });
      for (auto& q : queues_)
        if (paths.count(q->path)) q->closed = true;
      if (with_events) emit({HidEvent::Kind::Removed, id});
    }
    cv_.notify_all();
  }
  // Unplugs as unplug() does, without events (their removal happened while events were lost).
  void unplug_silently(const std::vector<std::uint64_t>& entry_ids) { unplug(entry_ids, false); }
  // Sends one input report of the node at `path`: every reader open on it with room gets a copy.
  void push_report(const std::string& path, std::vector<std::uint8_t> report) {
    std::lock_guard lk(m_);
    for (auto& q : queues_)
      if (q->path == path && q->reports.size() < kReaderQueue) q->reports.push_back(report);
    cv_.notify_all();
  }
  void set_report_descriptor(const std::string& path, std::vector<std::uint8_t> bytes) {
    std::lock_guard lk(m_);
    descriptors_[path] = std::move(bytes);
  }
  // Reading the descriptor of the node at `path` fails (or reads again).
  void fail_report_descriptor(const std::string& path, bool f = true) {
    std::lock_guard lk(m_);
    if (f)
      fail_descriptor_.insert(path);
    else
      fail_descriptor_.erase(path);
  }
  // The monitor's socket overflowed: the events queued on every open stream are lost and each of
  // them answers Lost once.
  void overflow() {
    std::lock_guard lk(m_);
    for (auto* s : streams_) {
      s->events.clear();
      s->lost = true;
    }
    cv_.notify_all();
  }
  // Enumeration fails / the event stream cannot be made / open fails for a path.
  void fail_enumeration(bool f) {
    std::lock_guard lk(m_);
    fail_enumeration_ = f;
  }
  void fail_watch(bool f) {
    std::lock_guard lk(m_);
    fail_watch_ = f;
  }
  void fail_open(const std::string& path, bool f = true) {
    std::lock_guard lk(m_);
    if (f)
      fail_open_.insert(path);
    else
      fail_open_.erase(path);
  }
  // Ends every event stream (their next() answers Ended once their queue is drained).
  void end_events() {
    std::lock_guard lk(m_);
    events_ended_ = true;
    cv_.notify_all();
  }
  // The next enumeration takes its answer and then waits until release_enumeration().
  void hold_next_enumeration() {
    std::lock_guard lk(m_);
    hold_next_ = true;
  }
  void release_enumeration() {
    std::lock_guard lk(m_);
    held_ = false;
    cv_.notify_all();
  }
  // The next watch() waits until release_watch() before it opens its stream: what happens
  // meanwhile reaches no stream.
  void hold_next_watch() {
    std::lock_guard lk(m_);
    hold_next_watch_ = true;
  }
  void release_watch() {
    std::lock_guard lk(m_);
    watch_held_ = false;
    cv_.notify_all();
  }

  // --- observations ---------------------------------------------------------------------------------
  int opens(const std::string& path) {
    std::lock_guard lk(m_);
    return opens_[path];
  }
  int open_readers(const std::string& path) {
    std::lock_guard lk(m_);
    return static_cast<int>(std::count_if(queues_.begin(), queues_.end(), [&](auto& q) { return q->path == path; }));
  }
  int enumerations() {
    std::lock_guard lk(m_);
    return enumerations_;
  }
  int watches() {
    std::lock_guard lk(m_);
    return watches_;
  }
  // True while an enumeration waits in hold_next_enumeration's hold.
  bool enumeration_held() {
    std::lock_guard lk(m_);
    return held_;
  }
  // True while a watch() waits in hold_next_watch's hold.
  bool watch_held() {
    std::lock_guard lk(m_);
    return watch_held_;
  }
  // True once every open reader of `path` has taken every report kept for it.
  bool reports_drained(const std::string& path) {
    std::lock_guard lk(m_);
    return std::all_of(queues_.begin(), queues_.end(), [&](auto& q) { return q->path != path || q->reports.empty(); });
  }

  // The (usage page, usage) pairs hidapi lists for a descriptor: one per Collection item that a
  // Usage precedes since the last main item, at any depth; a four-byte Usage names its own page.
  // Stops at the first item that runs past the end.
  static std::vector<std::pair<std::uint16_t, std::uint16_t>> listed_usages(const std::vector<std::uint8_t>& d) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    std::uint16_t page = 0;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> usage;
    for (std::size_t at = 0; at < d.size();) {
      if (d[at] == 0xFE) {  // long item: skipped
        if (at + 1 >= d.size()) break;
        at += 3 + d[at + 1];
        continue;
      }
      const std::size_t size = (d[at] & 3) == 3 ? 4 : (d[at] & 3);
      if (at + size >= d.size()) break;
      std::uint32_t data = 0;
      for (std::size_t i = 0; i < size; ++i) data |= static_cast<std::uint32_t>(d[at + 1 + i]) << (8 * i);
      const std::uint8_t item = d[at] & 0xFC;
      if (item == 0x04) page = static_cast<std::uint16_t>(data);  // Usage Page
      if (item == 0x08)                                           // Usage
        usage = {size == 4 ? static_cast<std::uint16_t>(data >> 16) : page, static_cast<std::uint16_t>(data)};
      if ((item & 0x0C) == 0) {  // a main item
        if (item == 0xA0 && usage) out.push_back(*usage);
        usage.reset();
      }
      at += 1 + size;
    }
    return out;
  }

  // --- HidBackend -----------------------------------------------------------------------------------
  std::optional<std::vector<HidInterfaceInfo>> enumerate() override {
    std::unique_lock lk(m_);
    ++enumerations_;
    if (fail_enumeration_) return std::nullopt;
    auto answer = listed();
    if (std::exchange(hold_next_, false)) {
      held_ = true;
      cv_.wait(lk, [&] { return !held_; });
    }
    return answer;
  }

  std::unique_ptr<HidEventStream> watch() override {
    std::unique_lock lk(m_);
    ++watches_;
    if (fail_watch_) return nullptr;
    if (std::exchange(hold_next_watch_, false)) {
      watch_held_ = true;
      cv_.wait(lk, [&] { return !watch_held_; });
    }
    return std::make_unique<Stream>(shared_from_this());
  }

  std::unique_ptr<HidReader> open(const HidInterfaceInfo& info) override {
    std::lock_guard lk(m_);
    ++opens_[info.path];
    if (fail_open_.count(info.path)) return nullptr;
    bool attached =
        std::any_of(attached_.begin(), attached_.end(), [&](const HidInterfaceInfo& i) { return i.path == info.path; });
    if (!attached) return nullptr;
    auto q = std::make_shared<Queue>();
    q->path = info.path;
    queues_.push_back(q);
    return std::make_unique<Reader>(shared_from_this(), std::move(q));
  }

  std::optional<std::vector<std::uint8_t>> report_descriptor(const HidInterfaceInfo& info) override {
    std::lock_guard lk(m_);
    if (fail_descriptor_.count(info.path)) return std::nullopt;
    if (auto it = descriptors_.find(info.path); it != descriptors_.end()) return it->second;
    // One top-level collection per usage attached at the path, each with eight bytes of input on
    // its own page; no report ids, so every report of the node is each collection's.
    std::vector<std::uint8_t> made;
    std::set<std::pair<std::uint16_t, std::uint16_t>> usages;
    for (const auto& i : attached_) {
      if (i.path != info.path || !usages.insert({i.usage_page, i.usage}).second) continue;
      const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
      const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
      made.insert(made.end(), {0x06, lo(i.usage_page), hi(i.usage_page), 0x0A, lo(i.usage), hi(i.usage), 0xA1, 0x01,
                               0x75, 0x08, 0x95, 0x08, 0x81, 0x00, 0xC0});
    }
    return made;
  }

 private:
  // One open reader's share of its node: the reports sent since it opened.
  struct Queue {
    std::string path;
    std::deque<std::vector<std::uint8_t>> reports;
    bool closed = false;
  };

  // One open stream's share of the events: those that happened while it was open.
  struct StreamState {
    std::deque<HidEvent> events;
    bool lost = false;
    bool woken = false;
  };

  class Stream : public HidEventStream {
   public:
    explicit Stream(std::shared_ptr<FakeHid> hid) : hid_(std::move(hid)) { hid_->streams_.push_back(&state_); }
    ~Stream() override {
      std::lock_guard lk(hid_->m_);
      std::erase(hid_->streams_, &state_);
    }
    std::pair<Status, HidEvent> next(std::chrono::milliseconds timeout) override {
      std::unique_lock lk(hid_->m_);
      hid_->cv_.wait_for(lk, timeout,
                         [&] { return !state_.events.empty() || hid_->events_ended_ || state_.woken || state_.lost; });
      if (std::exchange(state_.woken, false)) return {Status::Timeout, {}};
      if (std::exchange(state_.lost, false)) return {Status::Lost, {}};
      if (!state_.events.empty()) {
        HidEvent e = state_.events.front();
        state_.events.pop_front();
        return {Status::Event, e};
      }
      if (hid_->events_ended_) return {Status::Ended, {}};
      return {Status::Timeout, {}};
    }
    void wake() override {
      {
        std::lock_guard lk(hid_->m_);
        state_.woken = true;
      }
      hid_->cv_.notify_all();
    }

   private:
    std::shared_ptr<FakeHid> hid_;
    StreamState state_;  // guarded by hid_->m_
  };

  class Reader : public HidReader {
   public:
    Reader(std::shared_ptr<FakeHid> hid, std::shared_ptr<Queue> q) : hid_(std::move(hid)), q_(std::move(q)) {}
    ~Reader() override {
      std::lock_guard lk(hid_->m_);
      std::erase(hid_->queues_, q_);
    }
    Result read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
      std::unique_lock lk(hid_->m_);
      hid_->cv_.wait_for(lk, timeout, [&] { return !q_->reports.empty() || q_->closed; });
      if (q_->closed) return {Status::Closed, 0};
      if (!q_->reports.empty()) {
        auto r = std::move(q_->reports.front());
        q_->reports.pop_front();
        std::size_t n = std::min(buffer.size(), r.size());
        std::copy_n(r.begin(), n, buffer.begin());
        hid_->cv_.notify_all();
        return {Status::Report, n};
      }
      return {Status::Timeout, 0};
    }

   private:
    std::shared_ptr<FakeHid> hid_;
    std::shared_ptr<Queue> q_;
  };

  // Queues an event on every open stream. Caller holds m_.
  void emit(HidEvent e) {
    for (auto* s : streams_) s->events.push_back(e);
  }

  // The attached interfaces as hidapi lists them. Caller holds m_.
  std::vector<HidInterfaceInfo> listed() const {
    std::vector<HidInterfaceInfo> out;
    std::set<std::string> described;
    for (const auto& i : attached_) {
      auto d = descriptors_.find(i.path);
      if (d == descriptors_.end()) {
        out.push_back(i);
        continue;
      }
      if (!described.insert(i.path).second) continue;  // the node is listed from its descriptor once
      for (auto [page, usage] : listed_usages(d->second)) {
        HidInterfaceInfo e = i;
        e.usage_page = page;
        e.usage = usage;
        out.push_back(std::move(e));
      }
    }
    return out;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<HidInterfaceInfo> attached_;
  std::vector<StreamState*> streams_;
  bool events_ended_ = false;
  std::vector<std::shared_ptr<Queue>> queues_;
  std::map<std::string, std::vector<std::uint8_t>> descriptors_;
  std::set<std::string> fail_open_;
  std::set<std::string> fail_descriptor_;
  std::map<std::string, int> opens_;
  int enumerations_ = 0;
  int watches_ = 0;
  bool fail_enumeration_ = false;
  bool fail_watch_ = false;
  bool hold_next_ = false;
  bool held_ = false;
  bool hold_next_watch_ = false;
  bool watch_held_ = false;
};

}  // namespace platform::fake
