#pragma once
// Datagrams read where they arrive. The session loop handles the endpoint's datagrams one at a
// time, in arrival order. A datagram that arrives while the loop has handled everything published
// before it, and that the loop would only pass to a quick handler of another service (a file chunk,
// a batch's end, its acknowledgement), is handled at once on the endpoint's receive thread instead:
// the same order and the same effects, without a hand-over to the loop and back.
//
// There is one loop per process, fed by the process endpoint (GLOBAL_UDP_CHANNEL), whose receive
// thread is the only caller of read_datagram_inline.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/remote_desk/session/session.h"

namespace service::remote_desk {

// The loop: it has handled every envelope before channel position `position`.
void note_session_loop_position(std::uint64_t position);
// The loop is gone (nothing is read inline any more).
void forget_session_loop_position();

// The endpoint's inline reader: `position` is where the datagram would be published. True when a
// service's inline handler took it.
bool read_datagram_inline(std::string_view datagram, const std::string& source, std::uint64_t position,
                          const SessionSendNow& send_now);

}  // namespace service::remote_desk
