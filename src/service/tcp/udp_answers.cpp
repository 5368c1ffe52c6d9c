/*
 * Holds answers to non-peer senders while their socket's buffer is full, and sends them in order
 * once it drains. answer sends directly only when the queue is empty, so a new answer never
 * overtakes one that waits. Otherwise it queues the answer and arms a single writability wait.
 * writable sends from the front until the buffer fills again, then re-arms. Both run under the one
 * lock, which also covers the Send and Arm callbacks.
 */
#include "service/tcp/udp_answers.h"

#include <cerrno>
#include <system_error>

#include "utils/fsutil.h"
#include "utils/log.h"

namespace service::tcp {

namespace {
bool buffer_full(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
}  // namespace

StrangerAnswers::StrangerAnswers(Limits limits, Send send, Arm arm)
    : limits_(limits), send_(std::move(send)), arm_(std::move(arm)) {}

lib::Status StrangerAnswers::answer(const boost::asio::ip::udp::endpoint& to, std::string_view text) {
  std::uint64_t dropped_before = 0, dropped_after = 0;
  {
    std::lock_guard lk(m_);
    if (queue_.empty()) {
      const int e = send_(to, text);
      if (e == 0) return {};
      if (!buffer_full(e)) return lib::fail(utils::io_error_text(std::error_code(e, std::generic_category())));
    }
    dropped_before = dropped_;
    queue_locked(to, text);
    dropped_after = dropped_;
    // armed_ keeps a single wait outstanding; without it, every queued answer would ask for
    // another.
    if (!armed_) {
      armed_ = true;
      arm_();
    }
  }
  // The drop counts are compared after the lock is released, so the log line is written outside
  // it.
  if (dropped_after != dropped_before)
    utils::print_log_throttled(utils::LogLevel::WARNING, utils::LogCategory::Common, "udp-stranger-answers",
                               "UDP answers to other computers dropped: " + std::to_string(dropped_after) +
                                   " so far, their socket stays full (addresses nobody answers for?)");
  return {};
}

void StrangerAnswers::queue_locked(const boost::asio::ip::udp::endpoint& to, std::string_view text) {
  // The oldest make room; an answer larger than the whole queue is dropped itself.
  if (text.size() > limits_.bytes || limits_.count == 0) {
    ++dropped_;
    return;
  }
  // Example: with a 64 KiB limit and 60 KiB waiting, a 10 KiB answer evicts from the front until
  // the bytes left plus 10 KiB fit within 64 KiB.
  while (!queue_.empty() && (queue_.size() >= limits_.count || bytes_ + text.size() > limits_.bytes)) {
    bytes_ -= queue_.front().text.size();
    queue_.pop_front();
    ++dropped_;
  }
  queue_.push_back(Waiting{to, std::string(text)});
  bytes_ += text.size();
}

void StrangerAnswers::writable() {
  std::lock_guard lk(m_);
  // Cleared first, so a buffer that fills again below arms exactly one new wait.
  armed_ = false;
  while (!queue_.empty()) {
    const int e = send_(queue_.front().to, queue_.front().text);
    if (buffer_full(e)) {
      armed_ = true;
      arm_();
      return;
    }
    // Sent, or refused for good (an unreachable network): either way it is done with.
    bytes_ -= queue_.front().text.size();
    queue_.pop_front();
  }
}

std::uint64_t StrangerAnswers::dropped() const {
  std::lock_guard lk(m_);
  return dropped_;
}

std::size_t StrangerAnswers::waiting() const {
  std::lock_guard lk(m_);
  return queue_.size();
}

}  // namespace service::tcp
