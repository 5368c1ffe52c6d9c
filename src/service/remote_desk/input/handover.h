#pragma once
// Control hand-over between the two computers of a session and the input sender that carries the
// controlling side's input to the peer on a UDP socket of its own, merging consecutive motions.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/bounded_queue.h"
#include "service/remote_desk/input/input_msg.h"
#include "service/remote_desk/session/protocol.h"

namespace service::remote_desk {

inline constexpr std::size_t kInputQueueCapacity = 1024;

// Where the pointer left this screen, as ratios of the extent; only the coordinate along the
// crossed edge is kept (the other is 0).
std::pair<float, float> edge_ratios_for(RdpDir dir, std::int32_t x, std::int32_t y, const ScreenResolution& total);
std::pair<float, float> edge_ratios(RdpDir dir);

// This computer's pointer crossed its edge: MasterControl, Init sent to the peer (not awaited).
void master_init_slave();
// The peer's pointer crossed into this computer: SlaveControlled, cursor to the entry point.
void become_controlled(float rx, float ry);
// The pointer the peer drives left this computer: SlaveIdle, cursor parked, Release sent.
void slave_give_control_back();

// Queues one message for the peer without waiting; dropped when full or before the sender runs.
void send_input(RdpTocType msg);

// One drained batch as it goes out: runs of MouseMove merged (64-bit wrapping sums), order kept.
std::vector<RdpTocType> merge_input_batch(const std::vector<RdpTocType>& batch);

// INPUT_SENDER: creates the queue and starts the sender task. A second call throws
// "INPUT_SENDER already initialized".
void spawn_input_sender();

// The datagram text of one forwarded message.
std::string toc_datagram_text(const RdpTocType& msg);

// Hook for the capture thread: asked to look at the grab again (release it when this side no
// longer controls the peer). Installed by the capture service.
void set_capture_wake(std::function<void()> wake);
void wake_capture();

}  // namespace service::remote_desk
