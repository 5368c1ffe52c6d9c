#pragma once
// A launcher that records every launch and starts nothing; the answers are set by the test.
#include <mutex>
#include <string>
#include <vector>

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
  void clear() {
    std::lock_guard lk(m_);
    launches_.clear();
  }

 private:
  bool record(std::string kind, std::string target) {
    std::lock_guard lk(m_);
    launches_.push_back({std::move(kind), std::move(target)});
    return ok_;
  }

  std::mutex m_;
  bool ok_ = true;
  std::vector<Launch> launches_;
};

}  // namespace platform::fake
