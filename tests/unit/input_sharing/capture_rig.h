#pragma once
// Helpers of the hand-over and control-period tests: an input sender or an injection engine
// installed for a scope, a recorder of what a sender sent, and the runtime's workers held.
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/runtime.h"
#include "service/remote_desk/input/handover.h"
#include "service/remote_desk/input/injection.h"
#include "unit/workers_held.h"

namespace input_sharing_test {

using namespace service::remote_desk;
using namespace std::chrono_literals;

// An input sender installed as INPUT_SENDER with its thread running. Leaving the scope, a failed
// assertion's early return included, uninstalls it, lets an Init still holding it leave, closes it
// and joins the thread.
class InstalledSender {
 public:
  explicit InstalledSender(InputSender::SendBatch send, InputSender::Overflow overflow = {})
      : InstalledSender(std::make_unique<InputSender>(kInputQueueCapacity, std::move(send), std::move(overflow))) {}
  explicit InstalledSender(std::unique_ptr<InputSender> sender)
      : sender_(std::move(sender)), runner_([s = sender_.get()] { s->run(); }) {
    set_input_sender_for_tests(sender_.get());
  }
  ~InstalledSender() {
    set_input_sender_for_tests(nullptr);
    for (int i = 0; i < 3000 && handover_messages_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
    sender_->close();
    runner_.join();
  }
  InstalledSender(const InstalledSender&) = delete;
  InstalledSender& operator=(const InstalledSender&) = delete;

 private:
  std::unique_ptr<InputSender> sender_;
  std::thread runner_;
};

// An injection engine over `injector`, installed as INPUT_TX until the scope ends.
class InstalledEngine {
 public:
  explicit InstalledEngine(std::shared_ptr<platform::InputInjector> injector) {
    engine_.start(std::move(injector));
    set_input_engine_for_tests(&engine_);
  }
  ~InstalledEngine() {
    set_input_engine_for_tests(nullptr);
    engine_.stop();
  }
  InstalledEngine(const InstalledEngine&) = delete;
  InstalledEngine& operator=(const InstalledEngine&) = delete;

 private:
  InjectionEngine engine_;
};

// What an input sender sent, in order.
class SentInput {
 public:
  InputSender::SendBatch sink() {
    return [this](const std::vector<RdpTocType>& batch) {
      std::lock_guard lk(m_);
      msgs_.insert(msgs_.end(), batch.begin(), batch.end());
      cv_.notify_all();
    };
  }
  // What was sent once `n` messages were, or after 30 s (a busy machine).
  std::vector<RdpTocType> wait_for(std::size_t n) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, 30s, [&] { return msgs_.size() >= n; });
    return msgs_;
  }
  std::vector<RdpTocType> now() {
    std::lock_guard lk(m_);
    return msgs_;
  }
  void clear() {
    std::lock_guard lk(m_);
    msgs_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<RdpTocType> msgs_;
};

using unit_test::RuntimeWorkersHeld;

}  // namespace input_sharing_test
