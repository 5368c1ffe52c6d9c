/*
 * Registers four inline commands that pass their decoded arguments to the remote-desk file
 * transfer history service and turn its result into a command answer. A list result answers with
 * the encoded list and a status result answers with null. A failure of either becomes the
 * rejection text. An argument that is missing or cannot be decoded throws ArgError from Args
 * before the service is called.
 */
#include "commands/file_transfer_history_commands.h"

#include "commands/dispatcher.h"
#include "service/remote_desk/file_transfer_history.h"

namespace commands::file_transfer_history {

namespace rd = service::remote_desk;

namespace {

// Both overloads read ok() first and take error() only on failure.
CommandResult answer(const rd::FileTransferHistoryList& r) {
  return r.ok() ? CommandResult::of(*r) : CommandResult::error(r.error());
}

CommandResult answer(const rd::FileTransferHistoryStatus& r) {
  return r.ok() ? CommandResult::null() : CommandResult::error(r.error());
}

}  // namespace

void register_commands() {
  register_inline("record_file_transfer_history", [](const Args& a) {
    return answer(rd::record_file_transfer_history(a.required<rd::FileTransferHistoryRecord>("record")));
  });
  register_inline("get_file_transfer_history", [](const Args& a) {
    return answer(rd::get_file_transfer_history(a.required<std::string>("deviceId")));
  });
  register_inline("clear_file_transfer_history", [](const Args& a) {
    return answer(rd::clear_file_transfer_history(a.required<std::string>("deviceId")));
  });
  register_inline("remove_file_transfer_history_record", [](const Args& a) {
    // deviceId is read before recordId, so a call that lacks both is refused for deviceId.
    auto device_id = a.required<std::string>("deviceId");
    auto record_id = a.required<std::string>("recordId");
    return answer(rd::remove_file_transfer_history_record(device_id, record_id));
  });
}

}  // namespace commands::file_transfer_history
