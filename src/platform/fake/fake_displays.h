/*
 * Every call to list() is counted under the mutex, whether readable or not, so a test can check
 * how often the list was asked for.
 */
#pragma once
// A display list set by the test; `readable` false makes the list unreadable.
#include <mutex>
#include <utility>

#include "platform/displays.h"

namespace platform::fake {

class FakeDisplays : public Displays {
 public:
  explicit FakeDisplays(std::vector<DisplayInfo> list = {}, bool readable = true)
      : list_(std::move(list)), readable_(readable) {}

  std::optional<std::vector<DisplayInfo>> list() override {
    std::lock_guard lk(m_);
    ++calls_;
    if (!readable_) return std::nullopt;
    return list_;
  }
  // readable defaults to true, so passing only a list also makes an unreadable list readable
  // again.
  void set(std::vector<DisplayInfo> list, bool readable = true) {
    std::lock_guard lk(m_);
    list_ = std::move(list);
    readable_ = readable;
  }
  int calls() {
    std::lock_guard lk(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::vector<DisplayInfo> list_;
  bool readable_;
  int calls_ = 0;
};

}  // namespace platform::fake
