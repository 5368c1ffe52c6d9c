#pragma once
// A scripted HID backend: the test sets the attached interfaces, plugs and unplugs them (which
// queues arrival and removal events), and queues input reports per interface path. Readers wake
// as soon as a report is queued or their interface is unplugged.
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
  // Attaches interfaces and queues one arrival per interface, as the system does.
  void plug(std::vector<HidInterfaceInfo> infos) {
    std::lock_guard lk(m_);
    for (auto& i : infos) {
      events_.push_back({HidEvent::Kind::Arrived, i.entry_id});
      attached_.push_back(std::move(i));
    }
    cv_.notify_all();
  }
  // Detaches every interface with one of these entry ids, queues one removal per id and closes
  // readers of those interfaces.
  void unplug(const std::vector<std::uint64_t>& entry_ids) {
    std::lock_guard lk(m_);
    for (auto id : entry_ids) {
      std::set<std::string> paths;
      std::erase_if(attached_, [&](const HidInterfaceInfo& i) {
        if (i.entry_id != id) return false;
        paths.insert(i.path);
        return true;
      });
      for (const auto& p : paths) closed_paths_.insert(p);
      events_.push_back({HidEvent::Kind::Removed, id});
    }
    cv_.notify_all();
  }
  // Queues one input report for the interface at `path`.
  void push_report(const std::string& path, std::vector<std::uint8_t> report) {
    std::lock_guard lk(m_);
    reports_[path].push_back(std::move(report));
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

  // --- observations ---------------------------------------------------------------------------------
  int opens(const std::string& path) {
    std::lock_guard lk(m_);
    return opens_[path];
  }
  int open_readers(const std::string& path) {
    std::lock_guard lk(m_);
    return live_readers_[path];
  }
  int enumerations() {
    std::lock_guard lk(m_);
    return enumerations_;
  }
  // True once every queued report of `path` has been taken by a reader.
  bool reports_drained(const std::string& path) {
    std::lock_guard lk(m_);
    auto it = reports_.find(path);
    return it == reports_.end() || it->second.empty();
  }

  // --- HidBackend -----------------------------------------------------------------------------------
  std::optional<std::vector<HidInterfaceInfo>> enumerate() override {
    std::lock_guard lk(m_);
    ++enumerations_;
    if (fail_enumeration_) return std::nullopt;
    return attached_;
  }

  std::unique_ptr<HidEventStream> watch() override {
    std::lock_guard lk(m_);
    if (fail_watch_) return nullptr;
    return std::make_unique<Stream>(shared_from_this());
  }

  std::unique_ptr<HidReader> open(const HidInterfaceInfo& info) override {
    std::lock_guard lk(m_);
    ++opens_[info.path];
    if (fail_open_.count(info.path)) return nullptr;
    bool attached =
        std::any_of(attached_.begin(), attached_.end(), [&](const HidInterfaceInfo& i) { return i.path == info.path; });
    if (!attached) return nullptr;
    closed_paths_.erase(info.path);
    ++live_readers_[info.path];
    return std::make_unique<Reader>(shared_from_this(), info.path);
  }

 private:
  // Events are consumed by whichever stream asks first (the program has one watcher).
  class Stream : public HidEventStream {
   public:
    explicit Stream(std::shared_ptr<FakeHid> hid) : hid_(std::move(hid)) {}
    std::pair<Status, HidEvent> next(std::chrono::milliseconds timeout) override {
      std::unique_lock lk(hid_->m_);
      hid_->cv_.wait_for(lk, timeout, [&] { return !hid_->events_.empty() || hid_->events_ended_ || woken_; });
      if (std::exchange(woken_, false)) return {Status::Timeout, {}};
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
    bool woken_ = false;  // guarded by hid_->m_
  };

  class Reader : public HidReader {
   public:
    Reader(std::shared_ptr<FakeHid> hid, std::string path) : hid_(std::move(hid)), path_(std::move(path)) {}
    ~Reader() override {
      std::lock_guard lk(hid_->m_);
      --hid_->live_readers_[path_];
    }
    Result read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
      std::unique_lock lk(hid_->m_);
      auto& q = hid_->reports_[path_];
      hid_->cv_.wait_for(lk, timeout, [&] { return !q.empty() || hid_->closed_paths_.count(path_); });
      if (!q.empty()) {
        auto r = std::move(q.front());
        q.pop_front();
        std::size_t n = std::min(buffer.size(), r.size());
        std::copy_n(r.begin(), n, buffer.begin());
        hid_->cv_.notify_all();
        return {Status::Report, n};
      }
      if (hid_->closed_paths_.count(path_)) return {Status::Closed, 0};
      return {Status::Timeout, 0};
    }

   private:
    std::shared_ptr<FakeHid> hid_;
    std::string path_;
  };

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<HidInterfaceInfo> attached_;
  std::deque<HidEvent> events_;
  bool events_ended_ = false;
  std::map<std::string, std::deque<std::vector<std::uint8_t>>> reports_;
  std::set<std::string> closed_paths_;
  std::set<std::string> fail_open_;
  std::map<std::string, int> opens_;
  std::map<std::string, int> live_readers_;
  int enumerations_ = 0;
  bool fail_enumeration_ = false;
  bool fail_watch_ = false;
};

}  // namespace platform::fake
