#pragma once
// Where each file message goes. The session loop hands every file message of the current peer to
// `handle_file_message`; it reads the payload and gives the message to the side that owns it:
//
//   receiver (an incoming transfer)   FileName, FileStart, FileData, FileBatchEnd, FileEnd
//   sender (an outgoing transfer)     FileBatchAck, FileMissing, FileResult
//   both                              FileCancel (the id names a transfer of either direction)
//   receiver, from its sender         a failed FileResult naming an incoming transfer and no
//                                     outgoing one: the sender ended it (with its reason)
//
// The receiver and the sender never call each other; whatever concerns both directions (a
// cancellation, the session's end) is decided here.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "service/remote_desk/session/protocol.h"
#include "service/remote_desk/session/session.h"
#include "types/udp_event.h"

namespace service::remote_desk {

// The session loop's file handler: one message from the current peer. A payload of the wrong shape
// is dropped without effect or answer; messages of a transfer cancelled within the last minute, or
// by the user in this session, are dropped too (those of the user's answered with FileCancel).
boost::asio::awaitable<void> handle_file_message(const RdpNotify& msg, const std::string& source);

// The session loop's handler of a FileData chunk the endpoint's fast reader took.
void handle_file_data(const types::FileDataFields& m, const std::string& source);

// The file datagrams read where they arrive (session/inline_reader.h), with the same effects as the
// loop's handlers: a FileData of the fast reader's shape, a FileBatchEnd (answered at once) and a
// FileBatchAck from the current peer. Anything else is left to the loop (false).
bool read_file_datagram_inline(std::string_view datagram, const std::string& source, const SessionSendNow& send_now);

// Cancels transfer `id` in both directions here (marked for a minute, so late messages start
// nothing); an incoming one is reported "cancelled" with `error`.
void cancel_file_transfer_here(const std::string& id, const std::optional<std::string>& error);

// The user's cancel of transfer `id` (the command): as above with no error, and kept apart from the
// peer's marks for the rest of the session (events.h), so nothing the peer sends starts it again;
// the peer's later messages of it are answered with FileCancel.
void cancel_file_transfer_by_user(const std::string& id);

// The reset's hook: every transfer of both directions ends; incoming ones report "peer_cancelled"
// when the peer went away.
void terminate_file_transfers_for_disconnect(const std::string& reason);

// The program ends or restarts (the installer's shutdown step, before the history writer stops): no
// transfer starts any more, and every transfer of both directions ends with one final report,
// "failed" with kProgramQuitText, its history record handed to the writer; the partial files of
// incoming ones are deleted. Waits at most `limit` for the file writer (a stuck disk is left).
void end_file_transfers_for_quit(std::chrono::milliseconds limit = std::chrono::seconds(1));

}  // namespace service::remote_desk
