#pragma once
// A socket-owner lookup that answers what the test set: one user id for every socket, or one per
// port of the asking socket's own end, or none; it records the ends it was asked about. A test can
// hold the lookups that would answer a given user at a seam until it releases them.
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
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
    std::unique_lock lk(m_);
    asked_.emplace_back(local, remote);
    std::optional<std::uint32_t> answer = default_;
    if (auto it = by_port_.find(local.port); it != by_port_.end()) answer = it->second;
    if (holding_ && answer == *holding_) {
      ++held_;
      cv_.notify_all();
      const auto generation = release_generation_;
      cv_.wait(lk, [&] { return release_generation_ != generation; });
      --held_;
    }
    return answer;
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

  // From now on a lookup whose answer is `uid` waits before answering, until release_held().
  void hold_answers_of(std::optional<std::uint32_t> uid) {
    std::lock_guard lk(m_);
    holding_ = uid;
  }
  // Lets every waiting lookup answer and holds no more.
  void release_held() {
    std::lock_guard lk(m_);
    holding_.reset();
    ++release_generation_;
    cv_.notify_all();
  }
  // Waits until `n` lookups are held, at most `limit`; true when they are.
  template <class Duration>
  bool wait_held(std::size_t n, Duration limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return held_ >= n; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::uint32_t> default_;
  std::map<std::uint16_t, std::optional<std::uint32_t>> by_port_;
  std::vector<std::pair<TcpEnd, TcpEnd>> asked_;
  std::optional<std::optional<std::uint32_t>> holding_;
  std::size_t held_ = 0;
  std::uint64_t release_generation_ = 0;
};

}  // namespace platform::fake
