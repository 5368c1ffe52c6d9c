#pragma once
// A scripted HID backend that behaves as hidraw and the udev monitor do. The test sets the attached
// interfaces, plugs and unplugs them (which queues arrival and removal events), and sends input
// reports per node path.
//
// What it models:
// - A node with several top-level collections is several interfaces with the same path and entry
//   id; it arrives and leaves with one event, as one hidraw node does. Its report descriptor is set
//   per path (none set: it cannot be read).
// - Every open reader of a node receives its own copy of every report sent to the node after it
//   opened, whichever collection the report belongs to; a report sent while no reader is open is
//   lost. Readers wake as soon as a report comes or their node is unplugged.
// - The monitor's overflow: overflow() drops the queued events and makes every open event stream
//   answer Lost once; the streams go on working afterwards.
// - An enumeration can be held (hold_next_enumeration) to keep its caller busy while a test
//   publishes behind its back.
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
      if (queued.insert(i.entry_id).second) events_.push_back({HidEvent::Kind::Arrived, i.entry_id});
      attached_.push_back(std::move(i));
    }
    cv_.notify_all();
  }
  // Detaches every interface with one of these entry ids, queues one removal per id and closes
  // readers of those nodes.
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
      if (with_events) events_.push_back({HidEvent::Kind::Removed, id});
    }
    cv_.notify_all();
  }
  // Unplugs as unplug() does, without events (their removal happened while events were lost).
  void unplug_silently(const std::vector<std::uint64_t>& entry_ids) { unplug(entry_ids, false); }
  // Sends one input report of the node at `path`: every reader open on it gets a copy.
  void push_report(const std::string& path, std::vector<std::uint8_t> report) {
    std::lock_guard lk(m_);
    for (auto& q : queues_)
      if (q->path == path) q->reports.push_back(report);
    cv_.notify_all();
  }
  void set_report_descriptor(const std::string& path, std::vector<std::uint8_t> bytes) {
    std::lock_guard lk(m_);
    descriptors_[path] = std::move(bytes);
  }
  // The monitor's socket overflowed: the queued events are lost and every open stream answers Lost
  // once.
  void overflow() {
    std::lock_guard lk(m_);
    events_.clear();
    ++overflows_;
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
  void fail_open(const std::string& path) {
    std::lock_guard lk(m_);
    fail_open_.insert(path);
  }
  // Ends every event stream (their next() answers Ended once the queue is drained).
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
  // True once every open reader of `path` has taken every report sent to it.
  bool reports_drained(const std::string& path) {
    std::lock_guard lk(m_);
    return std::all_of(queues_.begin(), queues_.end(), [&](auto& q) { return q->path != path || q->reports.empty(); });
  }

  // --- HidBackend -----------------------------------------------------------------------------------
  std::optional<std::vector<HidInterfaceInfo>> enumerate() override {
    std::unique_lock lk(m_);
    ++enumerations_;
    if (fail_enumeration_) return std::nullopt;
    auto answer = attached_;
    if (std::exchange(hold_next_, false)) {
      held_ = true;
      cv_.wait(lk, [&] { return !held_; });
    }
    return answer;
  }

  std::unique_ptr<HidEventStream> watch() override {
    std::lock_guard lk(m_);
    ++watches_;
    if (fail_watch_) return nullptr;
    return std::make_unique<Stream>(shared_from_this(), overflows_);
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
    auto it = descriptors_.find(info.path);
    if (it == descriptors_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // One open reader's share of its node: the reports sent since it opened.
  struct Queue {
    std::string path;
    std::deque<std::vector<std::uint8_t>> reports;
    bool closed = false;
  };

  // Events are consumed by whichever stream asks first (the program has one watcher).
  class Stream : public HidEventStream {
   public:
    Stream(std::shared_ptr<FakeHid> hid, int overflows) : hid_(std::move(hid)), seen_overflows_(overflows) {}
    std::pair<Status, HidEvent> next(std::chrono::milliseconds timeout) override {
      std::unique_lock lk(hid_->m_);
      hid_->cv_.wait_for(lk, timeout, [&] {
        return !hid_->events_.empty() || hid_->events_ended_ || woken_ || seen_overflows_ != hid_->overflows_;
      });
      if (std::exchange(woken_, false)) return {Status::Timeout, {}};
      if (seen_overflows_ != hid_->overflows_) {
        seen_overflows_ = hid_->overflows_;
        return {Status::Lost, {}};
      }
      if (!hid_->events_.empty()) {
        HidEvent e = hid_->events_.front();
        hid_->events_.pop_front();
        return {Status::Event, e};
      }
      if (hid_->events_ended_) return {Status::Ended, {}};
      return {Status::Timeout, {}};
    }
    void wake() override {
      {
        std::lock_guard lk(hid_->m_);
        woken_ = true;
      }
      hid_->cv_.notify_all();
    }

   private:
    std::shared_ptr<FakeHid> hid_;
    bool woken_ = false;      // guarded by hid_->m_
    int seen_overflows_ = 0;  // guarded by hid_->m_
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
      if (!q_->reports.empty()) {
        auto r = std::move(q_->reports.front());
        q_->reports.pop_front();
        std::size_t n = std::min(buffer.size(), r.size());
        std::copy_n(r.begin(), n, buffer.begin());
        hid_->cv_.notify_all();
        return {Status::Report, n};
      }
      if (q_->closed) return {Status::Closed, 0};
      return {Status::Timeout, 0};
    }

   private:
    std::shared_ptr<FakeHid> hid_;
    std::shared_ptr<Queue> q_;
  };

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<HidInterfaceInfo> attached_;
  std::deque<HidEvent> events_;
  bool events_ended_ = false;
  int overflows_ = 0;
  std::vector<std::shared_ptr<Queue>> queues_;
  std::map<std::string, std::vector<std::uint8_t>> descriptors_;
  std::set<std::string> fail_open_;
  std::map<std::string, int> opens_;
  int enumerations_ = 0;
  int watches_ = 0;
  bool fail_enumeration_ = false;
  bool fail_watch_ = false;
  bool hold_next_ = false;
  bool held_ = false;
};

}  // namespace platform::fake
