#include "service/remote_desk/files/history_commands.h"

#include "commands/dispatcher.h"
#include "service/remote_desk/files/history.h"

namespace service::remote_desk {

namespace {

using commands::Args;
using commands::CommandResult;

CommandResult answer(const FileTransferHistoryList& r) {
  return r.ok() ? CommandResult::of(*r) : CommandResult::error(r.error());
}

CommandResult answer(const FileTransferHistoryStatus& r) {
  return r.ok() ? CommandResult::null() : CommandResult::error(r.error());
}

}  // namespace

void register_file_transfer_history_commands() {
  commands::register_inline("record_file_transfer_history", [](const Args& a) {
    return answer(record_file_transfer_history(a.required<FileTransferHistoryRecord>("record")));
  });
  commands::register_inline("get_file_transfer_history", [](const Args& a) {
    return answer(get_file_transfer_history(a.required<std::string>("deviceId")));
  });
  commands::register_inline("clear_file_transfer_history", [](const Args& a) {
    return answer(clear_file_transfer_history(a.required<std::string>("deviceId")));
  });
  commands::register_inline("remove_file_transfer_history_record", [](const Args& a) {
    auto device_id = a.required<std::string>("deviceId");
    auto record_id = a.required<std::string>("recordId");
    return answer(remove_file_transfer_history_record(device_id, record_id));
  });
}

}  // namespace service::remote_desk
