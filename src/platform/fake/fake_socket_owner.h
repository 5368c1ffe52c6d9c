#pragma once
// A socket-owner lookup that answers what the test set: one user id for every socket, or one per
// port of the asking socket's own end, or none; it records the ends it was asked about.
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/socket_owner.h"

namespace platform::fake {

class FakeSocketOwner : public SocketOwner {
 public:
  // By default every socket belongs to this process's own user.
  FakeSocketOwner() : default_(static_cast<std::uint32_t>(::geteuid())) {}

  std::optional<std::uint32_t> owner_of(const TcpEnd& local, const TcpEnd& remote) override {
    std::lock_guard lk(m_);
    asked_.emplace_back(local, remote);
    if (auto it = by_port_.find(local.port); it != by_port_.end()) return it->second;
    return default_;
  }

  // Every socket not named by port: owned by `uid`, or by nobody (nullopt: not found).
  void set_default(std::optional<std::uint32_t> uid) {
    std::lock_guard lk(m_);
    default_ = uid;
  }
  void set_port(std::uint16_t port, std::optional<std::uint32_t> uid) {
    std::lock_guard lk(m_);
    by_port_[port] = uid;
  }
  std::vector<std::pair<TcpEnd, TcpEnd>> asked() const {
    std::lock_guard lk(m_);
    return asked_;
  }

 private:
  mutable std::mutex m_;
  std::optional<std::uint32_t> default_;
  std::map<std::uint16_t, std::optional<std::uint32_t>> by_port_;
  std::vector<std::pair<TcpEnd, TcpEnd>> asked_;
};

}  // namespace platform::fake
