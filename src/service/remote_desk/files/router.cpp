#include "service/remote_desk/files/router.h"

#include "lib/runtime.h"
#include "service/remote_desk/files/events.h"
#include "service/remote_desk/files/file_msg.h"
#include "service/remote_desk/files/receiver.h"
#include "service/remote_desk/files/sender.h"
#include "service/remote_desk/files/tasks.h"
#include "service/remote_desk/session/event_loop.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/reset.h"
#include "service/remote_desk/session/state.h"
#include "types/udp_fast_path.h"

namespace service::remote_desk {

namespace {

bool dropped_when_cancelled(RdpNotifyType t) {
  return t == RdpNotifyType::FileName || t == RdpNotifyType::FileStart || t == RdpNotifyType::FileData ||
         t == RdpNotifyType::FileBatchEnd || t == RdpNotifyType::FileEnd || t == RdpNotifyType::FileMissing;
}

// The id of a payload, for the cancellation marks: the first element of an array, or the text.
std::optional<std::string> payload_id(const sjson::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array() && !v.empty() && v[0].is_string()) return v[0].get<std::string>();
  return std::nullopt;
}

// The FileCancel that answers a message of a transfer the user cancelled, so its sender stops.
std::string cancel_again_text(const std::string& id) { return file_datagram(RdpNotifyType::FileCancel, id); }

boost::asio::awaitable<void> send_cancel_again(std::string dest, std::string text, std::shared_ptr<FileTaskMark>) {
  (void)co_await send_session_datagram(std::move(dest), std::move(text));
}

// Answers a message of a cancelled id that the peer still sends: FileCancel again when the user
// cancelled it (at most once a second per id), sent at once where `send_now` is given and the
// socket takes it, else from the runtime. A mark of the peer's or the session's end answers nothing.
void answer_user_cancel(const std::string& id, const std::string& source, const SessionSendNow* send_now) {
  if (!claim_user_cancel_answer(id)) return;
  std::string dest = get_peer_dest_text(source);
  std::string text = cancel_again_text(id);
  if (send_now && *send_now && (*send_now)(dest, text).ok()) return;
  lib::Runtime::global().spawn(send_cancel_again(std::move(dest), std::move(text), std::make_shared<FileTaskMark>()),
                               "file cancel again");
}

// Marks and cancels are taken only for an id this side knows or has just ended: the page and the
// peer name ids, and a mark for any id named would let them fill the tables with ids that stop
// nothing.
bool known_here(const std::string& id) {
  return incoming_file_transfer_known(id) || outgoing_file_transfer_known(id) || file_transfer_ended_recently(id);
}

void end_known_transfer(const std::string& id, const std::optional<std::string>& error) {
  mark_file_transfer_cancelled(id);
  cancel_outgoing_file_transfer(id);
  (void)cancel_incoming_file_transfer(id, error);
}

}  // namespace

void cancel_file_transfer_by_user(const std::string& id) {
  if (!known_here(id)) return;
  mark_file_transfer_cancelled_by_user(id);
  end_known_transfer(id, std::nullopt);
}

void cancel_file_transfer_here(const std::string& id, const std::optional<std::string>& error) {
  if (known_here(id)) end_known_transfer(id, error);
}

void handle_file_data(const types::FileDataFields& m, const std::string& source) {
  if (!file_id_acceptable(m.id)) return;
  if (is_file_transfer_cancelled(m.id)) {
    answer_user_cancel(m.id, source, nullptr);
    return;
  }
  receive_file_data(m.id, m.index, m.data, source);
}

namespace {
// How the two batch messages begin as every sender writes them; only a hint: the strict module
// reads them.
constexpr std::string_view kBatchHead = R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"FileBatch)";
}  // namespace

