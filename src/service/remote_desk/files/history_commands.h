#pragma once
// The interface commands of the file-transfer history store:
// record_file_transfer_history, get_file_transfer_history, clear_file_transfer_history,
// remove_file_transfer_history_record. All inline.

namespace service::remote_desk {

void register_file_transfer_history_commands();

}  // namespace service::remote_desk
