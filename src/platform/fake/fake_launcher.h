#pragma once
// A launcher that records every launch and starts nothing; the answers are set by the test.
#include <mutex>
#include <string>
#include <vector>

#include "lib/runtime.h"
#include "platform/launcher.h"

namespace platform::fake {

class FakeLauncher : public Launcher {
 public:
  struct Launch {
    std::string kind;    // "url", "app" or "settings"
    std::string target;  // the URL, the path, or the pane ("mouse", "keyboard", "accessibility")
    bool operator==(const Launch&) const = default;
  };

  bool open_url(const std::string& url) override { return record("url", url); }
  bool open_app(const std::string& path) override { return record("app", path); }
  void open_settings(SettingsPane pane) override {
    record("settings", pane == SettingsPane::Mouse      ? "mouse"
                       : pane == SettingsPane::Keyboard ? "keyboard"
                                                        : "accessibility");
  }

  // What open_url and open_app answer from now on.
  void set_result(bool ok) {
    std::lock_guard lk(m_);
    ok_ = ok;
  }
  std::vector<Launch> launches() {
    std::lock_guard lk(m_);
    return launches_;
  }
  // Launches asked for on a runtime worker, where a launch (a search of PATH, a start) must never
  // run: it may wait on the disk.
  std::size_t launches_on_workers() {
    std::lock_guard lk(m_);
    return on_workers_;
  }
  void clear() {
    std::lock_guard lk(m_);
    launches_.clear();
    on_workers_ = 0;
  }

 private:
  bool record(std::string kind, std::string target) {
    std::lock_guard lk(m_);
    launches_.push_back({std::move(kind), std::move(target)});
    if (lib::Runtime::on_worker_thread()) ++on_workers_;
    return ok_;
  }

  std::mutex m_;
  bool ok_ = true;
  std::vector<Launch> launches_;
  std::size_t on_workers_ = 0;
};

}  // namespace platform::fake
