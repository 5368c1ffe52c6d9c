// HID devices over hidapi's hidraw backend, and their arrivals and removals from libudev's monitor.
// An interface's entry id is the device number of its hidraw node: unique while it is attached,
// and carried by the node's udev add and remove events alike. The node's report descriptor is read
// from sysfs (/sys/dev/char/MAJOR:MINOR/device/report_descriptor).
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/hid.h"
#include "utils/sjson.h"

namespace platform {
namespace {

std::mutex g_hid_mutex;  // hidapi's enumeration and init are not safe to run twice at once

bool hid_ready() {
  static bool ok = [] { return hid_init() == 0; }();
  return ok;
}

std::string utf8_of(const wchar_t* w) {
  std::string out;
  if (!w) return out;
  for (; *w; ++w) {
    auto c = static_cast<std::uint32_t>(*w);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    sjson::append_utf8(out, c);
  }
  return out;
}

class HidapiReader : public HidReader {
 public:
  explicit HidapiReader(hid_device* dev) : dev_(dev) {}
  ~HidapiReader() override {
    if (dev_) hid_close(dev_);
  }
  Result read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
    if (closed_ || !dev_) return {Status::Closed, 0};
    int ms = static_cast<int>(std::min<long long>(timeout.count(), 60'000));
    int n = hid_read_timeout(dev_, buffer.data(), buffer.size(), ms < 0 ? 0 : ms);
    if (n < 0) {
      closed_ = true;
      return {Status::Closed, 0};
    }
    if (n == 0) return {Status::Timeout, 0};
    return {Status::Report, static_cast<std::size_t>(n)};
  }

 private:
  hid_device* dev_;
  bool closed_ = false;
};

class UdevStream : public HidEventStream {
 public:
  UdevStream(udev* u, udev_monitor* mon) : udev_(u), mon_(mon), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~UdevStream() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    udev_monitor_unref(mon_);
    udev_unref(udev_);
  }
  std::pair<Status, HidEvent> next(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p[2] = {{udev_monitor_get_fd(mon_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(p, wake_fd_ >= 0 ? 2 : 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
      if (r < 0) {
        if (errno == EINTR) continue;
        return {Status::Ended, {}};
      }
      if (r == 0) return {Status::Timeout, {}};
      if (wake_fd_ >= 0 && (p[1].revents & POLLIN)) {
        std::uint64_t n = 0;
        (void)!::read(wake_fd_, &n, sizeof n);
        return {Status::Timeout, {}};
      }
      // A burst overflows the netlink socket (ENOBUFS, seen as POLLERR): the events in between are
      // lost, the socket goes on working. A hang-up or a closed descriptor is an end.
      if (p[0].revents & (POLLNVAL | POLLHUP)) return {Status::Ended, {}};
      if (p[0].revents & POLLERR) return {Status::Lost, {}};
      errno = 0;
      udev_device* d = udev_monitor_receive_device(mon_);
      if (!d) {
        if (errno == ENOBUFS) return {Status::Lost, {}};
        continue;
      }
      const char* action = udev_device_get_action(d);
      dev_t num = udev_device_get_devnum(d);
      std::optional<HidEvent::Kind> kind;
      if (action && std::strcmp(action, "add") == 0) kind = HidEvent::Kind::Arrived;
      if (action && std::strcmp(action, "remove") == 0) kind = HidEvent::Kind::Removed;
      udev_device_unref(d);
      if (kind && num != 0) return {Status::Event, HidEvent{*kind, static_cast<std::uint64_t>(num)}};
    }
  }
  void wake() override {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  udev* udev_;
  udev_monitor* mon_;
  int wake_fd_;  // -1 when no eventfd could be made: next() then waits its whole timeout
};

class SystemHid : public HidBackend {
 public:
  std::optional<std::vector<HidInterfaceInfo>> enumerate() override {
    std::lock_guard lk(g_hid_mutex);
    if (!hid_ready()) return std::nullopt;
    std::vector<HidInterfaceInfo> out;
    hid_device_info* list = hid_enumerate(0, 0);  // null: no devices (or no access at all)
    for (hid_device_info* d = list; d; d = d->next) {
      if (!d->path) continue;
      struct stat st {};
      if (::stat(d->path, &st) != 0 || !S_ISCHR(st.st_mode)) continue;  // gone meanwhile: skip the item
      HidInterfaceInfo info;
      info.product_name = utf8_of(d->product_string);
      info.entry_id = static_cast<std::uint64_t>(st.st_rdev);
      info.vendor_id = d->vendor_id;
      info.product_id = d->product_id;
      info.usage_page = d->usage_page;
      info.usage = d->usage;
      info.path = d->path;
      out.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return out;
  }

  std::unique_ptr<HidEventStream> watch() override {
    udev* u = udev_new();
    if (!u) return nullptr;
    // Events from udevd arrive after its rules have given the node its permissions; without a
    // running udevd only the kernel's own events exist.
    const char* source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    udev_monitor* mon = udev_monitor_new_from_netlink(u, source);
    if (!mon || udev_monitor_filter_add_match_subsystem_devtype(mon, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(mon) < 0) {
      if (mon) udev_monitor_unref(mon);
      udev_unref(u);
      return nullptr;
    }
    return std::make_unique<UdevStream>(u, mon);
  }

  std::unique_ptr<HidReader> open(const HidInterfaceInfo& info) override {
    hid_device* dev = nullptr;
    {
      std::lock_guard lk(g_hid_mutex);
      if (!hid_ready()) return nullptr;
      dev = hid_open_path(info.path.c_str());
    }
    if (!dev) return nullptr;
    return std::make_unique<HidapiReader>(dev);
  }

  std::optional<std::vector<std::uint8_t>> report_descriptor(const HidInterfaceInfo& info) override {
    struct stat st {};
    if (::stat(info.path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_rdev) != info.entry_id) return std::nullopt;  // another node now
    const std::string sys = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                            std::to_string(minor(st.st_rdev)) + "/device/report_descriptor";
    int fd = ::open(sys.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> out(4096);
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
  }
};

}  // namespace

std::shared_ptr<HidBackend> make_system_hid_backend() { return std::make_shared<SystemHid>(); }

}  // namespace platform
