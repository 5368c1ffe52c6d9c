#include "service/remote_desk/session/inline_reader.h"

#include <atomic>
#include <limits>

namespace service::remote_desk {

namespace {
constexpr std::uint64_t kNoLoop = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> g_loop_position{kNoLoop};
}  // namespace

void note_session_loop_position(std::uint64_t position) { g_loop_position.store(position, std::memory_order_release); }

void forget_session_loop_position() { g_loop_position.store(kNoLoop, std::memory_order_release); }

bool read_datagram_inline(std::string_view datagram, const std::string& source, std::uint64_t position,
                          const SessionSendNow& send_now) {
  // Only while the loop holds nothing earlier: it is then waiting for the next envelope and cannot
  // start another before this one is done here (the endpoint publishes from this same thread).
  if (g_loop_position.load(std::memory_order_acquire) != position) return false;
  for (const auto& h : session().message_handlers()) {
    if (h.file_inline && h.file_inline(datagram, source, send_now)) return true;
  }
  return false;
}

}  // namespace service::remote_desk
