#pragma once
// Keyboard and mouse sharing as one service: its start-up steps (the key hook, the injection
// thread, the capture thread, the input sender, the chord listener), its reset hooks, the session
// loop's RequestToC branch and the shortcut commands.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "service/remote_desk/input/input_msg.h"
#include "service/remote_desk/session/protocol.h"
#include "service/remote_desk/session/reset.h"

namespace service::remote_desk {

// The RequestToC branch of the session loop for one message from the current peer. Decodes and
// enqueues; never waits on the display. Input that finds this side not controlled is dropped and
// answered (answer_dropped_input). `release`: the Release number the message carried
// (RdpNotifyOf::release): an Init that left before its sender heard this side's latest Release is
// not taken (init_overtook_release); a Release's number is noted as heard.
void handle_toc(const RdpTocType& toc, std::optional<std::uint64_t> release = std::nullopt);
boost::asio::awaitable<void> handle_input_message(const RdpNotify& msg, const std::string& source);

// The same where the datagram is read (the endpoint's receive thread), for the variants the loop
// would only queue for injection (pointer, buttons, wheel, keys), without waiting: true when
// handled (queued, or dropped as the loop would drop it); false for Init and Release and when a
// click or key finds the injection queue full, which the loop then handles as usual.
bool handle_toc_on_arrival(const RdpTocType& toc);
bool take_input_on_arrival(const RdpNotify& msg, const std::string& source);

// Tests: called on every pointer, button, wheel or key message found while this computer is
// controlled, after that check and before the message is queued for injection (null: nothing). A
// give-back placed there lands after the check: what is queued must still carry the MOVE_EPOCH read
// before it.
void set_after_state_check_hook_for_tests(void (*hook)());

// What this service asks of every session reset: stale the queued motion, release what the peer
// holds down here, end the strict lock (and the capture grab); and of an end this side makes, before
// the peer is told: the capture thread ends its control period, whose releases go out first.
ResetHooks input_reset_hooks();

// Adds the steps, the reset hooks and the message handler. Called once from install_services().
void install_input_sharing();

}  // namespace service::remote_desk
