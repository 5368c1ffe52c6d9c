#pragma once
// A recording stand-in for the desktop shell, for tests, the test agent and the benchmarks:
// windows are flags, events and window calls are kept. With an observer, each event and call is
// handed to it as it happens instead of being kept (a long-running agent keeps nothing).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_handle.h"

namespace platform::fake {

class FakeAppHandle : public AppHandle {
 public:
  struct Emitted {
    std::string event;
    std::string payload;
  };

  // Called outside the handle's lock, on the caller's thread. A window call is "<what>:<label>"
  // ("show:main", "focus:pair-confirm", "policy:regular" ...).
  struct Observer {
    std::function<void(const Emitted&)> on_emit;
    std::function<void(const std::string&)> on_call;
  };

  FakeAppHandle() {
    windows_["main"] = false;
    windows_["pair-confirm"] = false;
  }
  explicit FakeAppHandle(Observer observer) : FakeAppHandle() { observer_ = std::move(observer); }

  void emit(std::string_view event, std::string payload_json) override {
    Emitted e{std::string(event), std::move(payload_json)};
    if (observer_.on_emit || observer_.on_call) {
      if (observer_.on_emit) observer_.on_emit(e);
      return;
    }
    std::lock_guard lk(m_);
    emitted_.push_back(std::move(e));
  }
  bool window_exists(std::string_view label) override {
    std::lock_guard lk(m_);
    return windows_.count(std::string(label)) > 0;
  }
  void show_window(std::string_view label) override { set_visible(label, true, "show"); }
  void hide_window(std::string_view label) override { set_visible(label, false, "hide"); }
  void focus_window(std::string_view label) override { record("focus", label); }
  void center_window(std::string_view label) override { record("center", label); }
  std::optional<bool> is_window_visible(std::string_view label) override {
    std::lock_guard lk(m_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  void set_window_shadow(std::string_view label, bool shadow) override {
    record(shadow ? "shadow-on" : "shadow-off", label);
  }
  void style_pair_confirm_window() override { record("style", "pair-confirm"); }
  void set_activation_policy(ActivationPolicy p) override {
    {
      std::lock_guard lk(m_);
      policy_ = p;
    }
    note(p == ActivationPolicy::Regular ? "policy:regular" : "policy:accessory");
  }
  std::vector<std::string> open_file_dialog(const FileDialogOptions&) override {
    note("file-dialog");
    std::unique_lock lk(m_);
    ++dialogs_opened_;
    dialog_cv_.notify_all();
    dialog_cv_.wait(lk, [&] { return !dialog_held_; });  // a user who has not chosen yet
    return dialog_answer_;
  }
  void request_exit(int code) override {
    std::lock_guard lk(m_);
    exit_requests_.push_back(code);
  }
  void request_restart() override {
    std::lock_guard lk(m_);
    ++restart_requests_;
  }

  // --- test access ---
  // Back to the starting state: both windows present and hidden, nothing recorded.
  void reset() {
    std::lock_guard lk(m_);
    windows_.clear();
    windows_["main"] = false;
    windows_["pair-confirm"] = false;
    emitted_.clear();
    calls_.clear();
    policy_ = ActivationPolicy::Accessory;
    dialog_answer_.clear();
    exit_requests_.clear();
    restart_requests_ = 0;
  }
  std::vector<Emitted> emitted() {
    std::lock_guard lk(m_);
    return emitted_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(m_);
    return calls_;
  }
  bool visible(std::string_view label) { return is_window_visible(label).value_or(false); }
  ActivationPolicy policy() {
    std::lock_guard lk(m_);
    return policy_;
  }
  void remove_window(std::string_view label) {
    std::lock_guard lk(m_);
    windows_.erase(std::string(label));
  }
  void set_dialog_answer(std::vector<std::string> a) {
    std::lock_guard lk(m_);
    dialog_answer_ = std::move(a);
  }
  // While held, a file dialog stays open (its caller waits) until released.
  void hold_dialogs(bool held) {
    std::lock_guard lk(m_);
    dialog_held_ = held;
    dialog_cv_.notify_all();
  }
  // Waits (at most 30 s) until `n` dialogs were opened in all.
  bool wait_dialogs_opened(int n) {
    std::unique_lock lk(m_);
    return dialog_cv_.wait_for(lk, std::chrono::seconds(30), [&] { return dialogs_opened_ >= n; });
  }
  std::vector<int> exit_requests() {
    std::lock_guard lk(m_);
    return exit_requests_;
  }
  int restart_requests() {
    std::lock_guard lk(m_);
    return restart_requests_;
  }

 private:
  void record(const char* what, std::string_view label) {
    {
      std::lock_guard lk(m_);
      if (windows_.count(std::string(label)) == 0) return;
    }
    note(std::string(what) + ":" + std::string(label));
  }
  void set_visible(std::string_view label, bool v, const char* what) {
    {
      std::lock_guard lk(m_);
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) return;
      it->second = v;
    }
    note(std::string(what) + ":" + std::string(label));
  }
  void note(std::string call) {
    if (observer_.on_emit || observer_.on_call) {
      if (observer_.on_call) observer_.on_call(call);
      return;
    }
    std::lock_guard lk(m_);
    calls_.push_back(std::move(call));
  }

  Observer observer_;  // set at construction only
  std::mutex m_;
  std::map<std::string, bool> windows_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> calls_;
  ActivationPolicy policy_ = ActivationPolicy::Accessory;
  std::vector<std::string> dialog_answer_;
  bool dialog_held_ = false;
  int dialogs_opened_ = 0;
  std::condition_variable dialog_cv_;
  std::vector<int> exit_requests_;
  int restart_requests_ = 0;
};

}  // namespace platform::fake