bool read_file_datagram_inline(std::string_view datagram, const std::string& source, const SessionSendNow& send_now) {
  if (auto v = types::match_file_data_view(datagram)) {
    // As the loop does with a FileData: chunks of other computers are dropped, the peer's counts as
    // contact.
    if (!from_current_peer(source)) return true;
    if (file_id_acceptable(v->id)) {
      const std::string id(v->id);
      if (is_file_transfer_cancelled(id)) {
        answer_user_cancel(id, source, &send_now);
      } else {
        receive_file_data(id, v->index, v->data, source);
      }
    }
    update_peer_contact();
    return true;
  }
  if (datagram.substr(0, kBatchHead.size()) != kBatchHead) return false;
  RdpNotify msg;
  try {
    msg = read_rdp_notify(types::read_udp_datagram(datagram).evt_data);
  } catch (const std::exception&) {
    return false;  // the loop drops it as it drops any datagram that does not read
  }
  if (msg.evt_type != RdpNotifyType::FileBatchEnd && msg.evt_type != RdpNotifyType::FileBatchAck) return false;
  if (!from_current_peer(source)) return false;
  // Contact from the peer, as the loop counts it: whatever the payload holds.
  if (refreshes_contact(msg.evt_type)) update_peer_contact();
  const auto id = payload_id(msg.evt_data);
  if (id && !file_id_acceptable(*id)) return true;
  try {
    if (msg.evt_type == RdpNotifyType::FileBatchAck) {
      on_file_batch_ack(read_file_payload<FileBatchAckMsg>(msg.evt_data));
      return true;
    }
    if (id && is_file_transfer_cancelled(*id)) {
      answer_user_cancel(*id, source, &send_now);
      return true;
    }
    on_file_batch_end_now(read_file_payload<FileBatchEndMsg>(msg.evt_data), source, send_now);
  } catch (const sjson::Error&) {
    // a payload of the wrong shape is dropped without effect or answer
  }
  return true;
}

boost::asio::awaitable<void> handle_file_message(const RdpNotify& msg, const std::string& source) {
  const RdpNotifyType t = msg.evt_type;
  const auto id = payload_id(msg.evt_data);
  if (id && !file_id_acceptable(*id)) co_return;  // no transfer has such an id: dropped unread
  if (dropped_when_cancelled(t) && id && is_file_transfer_cancelled(*id)) {
    answer_user_cancel(*id, source, nullptr);
    co_return;
  }
  try {
    switch (t) {
      // An incoming transfer: the receiver.
      case RdpNotifyType::FileName:
        on_file_name(read_file_payload<FileNameMsg>(msg.evt_data), source);
        break;
      case RdpNotifyType::FileStart: {
        const auto m = read_file_payload<FileStartMsg>(msg.evt_data);
        co_await on_file_start(m, source);
      } break;
      case RdpNotifyType::FileData: {
        const auto m = read_file_payload<FileDataMsg>(msg.evt_data);
        co_await on_file_data(m, source);
      } break;
      case RdpNotifyType::FileBatchEnd: {
        const auto m = read_file_payload<FileBatchEndMsg>(msg.evt_data);
        co_await on_file_batch_end(m, source);
      } break;
      case RdpNotifyType::FileEnd: {
        const auto id = read_file_payload<std::string>(msg.evt_data);
        co_await on_file_end(id, source);
      } break;
      // An outgoing transfer: the sender.
      case RdpNotifyType::FileBatchAck:
        on_file_batch_ack(read_file_payload<FileBatchAckMsg>(msg.evt_data));
        break;
      case RdpNotifyType::FileMissing:
        on_file_missing(read_file_payload<FileMissingMsg>(msg.evt_data));
        break;
      case RdpNotifyType::FileResult: {
        // The receiver's verdict on a transfer of this computer's; a failure naming an incoming
        // transfer instead is its sender's own end (the file changed or could not be read).
        const auto m = read_file_payload<FileResultMsg>(msg.evt_data);
        if (m.ok || outgoing_file_transfer_known(m.id) || !fail_incoming_file_transfer_by_sender(m.id, m.error)) {
          on_file_result(m);
        }
      } break;
      // Either direction.
      case RdpNotifyType::FileCancel:
        cancel_file_transfer_here(read_file_payload<std::string>(msg.evt_data), std::string(kPeerCancelledText));
        break;
      default:
        break;
    }
  } catch (const sjson::Error&) {
    // a payload of the wrong shape is dropped without effect or answer
  }
}

void terminate_file_transfers_for_disconnect(const std::string& reason) {
  const bool peer_gone = peer_gone_reason(reason);
  terminate_outgoing_file_transfers();
  terminate_incoming_file_transfers(peer_gone ? std::optional<std::string>(kPeerCancelledText) : std::nullopt);
  // The ended transfers are marked for a minute; the user's cancels belonged to this session.
  forget_user_cancels();
}

void end_file_transfers_for_quit(std::chrono::milliseconds limit) {
  close_file_transfers();
  end_outgoing_file_transfers_for_quit(kProgramQuitText);
  (void)end_incoming_file_transfers_for_quit(kProgramQuitText, limit);
}

}  // namespace service::remote_desk
