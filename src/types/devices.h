#pragma once
// Applications offered for binding and the maker's connected devices, with their process-wide lists.
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/copy_on_write.h"
#include "utils/sjson.h"

namespace types {

// One application the user can bind to a key.
struct Installed {
  std::string name;
  std::string path;
  std::string icon;       // "data:image/png;base64,..." or empty
  std::string icon_path;  // the icon file, or "Unknown"
};

// One connected keyboard or mouse of the maker.
struct OrvantisDeviceInfo {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint32_t vp_id = 0;
  std::string device_name;
  bool support_50_key = false;
  bool support_mouse_key = false;
  std::vector<std::string> id;

  void add_id(std::uint64_t entry_id) { id.push_back(std::to_string(entry_id)); }
};

// A value behind a reader-writer lock; readers copy or use it under `read`, writers under `write`.
template <class T>
class Guarded {
 public:
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lk(m_);
    return f(static_cast<const T&>(value_));
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lk(m_);
    return f(value_);
  }
  T snapshot() const {
    std::shared_lock lk(m_);
    return value_;
  }

 private:
  mutable std::shared_mutex m_;
  T value_{};
};

// The applications offered for binding. Read without waiting on its writers (QuickStart Get runs
// on a runtime worker); writers (add, remove, the scan) do their file work inside their turn.
lib::CopyOnWrite<std::vector<Installed>>& INSTALLED_APPS();
Guarded<std::vector<OrvantisDeviceInfo>>& CONNECTED_DEVICES();

}  // namespace types

SJSON_RECORD(types::Installed, name, path, icon, icon_path)
SJSON_RECORD(types::OrvantisDeviceInfo, vid, pid, vp_id, device_name, support_50_key, support_mouse_key, id)
